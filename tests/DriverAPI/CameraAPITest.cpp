/*
 * Google Test checks of the FITS header cards a QKCamera composes into an image, plus the
 * base-class defaults and the disconnect notifications of cameras and focusers. FakeCamera has a
 * fixed resolution and pixel size; its name, temperature and shutter text can be changed between
 * compositions, and it counts reads of the shutter. The HeaderCardsTest fixture hands a
 * ManualClock to the camera before each test, so the DATE cards are predictable, and cards()
 * composes the headers into one 3000×2000 image and returns its card list. Each expected card pins
 * its order, column alignment, C-locale number form, UTC time and string quoting.
 */
#include "DriverAPI/CameraAPI.h"
#include "DriverAPI/FocuserAPI.h"

#include "DriverKit.h"
#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <clocale>

using namespace std::chrono_literals;
using testkit::ManualClock;
using testkit::RecordingDelegate;

namespace {

/// A camera that supplies only what every camera must, plus the values the header reads.
class FakeCamera : public QKCamera {
public:
    QString name() const override { return cameraName; }
    QKResolution resolution() const override { return {4, 3}; }
    QKPizelSize pixelSize() const override { return {4.54, 3.8}; }
    // Marks the exposure start, so a header composed afterwards takes DATE-OBS from the mark.
    void startExposure(double, bool, bool) override { markExposureStart(); }
    void abortExposure() override {}
    std::optional<double> temperature() const override { return celsius; }
    QString shutter() const override
    {
        // Counted so that a test can show a timed exposure never consults shutter(); the counter
        // is mutable because the method is const.
        ++shutterReads;
        return shutterText;
    }

    QString cameraName = QStringLiteral("CCD Simulator");
    std::optional<double> celsius = 20.0;
    QString shutterText = QStringLiteral("Undefined");
    mutable int shutterReads = 0;
};

// Every answer is constant and every action does nothing; it exists only for the connect and
// disconnect test.
class FakeFocuser : public QKFocuser {
public:
    QString name() const override { return QStringLiteral("Fake Focuser"); }
    QKFocuserType type() const override { return QKFocuserType::Stepper; }
    double speed() const override { return 1.0; }
    void setSpeed(double) override {}
    int64_t position() const override { return 0; }
    void moveIn() override {}
    void moveOut() override {}
    void stop() override {}
    void moveIn(int64_t) override {}
    void moveOut(int64_t) override {}
};

class HeaderCardsTest : public ::testing::Test {
protected:
    // Binding the clock here means the DATE cards come from the fixture's ManualClock; a test that
    // replaces the clock must bind it again.
    void SetUp() override { camera->setClock(clock); }

