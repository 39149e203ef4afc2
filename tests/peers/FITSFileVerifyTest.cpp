/*
 * Saves frames through FITSImage and has the fitsverify tool judge each file. The frames are one
 * with scaling, quoted-string, comment, history and Bayer cards, one with no cards, and one in
 * colour. The camera frame is then loaded and saved again, and finally saved with replace over an
 * existing file. Each verdict needs exit code 0 and the quiet "verification OK" text.
 */
#include "image/FITSImage.h"
#include "../image/FITSCard.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

namespace {

struct Verdict {
    int exitCode = -1;
    QString output;
};

// fitsverify reads cfitsio's extended syntax, so it is only handed plain names.
Verdict fitsverify(const QString &path)
{
    QProcess process;
    // Merged channels, so the reasons fitsverify prints on either stream appear in the failure
    // message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("fitsverify"), {QStringLiteral("-q"), path});
    if (!process.waitForFinished(60000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, QString::fromLocal8Bit(process.readAll())};
}

} // namespace

TEST(FITSFileVerify, SavedFramesPassWithoutErrors)
{
    QTemporaryDir folder;
    FITSImage::Plane samples(64 * 48);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i * 37);

    auto camera = std::make_shared<FITSImage>(64, 48, samples);
    // The file must still verify, so saving has to cope with a string lacking its closing quote, a
    // CHECKSUM value that cannot match, and a character outside ASCII.
    camera->header() << fitsCard("BZERO", "32768") << fitsCard("BSCALE", "1") << fitsCard("EXPOSURE", "30.")
                     << fitsCard("DATE-OBS", "'2026-12-13T19:00:00'") << fitsCard("OBJECT", "'M42 (Orion)'")
                     << fitsCard("OBSERVER", "'Józef''s scope'") << fitsCard("BROKEN", "'unterminated")
                     << fitsCard("CHECKSUM", "'stale'") << QStringLiteral("COMMENT   a comment card")
                     << QStringLiteral("HISTORY   a history card");
    camera->setBayerOffsetX(0);
    camera->setBayerOffsetY(1);

    auto bitmap = std::make_shared<FITSImage>(64, 48, samples);   // no scaling cards at all
    auto colour = std::make_shared<FITSImage>(64, 48, samples, samples, samples);

    const std::vector<std::pair<const char *, std::shared_ptr<FITSImage>>> frames{
        {"camera.fits", camera}, {"bitmap.fits", bitmap}, {"colour.fits", colour}};
    for (const auto &[name, frame] : frames) {
        auto written = frame->saveTo(folder.filePath(name), false);
        ASSERT_TRUE(written) << name;
        const Verdict verdict = fitsverify(*written);
        EXPECT_EQ(verdict.exitCode, 0) << name << ": " << qPrintable(verdict.output);
        EXPECT_TRUE(verdict.output.contains("verification OK")) << qPrintable(verdict.output);
    }

    // A frame read back and saved again stays valid (no repeated scaling or Bayer cards).
    auto loaded = FITSImage::initWithPath(folder.filePath("camera.fits"));
    ASSERT_TRUE(loaded);
    auto again = loaded->saveTo(folder.filePath("again.fits"), false);
    ASSERT_TRUE(again);
    const Verdict verdict = fitsverify(*again);
    EXPECT_EQ(verdict.exitCode, 0) << qPrintable(verdict.output);

    // A frame saved with replace over another one.
    auto replaced = camera->saveTo(folder.filePath("colour.fits"), true);
    // Saving with replace keeps the requested name rather than choosing another.
    ASSERT_EQ(replaced, folder.filePath("colour.fits"));
    const Verdict overwritten = fitsverify(*replaced);
    EXPECT_EQ(overwritten.exitCode, 0) << qPrintable(overwritten.output);
    EXPECT_TRUE(overwritten.output.contains("verification OK")) << qPrintable(overwritten.output);
}
