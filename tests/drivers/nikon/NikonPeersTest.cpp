// fitsverify judges the frames the Nikon camera delivers, once saved.
#include "NikonCameraFixture.h"

#include "DNGWriter.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace nikontest;

using NikonPeersTest = NikonCameraFixture;

TEST_F(NikonPeersTest, SavedTimedAndBulbFramesPassFitsverify)
{
    useClock();
    standIn.setTimeFactor(0.0);
    connect();
    // A 48×32 DNG with every pixel 12000; it becomes the bulb frame once it is set as the NIKON
    // file.
    const QByteArray raw = testkit::DNGWriter().write(48, 32, std::vector<uint16_t>(48 * 32, 12000));

    camera->startExposure(0, false, false); // a JPEG timed by the camera
    ASSERT_TRUE(pollForImages(1));
    standIn.setFile(raw.constData(), uint32_t(raw.size()), kNkMAIDFileDataType_NIKON);
    camera->setShutter("Bulb");
    openBulb(1.5);
    // The two steps add up to the 1.5 s bulb exposure opened above, and the second image is
    // expected only after them.
    ASSERT_TRUE(clock->step(1s));
    ASSERT_TRUE(clock->step(500ms));
    ASSERT_TRUE(pollForImages(2));

    QTemporaryDir folder;
    for (const auto &notification : delegate.named(IMAGE)) {
        ASSERT_TRUE(notification.image);
        // `saveTo` returns the path actually written, and fitsverify checks that file.
        const std::optional<QString> saved = notification.image->saveTo(folder.filePath("nikon.fits"), false);
        ASSERT_TRUE(saved);
        QProcess fitsverify;
        fitsverify.setProcessChannelMode(QProcess::MergedChannels);
        fitsverify.start(QStringLiteral("fitsverify"), {*saved});
        ASSERT_TRUE(fitsverify.waitForFinished(60000)) << qPrintable(fitsverify.errorString());
        const QString verdict = QString::fromLocal8Bit(fitsverify.readAll());
        EXPECT_EQ(fitsverify.exitCode(), 0) << qPrintable(verdict);
        EXPECT_TRUE(verdict.contains("0 warning(s) and 0 error(s)")) << qPrintable(verdict);
    }
    // The second notification is the bulb frame, so its EXPTIME card must show the requested 1.5
    // s.
    EXPECT_TRUE(card(*delegate.named(IMAGE)[1].image, "EXPTIME").contains("1.500"));
}
