// ffprobe judges the live-view movie: container, codec, padded size, frame rate and frame count.
#include "image/FITSImage.h"
#include "image/FITSRecorder.h"

#include "EventLoop.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

/// ffprobe's JSON report of the file's format and first video stream, with its frames counted.
QJsonObject probe(const QString &path)
{
    // Runs ffprobe with -count_frames, so it decodes the whole video stream to fill
    // nb_read_frames. It limits the report to the first video stream and to the fields the test
    // compares, as JSON.
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                   QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                   QStringLiteral("format=format_name:stream=codec_name,profile,pix_fmt,width,height,r_frame_rate,"
                                  "avg_frame_rate,nb_read_frames"),
                   QStringLiteral("-of"), QStringLiteral("json"), path});
    // A 30-second timeout, a crash or a nonzero exit each record a non-fatal failure and give an
    // empty object. The checks that follow then fail on missing fields instead of the loop
    // stopping.
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitStatus() != QProcess::NormalExit || ffprobe.exitCode() != 0) {
        ADD_FAILURE() << "ffprobe failed: " << ffprobe.readAllStandardError().toStdString();
        return {};
    }
    // Output that is not a JSON object parses to an empty object, with the same effect.
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

std::shared_ptr<FITSImage> frame(int32_t width, int32_t height, int index, bool colour)
{
    // The width is widened to size_t before multiplying, so the pixel count is not formed in
    // 32-bit int.
    const size_t size = static_cast<size_t>(width) * height;
    FITSImage::Plane plane(size);
    for (size_t i = 0; i < size; ++i)
        plane[i] = static_cast<uint16_t>((i * 97 + static_cast<size_t>(index) * 4099) & 0xFFFF);
    if (!colour)
        return std::make_shared<FITSImage>(width, height, std::move(plane));
    // A colour frame carries the same plane in all three channels; the third channel takes the
    // original by move.
    FITSImage::Plane red = plane;
    FITSImage::Plane green = plane;
    return std::make_shared<FITSImage>(width, height, std::move(red), std::move(green), std::move(plane));
}

TEST(MovieProbe, FFprobeReadsAnH264MovieOfThePaddedSizeRateAndFrameCount)
{
    struct Case {
        int32_t width, height, framerate;
        int frames;
        bool colour;
        int movieWidth, movieHeight;
        const char *rate;
    };
    // The first case has odd sides, which the movie pads to the next even size (101 x 75 becomes
    // 102 x 76). The second asks for frame rate 0 and expects one frame per second, "1/1".
    const Case cases[] = {
        {101, 75, 25, 12, false, 102, 76, "25/1"},
        {64, 48, 0, 20, true, 64, 48, "1/1"},
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 x %2 at %3").arg(c.width).arg(c.height).arg(c.framerate).toStdString());
        // Each case writes its own file, named after its size.
        const QString path = folder.filePath(QStringLiteral("M31_%1x%2.mp4").arg(c.width).arg(c.height));
        // The first frame opens the recorder, so the loop adds frames - 1 more and the movie
        // should hold exactly c.frames.
        auto recorder = FITSRecorder::initWithStream(path, *frame(c.width, c.height, 0, c.colour), c.framerate);
        ASSERT_TRUE(recorder);
        for (int i = 1; i < c.frames; ++i) {
            // Writes only once the queue is below capacity, running the event loop meanwhile, so
            // no frame is offered while the queue is full.
            ASSERT_TRUE(testkit::runUntil([&] { return recorder->queuedFrames() < FITSRecorder::queueCapacity; }));
            recorder->write(*frame(c.width, c.height, i, c.colour));
        }
        // The movie is closed and its writing awaited before ffprobe reads the file.
        recorder->close();
        ASSERT_TRUE(recorder->waitUntilFinished(30s));

        const QJsonObject report = probe(path);
        EXPECT_TRUE(report[QStringLiteral("format")][QStringLiteral("format_name")].toString().contains(
            QStringLiteral("mp4")));
        const QJsonObject stream = report[QStringLiteral("streams")].toArray().at(0).toObject();
        EXPECT_EQ(stream[QStringLiteral("codec_name")].toString(), QStringLiteral("h264"));
        EXPECT_EQ(stream[QStringLiteral("pix_fmt")].toString(), QStringLiteral("yuv420p"));
        EXPECT_EQ(stream[QStringLiteral("width")].toInt(), c.movieWidth);
        EXPECT_EQ(stream[QStringLiteral("height")].toInt(), c.movieHeight);
        EXPECT_EQ(stream[QStringLiteral("r_frame_rate")].toString(), QString::fromLatin1(c.rate));
        EXPECT_EQ(stream[QStringLiteral("avg_frame_rate")].toString(), QString::fromLatin1(c.rate));
        // ffprobe reports the frame count as a JSON string, hence toString before toInt.
        EXPECT_EQ(stream[QStringLiteral("nb_read_frames")].toString().toInt(), c.frames);
    }
}

} // namespace
