/*
 * Checks FITSRecorder, which takes a first frame in initWithStream and further frames through
 * write, and turns them into an h264 movie. Each test writes a movie into a temporary folder,
 * closes it and waits for it to finish. It then reads the movie back with FFmpeg's decoder to
 * check frame count, presentation times, size and pixel levels, and checks log lines through the
 * fixture's LogRecorder. writeWhenRoom waits for space in the queue, so a frame is dropped only
 * where a test means it to be. The last test runs itself again in a child process to see the movie
 * complete after the program exits.
 */
#include "image/FITSImage.h"
#include "image/FITSRecorder.h"

#include "ChildProcess.h"
#include "EventLoop.h"
#include "FileSizeLimit.h"
#include "LogRecorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <mutex>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace std::chrono_literals;

// Samples are stored row-major, with row y starting at y x width.
std::shared_ptr<FITSImage> grayFrame(int32_t width, int32_t height, const std::function<uint16_t(int, int)> &sample)
{
    FITSImage::Plane plane(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            plane[static_cast<size_t>(y) * width + x] = sample(x, y);
    return std::make_shared<FITSImage>(width, height, std::move(plane));
}

std::shared_ptr<FITSImage> flatGray(int32_t width, int32_t height, uint16_t value)
{
    return grayFrame(width, height, [value](int, int) { return value; });
}

// Three planes of one value each, in red, green, blue order.
std::shared_ptr<FITSImage> flatColour(int32_t width, int32_t height, uint16_t red, uint16_t green, uint16_t blue)
{
    const size_t size = static_cast<size_t>(width) * height;
    return std::make_shared<FITSImage>(width, height, FITSImage::Plane(size, red), FITSImage::Plane(size, green),
                                       FITSImage::Plane(size, blue));
}

/// The movie as a decoder sees it: size, presentation times in seconds and every frame as RGB.
struct DecodedMovie {
    // True only once a video stream was found and its decoder opened; on failure everything stays
    // empty.
    bool opened = false;
    QString codec;
    int width = 0;
    int height = 0;
    // Presentation times in seconds, sorted ascending; frames keep the order the decoder gave
    // them.
    std::vector<double> times;
    std::vector<QImage> frames;
};

// Opens the file, picks the best video stream, decodes every packet and converts each frame to
// RGB24, so pixels can be read from a QImage in RGB888.
DecodedMovie decode(const QString &path)
{
    DecodedMovie movie;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return movie;
    // Closes the input on every early return below.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> formatOwner(
        format, [](AVFormatContext *context) { avformat_close_input(&context); });
    if (avformat_find_stream_info(format, nullptr) < 0)
        return movie;
    const AVCodec *codec = nullptr;
    // av_find_best_stream also fills codec with the decoder for the chosen stream.
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0)
        return movie;
    const AVStream *stream = format->streams[index];
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> decoder(
        avcodec_alloc_context3(codec), [](AVCodecContext *context) { avcodec_free_context(&context); });
    // Copies the stream's parameters, such as size and pixel format, into the decoder before it is
    // opened.
    avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return movie;
    movie.opened = true;
    movie.codec = QString::fromLatin1(codec->name);
    movie.width = decoder->width;
    movie.height = decoder->height;

    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Takes out every frame the decoder has ready; it runs after each packet sent and once more
    // after the flush.
    auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame) == 0) {
            // pts counts in the stream's time base, so multiplying by it gives seconds: pts 3 in
            // 1/30 is 0.1 s.
            movie.times.push_back(static_cast<double>(frame->pts) * av_q2d(stream->time_base));
            // swscale may store past the row end, so it writes into a padded frame, not the QImage.
            AVFrame *converted = av_frame_alloc();
            converted->format = AV_PIX_FMT_RGB24;
            converted->width = frame->width;
            converted->height = frame->height;
            av_frame_get_buffer(converted, 0);
            // Same size, nearest-point conversion; only the pixel format changes to RGB24.
            SwsContext *toRGB = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                               frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                                               nullptr, nullptr);
            sws_scale(toRGB, frame->data, frame->linesize, 0, frame->height, converted->data, converted->linesize);
            sws_freeContext(toRGB);
            QImage rgb(frame->width, frame->height, QImage::Format_RGB888);
            // Copies width x 3 bytes per row and leaves behind any extra bytes of the frame's line
            // size.
            for (int y = 0; y < frame->height; ++y)
                std::memcpy(rgb.scanLine(y), converted->data[0] + static_cast<ptrdiff_t>(y) * converted->linesize[0],
                            static_cast<size_t>(frame->width) * 3);
            av_frame_free(&converted);
            movie.frames.push_back(rgb);
        }
    };
    while (av_read_frame(format, packet) == 0) {
        // Packets of other streams are skipped.
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet) == 0)
            receive();
        av_packet_unref(packet);
    }
    // A null packet puts the decoder into draining mode, so frames it still holds come out in the
    // last receive.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    std::sort(movie.times.begin(), movie.times.end());
    return movie;
}