    // Each call composes into the same image, so a test can see what a second composition does to
    // the first one's cards.
    QStringList cards(double duration)
    {
        camera->addHeaders(image, duration);
        return image.header();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
    // NAXIS1 and NAXIS2 show this image's 3000×2000, not the camera's 4×3 resolution.
    FITSImage image{3000, 2000, FITSImage::Plane(3000 * 2000, 100)};
};

TEST_F(HeaderCardsTest, FrameWithoutTimedExposureCarriesTheTwentyCardsInOrder)
{
    // Duration 0 leaves out EXPOSURE and EXPTIME and takes SHUTTER from the camera's text. With no
    // marked start, DATE-OBS is DATE minus 0, so the two cards match.
    const QStringList expected = {
        "SIMPLE  =                    T / file does conform to FITS standard",
        "BITPIX  =                   16 / number of bits per data pixel",
        "NAXIS   =                    2 / number of data axes",
        "NAXIS1  =                   3000 / length of data axis 1",
        "NAXIS2  =                   2000 / length of data axis 2",
        "EXTEND  =                    T / FITS dataset may contain extensions",
        "COMMENT   FITS (Flexible Image Transport System) format is defined in 'Astronomy",
        "COMMENT   and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H",
        "PROGRAM = 'Queltpelm 1.0 (" + PROGRAM_ADDRESS + ")'",
        "BZERO   =                32768 / offset data range to that of unsigned short",
        "BSCALE  =                    1 / default scaling factor",
        "XPIXSZ  =                 4.540 / X pixel size microns",
        "YPIXSZ  =                 3.800 / Y pixel size microns",
        "CCD-TEMP=                 20.0 / CCD temp in C",
        "SHUTTER = 'Undefined' / DSLR Shutter",
        "ISO     = 'Undefined' / DSLR ISO",
        "APERTURE= 'Undefined' / DSLR aperture",
        "INSTRUME= 'CCD Simulator'   / instrument name",
        "DATE    = '2026-03-01T21:07:45' / UTC date that FITS file was created",
        "DATE-OBS= '2026-03-01T21:07:45' / YYYY-MM-DDThh:mm:ss observation start, UT",
    };
    EXPECT_EQ(cards(0), expected);
    // The comment slash of NAXIS1 sits two columns further right than that of CCD-TEMP; the test
    // pins both positions as they are.
    EXPECT_EQ(image.header()[3].indexOf(" /"), 32);   // NAXIS1 ends in column 32
    EXPECT_EQ(image.header()[13].indexOf(" /"), 30);  // CCD-TEMP ends in column 30
    // "PROGRAM = 'Queltpelm 1.0 (" is 26 columns and ")'" is 2 more, so an address of at most 52
    // keeps the card within 80 columns.
    EXPECT_LE(PROGRAM_ADDRESS.size(), 52);
}

TEST_F(HeaderCardsTest, TimedExposureWritesExposureAndBulbWithoutReadingTheShutter)
{
    const QStringList header = cards(30);
    const QStringList timed = {
        "EXPOSURE=               30.000 / Exposure time [s]",
        "EXPTIME =               30.000 / Exposure time [s]",
        "SHUTTER = 'Bulb' / DSLR Shutter",
    };
    // A 30-second duration adds EXPOSURE and EXPTIME after CCD-TEMP (index 13) and writes SHUTTER
    // as 'Bulb', taking the 20 cards to 22.
    EXPECT_EQ(header.mid(14, 3), timed);
    EXPECT_EQ(timed[0].indexOf(" /"), 30);
    EXPECT_EQ(camera->shutterReads, 0);
    EXPECT_EQ(header.size(), 22);
}

TEST_F(HeaderCardsTest, NumbersIgnoreTheUsersDecimalComma)
{
    // ASSERT fails the test when the German locale is not installed. The locale is set back to "C"
    // before any EXPECT, so a failed check cannot leave later tests with a decimal comma.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    const QStringList header = cards(2.5);
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(header[11], "XPIXSZ  =                 4.540 / X pixel size microns");
    EXPECT_EQ(header[13], "CCD-TEMP=                 20.0 / CCD temp in C");
    EXPECT_EQ(header[14], "EXPOSURE=                2.500 / Exposure time [s]");
}

TEST_F(HeaderCardsTest, CameraWithoutTemperatureHasNoTemperatureCard)
{
    // Without a temperature there are 19 cards, and SHUTTER moves up into the slot CCD-TEMP held.
    camera->celsius.reset();
    const QStringList header = cards(0);
    EXPECT_EQ(header.size(), 19);
    EXPECT_TRUE(header.filter("CCD-TEMP").isEmpty());
    EXPECT_TRUE(header[13].startsWith("SHUTTER = "));
}

TEST_F(HeaderCardsTest, SecondCompositionReplacesTheFirst)
{
    // A card added before the first composition is gone afterwards, and SIMPLE appears once: each
    // composition replaces the whole header instead of adding to it.
    image.header() << "OBJECT  = 'M45'";
    cards(0);
    clock->advance(5s);
    const QStringList header = cards(2.5);
    EXPECT_EQ(header.size(), 22);
    EXPECT_EQ(header.filter("SIMPLE").size(), 1);
    EXPECT_TRUE(header.filter("OBJECT").isEmpty());
}

TEST_F(HeaderCardsTest, DatesAreUtcAndObservationStartIsTheMarkedStart)
{
    // A clock in another zone: the cards still show UTC.
    clock = std::make_shared<ManualClock>(
        QDateTime(QDate(2026, 3, 1), QTime(23, 0, 0), Qt::OffsetFromUTC, 7200));
    camera->setClock(clock);
    // The start is marked at 21:00:00. After 3.1 seconds DATE reads 21:00:03, with the fraction of
    // a second dropped.
    camera->startExposure(0, false, false);
    clock->advance(3100ms);
    QStringList header = cards(2.5);
    EXPECT_EQ(header.filter("DATE    =").value(0), "DATE    = '2026-03-01T21:00:03' / UTC date that FITS file was created");
    EXPECT_TRUE(header.filter("DATE-OBS=").value(0).startsWith("DATE-OBS= '2026-03-01T21:00:00'"));

    // The mark serves one frame; without one the start is DATE minus the duration.
    clock->advance(10s);
    header = cards(2.5);
    EXPECT_TRUE(header.filter("DATE    =").value(0).startsWith("DATE    = '2026-03-01T21:00:13'"));
    EXPECT_TRUE(header.filter("DATE-OBS=").value(0).startsWith("DATE-OBS= '2026-03-01T21:00:10'"));
}

TEST_F(HeaderCardsTest, CameraTextIsQuotedSafelyAndKeptWithinEightyColumns)
{
    struct Case {
        QString name;
        QString card;
    };
    // A quote is doubled as FITS strings require; é and the tab each become "?". Seventy A's are
    // cut to 48 because 11 + 48 + 1 + 20 = 80 columns. In the last case the doubled quote would
    // start at column 48, so the cut falls before it at 47.
    const Case cases[] = {
        {"Bob's \"Cam\"", "INSTRUME= 'Bob''s \"Cam\"'   / instrument name"},
        {QString::fromUtf8("Kamera\u00e9\tX"), "INSTRUME= 'Kamera??X'   / instrument name"},
        {QString(70, 'A'), "INSTRUME= '" + QString(48, 'A') + "'   / instrument name"},
        // A doubled quote is never split at the cut.
        {QString(47, 'A') + "'B", "INSTRUME= '" + QString(47, 'A') + "'   / instrument name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        camera->cameraName = c.name;
        const QString card = cards(0).filter("INSTRUME").value(0);
        EXPECT_EQ(card, c.card);
        EXPECT_LE(card.size(), 80);
    }
    // Two hundred quotes double to 400, so the value must be cut. An even count of quotes in the
    // card means no single quote closes the string early.
    camera->shutterText = QString(200, '\'');
    const QString shutterCard = cards(0).filter("SHUTTER").value(0);
    EXPECT_LE(shutterCard.size(), 80);
    EXPECT_TRUE(shutterCard.endsWith("' / DSLR Shutter"));
    EXPECT_EQ(shutterCard.count('\'') % 2, 0);
}

TEST(CameraAPITest, BaseAnswersAreInertAndNameless)
{
    FakeCamera camera;
    EXPECT_EQ(camera.baseName(), camera.name());
    EXPECT_FALSE(camera.isINDI());
    EXPECT_EQ(camera.ISO(), "Undefined");
    EXPECT_EQ(camera.aperture(), "Undefined");
    EXPECT_EQ(camera.quality(), "Undefined");
    EXPECT_TRUE(camera.supportedISO().isEmpty());
    EXPECT_TRUE(camera.supportedBinning().empty());
    EXPECT_FALSE(camera.canSubframe());
    EXPECT_FALSE(camera.hasShutter());
    EXPECT_EQ(camera.frame(), (QKFrame{0, 0, 4, 3}));
    // The qualified call bypasses FakeCamera's override and reaches the base answer, which is
    // none.
    EXPECT_EQ(camera.QKCamera::temperature(), std::nullopt);
}

TEST(CameraAPITest, DisconnectTellsOnlyTheConnectedDelegateOnce)
{
    FakeCamera camera;
    RecordingDelegate first;
    RecordingDelegate second;
    // Nothing is connected yet, so no notification may be recorded here.
    camera.disconnect();   // not connected: nobody to tell
    EXPECT_TRUE(camera.connectWithDelegate(first));
    EXPECT_EQ(camera.delegate(), &first);
    camera.disconnect();
    camera.disconnect();
    camera.connectWithDelegate(second);
    camera.disconnect();
    // Each delegate hears exactly one "connected false"; the repeated disconnect adds nothing, and
    // the camera forgets its delegate afterwards.
    EXPECT_EQ(first.values("cameraNotificationConnected"), QVariantList{false});
    EXPECT_EQ(second.values("cameraNotificationConnected"), QVariantList{false});
    EXPECT_EQ(first.notifications().size(), 1u);
    EXPECT_EQ(camera.delegate(), nullptr);
}

TEST(FocuserAPITest, DisconnectTellsOnlyTheConnectedDelegateOnce)
{
    FakeFocuser focuser;
    RecordingDelegate delegate;
    focuser.disconnect();
    EXPECT_TRUE(focuser.connectWithDelegate(delegate));
    focuser.disconnect();
    focuser.disconnect();
    // As with the camera, only the first disconnect after connecting notifies the delegate.
    EXPECT_EQ(delegate.values("focuserNotificationConnected"), QVariantList{false});
    EXPECT_EQ(delegate.notifications().size(), 1u);
    EXPECT_EQ(focuser.baseName(), "Fake Focuser");
    EXPECT_FALSE(focuser.isINDI());
}

} // namespace