/// Writes a frame once the queue has room, so a test decides exactly which frames reach the movie.
void writeWhenRoom(FITSRecorder &recorder, const FITSImage &frame)
{
    // ASSERT inside a void helper only returns from this helper, so the calling test goes on after
    // a failure here.
    ASSERT_TRUE(testkit::runUntil([&] { return recorder.queuedFrames() < FITSRecorder::queueCapacity; }));
    recorder.write(frame);
}

using LogCapture = testkit::LogRecorder;

// Each test gets a fresh temporary folder and a log capture that lasts the whole test.
class FITSRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    [[nodiscard]] QString moviePath(const QString &name = QStringLiteral("movie.mp4")) const
    {
        return folder.filePath(name);
    }

    /// Closes the recorder and waits for the worker to complete the file.
    static void finish(std::unique_ptr<FITSRecorder> &recorder)
    {
        // close() ends the stream; waitUntilFinished then waits up to 20 s for the worker, and the
        // test fails if it does not end.
        recorder->close();
        ASSERT_TRUE(recorder->waitUntilFinished(20s));
    }

    QTemporaryDir folder;
    LogCapture log;
};

// Three frames, one from initWithStream and two written, must appear at 0, step and 2 x step
// within 1 ms. Rate 30 gives steps of 1/30 s, while 1, 0 and -7 all give one second.
TEST_F(FITSRecorderTest, PresentsFrameNAtNOverTheRateWithRatesBelowOneCountingAsOne)
{
    struct Case {
        int32_t framerate;
        double step;
    };
    for (const Case &c : {Case{30, 1.0 / 30}, Case{1, 1.0}, Case{0, 1.0}, Case{-7, 1.0}}) {
        SCOPED_TRACE(c.framerate);
        const QString path = moviePath(QStringLiteral("rate%1.mp4").arg(c.framerate));
        auto recorder = FITSRecorder::initWithStream(path, *flatGray(64, 48, 0x4000), c.framerate);
        ASSERT_TRUE(recorder);
        writeWhenRoom(*recorder, *flatGray(64, 48, 0x8000));
        writeWhenRoom(*recorder, *flatGray(64, 48, 0xC000));
        finish(recorder);

        const DecodedMovie movie = decode(path);
        ASSERT_TRUE(movie.opened);
        EXPECT_EQ(movie.codec, QStringLiteral("h264"));
        ASSERT_EQ(movie.times.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(movie.times[i], static_cast<double>(i) * c.step, 1e-3) << "frame " << i;
    }
}

TEST_F(FITSRecorderTest, KeepsFramesInOrderAcrossMoreFramesThanTheQueueHolds)
{
    // Each frame's brightness is its index, so a reordered or repeated frame shows.
    const int count = static_cast<int>(FITSRecorder::queueCapacity) * 3;
    // Frame i has high byte 20 + 8i, so neighbouring frames differ by 8 levels while the check
    // allows 6. The red at the picture centre therefore tells which frame came through.
    auto brightness = [](int index) { return static_cast<uint16_t>((20 + index * 8) << 8); };
    auto recorder = FITSRecorder::initWithStream(moviePath(), *flatGray(48, 32, brightness(0)), 25);
    ASSERT_TRUE(recorder);
    for (int i = 1; i < count; ++i)
        writeWhenRoom(*recorder, *flatGray(48, 32, brightness(i)));
    finish(recorder);

    const DecodedMovie movie = decode(moviePath());
    ASSERT_EQ(movie.frames.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_NEAR(qRed(movie.frames[i].pixel(24, 16)), brightness(i) >> 8, 6) << "frame " << i;
    // Every frame went in through writeWhenRoom, so none may be reported as dropped.
    EXPECT_TRUE(log.linesContaining(QStringLiteral("dropped")).isEmpty());
}

// The movie shows each sample's high byte; the tolerance covers the lossy codec and the colour
// conversion, while a low byte, a swapped channel or a stretch would be far off.
TEST_F(FITSRecorderTest, ShowsTheHighByteOfEachSample)
{
    struct Case {
        const char *name;
        std::shared_ptr<FITSImage> frame;
        int red, green, blue;
    };
    // Each case is a single frame from initWithStream; the centre pixel is compared per channel
    // within 6 levels.
    const Case cases[] = {
        {"gray FF00", flatGray(64, 64, 0xFF00), 0xFF, 0xFF, 0xFF},
        {"gray 80FF", flatGray(64, 64, 0x80FF), 0x80, 0x80, 0x80},
        {"gray 00FF", flatGray(64, 64, 0x00FF), 0x00, 0x00, 0x00},
        {"colour", flatColour(64, 64, 0x1234, 0xFF00, 0x00FF), 0x12, 0xFF, 0x00},
        {"colour swapped", flatColour(64, 64, 0x00FF, 0x4000, 0xC0C0), 0x00, 0x40, 0xC0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = moviePath(QStringLiteral("%1.mp4").arg(QString::fromLatin1(c.name)));
        auto recorder = FITSRecorder::initWithStream(path, *c.frame, 30);
        ASSERT_TRUE(recorder);
        finish(recorder);
        const DecodedMovie movie = decode(path);
        ASSERT_EQ(movie.frames.size(), 1u);
        const QRgb pixel = movie.frames[0].pixel(32, 32);
        EXPECT_NEAR(qRed(pixel), c.red, 6);
        EXPECT_NEAR(qGreen(pixel), c.green, 6);
        EXPECT_NEAR(qBlue(pixel), c.blue, 6);
    }
}

// Odd sizes grow by one to even, so 33 x 17 becomes 34 x 18 and 1 x 1 becomes 2 x 2, while even
// sizes stay. The recorder still reports the frame's own size.
TEST_F(FITSRecorderTest, PadsOddSizesToEvenByRepeatingTheLastColumnAndRow)
{
    struct Case {
        int32_t width, height, movieWidth, movieHeight;
    };
    for (const Case &c : {Case{33, 17, 34, 18}, Case{32, 16, 32, 16}, Case{1, 1, 2, 2}}) {
        SCOPED_TRACE(QStringLiteral("%1 x %2").arg(c.width).arg(c.height).toStdString());
        // A flat frame stays flat only when the padding repeats the edge; black padding would show.
        auto frame = flatGray(c.width, c.height, 0xC000);
        const QString path = moviePath(QStringLiteral("%1x%2.mp4").arg(c.width).arg(c.height));
        auto recorder = FITSRecorder::initWithStream(path, *frame, 30);
        ASSERT_TRUE(recorder);
        EXPECT_EQ(recorder->width(), c.width);
        EXPECT_EQ(recorder->height(), c.height);
        writeWhenRoom(*recorder, *frame);
        finish(recorder);

        const DecodedMovie movie = decode(path);
        EXPECT_EQ(movie.width, c.movieWidth);
        EXPECT_EQ(movie.height, c.movieHeight);
        ASSERT_EQ(movie.frames.size(), 2u);
        const QImage &picture = movie.frames[1];
        EXPECT_NEAR(qRed(picture.pixel(c.movieWidth - 1, 0)), 0xC0, 6);
        EXPECT_NEAR(qRed(picture.pixel(0, c.movieHeight - 1)), 0xC0, 6);
        EXPECT_NEAR(qRed(picture.pixel(c.movieWidth - 1, c.movieHeight - 1)), 0xC0, 6);
    }
}

// 16 x 32 and 32 x 33 differ from the 32 x 32 first frame, and FITSImage() has no samples, so
// three "skipped" lines are expected. The same-size colour frame is taken. The second movie frame
// sits at 0.1 s, one step at rate 10, so skipped frames use up no time.
TEST_F(FITSRecorderTest, SkipsFramesOfAnotherSizeOrWithoutSamplesWithALogLine)
{
    auto recorder = FITSRecorder::initWithStream(moviePath(), *flatGray(32, 32, 0x1000), 10);
    ASSERT_TRUE(recorder);
    writeWhenRoom(*recorder, *flatGray(16, 32, 0x2000));
    writeWhenRoom(*recorder, *flatGray(32, 33, 0x2000));
    writeWhenRoom(*recorder, FITSImage());
    writeWhenRoom(*recorder, *flatColour(32, 32, 0x3000, 0x3000, 0x3000));
    finish(recorder);

    EXPECT_EQ(log.linesContaining(QStringLiteral("skipped")).size(), 3);
    const DecodedMovie movie = decode(moviePath());
    ASSERT_EQ(movie.frames.size(), 2u);
    EXPECT_NEAR(movie.times[1], 0.1, 1e-3);
}

// initWithStream gives nullptr for an existing file, for a path in a folder that does not exist,
// and for a frame without samples. The existing file keeps its bytes, and no empty.mp4 is left
// behind.
TEST_F(FITSRecorderTest, IsNoneWhenItCannotBeCreatedAndNeverReplacesAFile)
{
    QFile earlier(moviePath(QStringLiteral("earlier.mp4")));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier movie");
    earlier.close();

    struct Case {
        const char *name;
        QString path;
        std::shared_ptr<FITSImage> frame;
    };
    const Case cases[] = {
        {"existing file", moviePath(QStringLiteral("earlier.mp4")), flatGray(16, 16, 0)},
        {"missing folder", moviePath(QStringLiteral("missing/movie.mp4")), flatGray(16, 16, 0)},
        {"frame without samples", moviePath(QStringLiteral("empty.mp4")), std::make_shared<FITSImage>()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FITSRecorder::initWithStream(c.path, *c.frame, 30), nullptr);
    }
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), QByteArray("an earlier movie"));
    EXPECT_FALSE(QFileInfo::exists(moviePath(QStringLiteral("empty.mp4"))));
}

// The working folder is switched for the call and restored before any ASSERT can leave the test.
// The file that appears is literally named "file:movie.mp4", and no movie.mp4 exists, so the
// prefix is not read as a protocol.
TEST_F(FITSRecorderTest, TakesANameWithAProtocolPrefixAsAPlainFileName)
{
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    auto recorder = FITSRecorder::initWithStream(QStringLiteral("file:movie.mp4"), *flatGray(16, 16, 0x8000), 30);
    EXPECT_TRUE(QDir::setCurrent(previous));
    ASSERT_TRUE(recorder);
    finish(recorder);

    EXPECT_FALSE(QFileInfo::exists(moviePath(QStringLiteral("movie.mp4"))));
    EXPECT_EQ(decode(moviePath(QStringLiteral("file:movie.mp4"))).frames.size(), 1u);
}

// reset() drops the recorder without close(); the first frame plus the four written must still
// reach the file, polled for up to 20 s.
TEST_F(FITSRecorderTest, FinishesTheFileAfterTheRecorderIsDropped)
{
    auto recorder = FITSRecorder::initWithStream(moviePath(), *flatGray(64, 64, 0x4000), 30);
    ASSERT_TRUE(recorder);
    for (int i = 0; i < 4; ++i)
        writeWhenRoom(*recorder, *flatGray(64, 64, 0x6000));
    recorder.reset();

    EXPECT_TRUE(testkit::runUntil([&] { return decode(moviePath()).frames.size() == 5; }, 20s));
}

// A full disk, made by a file-size limit: the failure is logged once, later frames are dropped and the
// worker still ends.
TEST_F(FITSRecorderTest, LogsAWriteFailureOnceAndDropsLaterFrames)
{
    // Random 16-bit noise compresses poorly, so few frames pass the 64 KiB limit; the four fixed
    // frames are cycled.
    std::mt19937 random(7);
    auto noise = [&] { return grayFrame(256, 256, [&](int, int) { return static_cast<uint16_t>(random()); }); };
    const std::vector<std::shared_ptr<FITSImage>> frames = {noise(), noise(), noise(), noise()};

    // The limit holds from here to the end of the test, after the frames are built.
    const testkit::ScopedFileSizeLimit fullDisk(64 * 1024);
    ASSERT_TRUE(fullDisk.active());

    auto recorder = FITSRecorder::initWithStream(moviePath(), *frames[0], 30);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->hasFailed());
    bool failed = false;
    // Writes until the log reports "File too large", at most 199 frames.
    for (int i = 1; i < 200 && !failed; ++i) {
        writeWhenRoom(*recorder, *frames[i % frames.size()]);
        failed = !log.linesContaining(QStringLiteral("File too large")).isEmpty();
    }
    EXPECT_TRUE(testkit::runUntil([&] { return recorder->hasFailed(); }));
    // More writes go to a failed recorder without waiting for room; after close the queue must be
    // empty and the worker must still end.
    for (int i = 0; i < 20; ++i)
        recorder->write(*frames[i % frames.size()]);
    recorder->close();
    EXPECT_TRUE(recorder->waitUntilFinished(20s));
    EXPECT_EQ(recorder->queuedFrames(), 0u);

    EXPECT_TRUE(failed);
    // The error is logged once even though more frames kept arriving.
    EXPECT_EQ(log.linesContaining(QStringLiteral("File too large")).size(), 1);
}

// Quitting right after recording stops: the program ends only once the movie is finished, or the
// file would lack its index and hold no playable frame. (Last in this file: a thread checker loses
// track of the locks after Qt starts a child process.)
TEST_F(FITSRecorderTest, TheProgramEndsAfterTheMovieItClosedIsFinished)
{
    // Name of the environment variable that passes the movie path to the child.
    const char pathVariable[] = "QUELTVOR_TEST_MOVIE";
    auto frames = [](int index) {
        // The product is cut to 16 bits, so levels vary across a frame and between frames.
        return grayFrame(640, 480, [index](int x, int y) { return static_cast<uint16_t>((x * 131 + y * 61 + index * 4099) * 97); });
    };
    // In the child, the first frame plus queueCapacity - 1 writes make queueCapacity frames, all
    // written without waiting. The recorder is then dropped just before the test returns and the
    // program exits.
    if (testkit::inChildProcess()) {
        auto recorder = FITSRecorder::initWithStream(qEnvironmentVariable(pathVariable), *frames(0), 30);
        ASSERT_TRUE(recorder);
        for (int i = 1; i < static_cast<int>(FITSRecorder::queueCapacity); ++i)
            recorder->write(*frames(i));
        recorder.reset();
        return;  // the test program ends at once
    }
    const QString path = moviePath();
    // Runs only this test in a child with the path set; the parent then needs exit code 0 and all
    // queueCapacity frames decodable from the file.
    const testkit::ChildResult child = testkit::runTestInChild(
        QStringLiteral("FITSRecorderTest.TheProgramEndsAfterTheMovieItClosedIsFinished"), {{QString::fromLatin1(pathVariable), path}});
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_EQ(decode(path).frames.size(), FITSRecorder::queueCapacity);
}

} // namespace
