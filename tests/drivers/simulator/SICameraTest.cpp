/*
 * Tests the simulated camera against a manual clock and recording delegates. Each fixture creates
 * the driver, takes the camera it announced to the window delegate, and hands it the clock.
 * Countdown ticks, the readout pause and short-exposure sleeps then move only when the test steps
 * or advances that clock. connect() attaches the recording delegate and waits for the worker's
 * first sleep. shortFrame() starts an exposure, advances the clock by its length and waits for the
 * image notification. Tests check the notifications, their values and threads, image sizes, header
 * cards and pixels against the sample frames.
 */
#include "drivers/simulator/SICamera.h"
#include "drivers/simulator/SIFocuser.h"

#include "DriverKit.h"
#include "EventLoop.h"
#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using testkit::ManualClock;
using testkit::RecordingDelegate;

namespace {

const QString IMAGE = QStringLiteral("cameraNotificationImage");
const QString REMAINING = QStringLiteral("cameraNotificationRemainingTime");

// Returns the first header card whose text starts with the keyword, or an empty string when none
// does. The keyword is escaped so it matches literally. The padding counts: "DATE    " matches
// only the card whose keyword is DATE padded to eight characters, never DATE-OBS.
QString card(const FITSImage &image, const QString &keyword)
{
    return image.header().filter(QRegularExpression("^" + QRegularExpression::escape(keyword))).value(0);
}

class SICameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The focuser position is shared with the camera and the star test changes it, so each
        // test starts from 0 to keep earlier blur out of its frames.
        simulatedFocuserPosition = 0;
        driver = SICameraDriver::create(windowDelegate);
        // When the driver finds no samples it posts a message instead of adding a device, as the
        // next test shows, hence this hint.
        ASSERT_EQ(windowDelegate.count("driverNotificationDeviceAdded"), 1u) << "samples missing beside the test";
        camera = std::dynamic_pointer_cast<SICamera>(windowDelegate.named("driverNotificationDeviceAdded").front().device);
        ASSERT_TRUE(camera);
        // Set before any connection so the worker's first tick already sleeps on the manual clock.
        camera->setClock(clock);
    }

    void TearDown() override
    {
        simulatedFocuserPosition = 0;
        if (camera)
            camera->disconnect();
    }

    void connect()
    {
        camera->connectWithDelegate(delegate);
        // The test then owns every later tick, and each step() lands on a known tick boundary.
        ASSERT_TRUE(clock->waitForSleepers(1));   // the worker's first tick is done
    }

    /// A frame of an exposure shorter than a second (run on the background queue).
    std::shared_ptr<FITSImage> shortFrame(double duration = 0.0, bool dark = false)
    {
        // Images already received are skipped, so a second call returns its own frame at index
        // `before` and not the first one.
        const size_t before = delegate.count(IMAGE);
        camera->startExposure(duration, dark, false);
        // Seconds become whole microseconds by rounding, not truncation: 0.5 advances 500000 us
        // and 0.0 advances nothing.
        clock->advance(std::chrono::microseconds(std::llround(duration * 1e6)));
        EXPECT_TRUE(delegate.waitFor(IMAGE, before + 1));
        const auto images = delegate.named(IMAGE);
        // nullptr when no new image arrived in time; the EXPECT above has already failed the test.
        return images.size() > before ? images[before].image : nullptr;
    }

    // Remaining-time notifications as doubles, in the order the delegate received them.
    std::vector<double> remainingTimes() const
    {
        std::vector<double> result;
        for (const QVariant &value : delegate.values(REMAINING))
            result.push_back(value.toDouble());
        return result;
    }

    // Receives driver-level notifications (device added, messages). `delegate` receives the
    // camera's own notifications once connected.
    RecordingDelegate windowDelegate;
    RecordingDelegate delegate;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SICameraDriver> driver;
    std::shared_ptr<SICamera> camera;
};

TEST_F(SICameraTest, DriverReportsTheSimulatorWhichAnnouncesItselfOnConnect)
{
    EXPECT_EQ(driver->name(), "Camera Simulator Driver");
    // The device is announced on the creating thread, before create returns.
    EXPECT_EQ(windowDelegate.named("driverNotificationDeviceAdded").front().thread, std::this_thread::get_id());
    EXPECT_EQ(camera->name(), "CCD Simulator");
    EXPECT_EQ(camera->resolution(), (QKResolution{3000, 2000}));
    EXPECT_EQ(camera->pixelSize(), (QKPizelSize{4.54, 4.54}));
    EXPECT_EQ(camera->frame(), (QKFrame{0, 0, 3000, 2000}));
    EXPECT_EQ(camera->binning(), (QKBinning{1, 1}));
    EXPECT_EQ(camera->supportedBinning(), (std::vector<QKBinning>{{1, 1}, {2, 2}}));
    EXPECT_TRUE(camera->canSubframe());
    EXPECT_FALSE(camera->hasShutter());

    connect();
    const auto names = delegate.notifications();
    // Connecting yields exactly these three notifications in this order and nothing else.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].name, "cameraNotificationConnected");
    EXPECT_EQ(names[0].arguments, QVariantList{true});
    EXPECT_EQ(names[1].name, "cameraNotificationMode");
    EXPECT_EQ(names[1].arguments,
              (QVariantList{"Simulation", true, true, false, false, false, false, false, false, false, false}));
    EXPECT_EQ(names[2].name, "cameraNotificationTemperature");
    EXPECT_EQ(names[2].arguments, QVariantList{20.0});
}

TEST(SICameraDriverTest, MissingSamplesGiveAMessageAndNoCamera)
{
    QTemporaryDir empty;
    RecordingDelegate windowDelegate;
    // An empty temporary folder stands for a sample folder without frames: a message from the
    // driver, no device.
    const auto driver = SICameraDriver::create(windowDelegate, empty.path());
    EXPECT_EQ(windowDelegate.count("driverNotificationDeviceAdded"), 0u);
    ASSERT_EQ(windowDelegate.count("driverNotificationMessage"), 1u);
    EXPECT_EQ(windowDelegate.named("driverNotificationMessage").front().sender, driver.get());
}

TEST_F(SICameraTest, ZeroSecondExposureRunsInTheBackgroundWithCameraShutter)
{
    connect();
    const auto image = shortFrame(0.0);
    ASSERT_TRUE(image);
    // Even a zero-second exposure reports remaining time twice, both 0.
    EXPECT_EQ(remainingTimes(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(image->width(), 3000);
    EXPECT_EQ(image->height(), 2000);
    EXPECT_EQ(image->header().size(), 20);
    // A zero-length exposure writes no EXPOSURE card and marks the shutter Undefined; a timed one
    // writes both, as the next test shows.
    EXPECT_TRUE(card(*image, "EXPOSURE").isEmpty());
    EXPECT_EQ(card(*image, "SHUTTER"), "SHUTTER = 'Undefined' / DSLR Shutter");
    EXPECT_EQ(card(*image, "INSTRUME"), "INSTRUME= 'CCD Simulator'   / instrument name");
    const auto frame = delegate.named(IMAGE).front();
    // The frame comes from the background queue, not the thread that asked for it.
    EXPECT_NE(frame.thread, std::this_thread::get_id());
}

TEST_F(SICameraTest, TimedExposureCountsDownOnThreeTicksThenDelivers)
{
    connect();
    camera->startExposure(2.5, false, false);
    ASSERT_TRUE(clock->step(1s));
    ASSERT_TRUE(clock->step(1s));
    // 2.5 s counts down by one second per tick: 1.5 after the first, 0.5 after the second.
    EXPECT_EQ(remainingTimes(), (std::vector<double>{1.5, 0.5}));
    ASSERT_TRUE(clock->step(1s));   // reaches 0 and pauses 100 ms for the readout
    // The third tick would give -0.5; the camera reports 0.0 and starts the readout instead.
    EXPECT_EQ(remainingTimes(), (std::vector<double>{1.5, 0.5, 0.0}));
    // No image may arrive before the 100 ms readout pause has passed.
    EXPECT_EQ(delegate.count(IMAGE), 0u);
    ASSERT_TRUE(clock->step(100ms));
    ASSERT_TRUE(delegate.waitFor(IMAGE));

    const auto frame = delegate.named(IMAGE).front();
    ASSERT_TRUE(frame.image);
    EXPECT_NE(frame.thread, std::this_thread::get_id());
    const FITSImage &image = *frame.image;
    EXPECT_EQ(card(image, "EXPOSURE"), "EXPOSURE=                2.500 / Exposure time [s]");
    EXPECT_EQ(card(image, "EXPTIME"), "EXPTIME =                2.500 / Exposure time [s]");
    EXPECT_EQ(card(image, "SHUTTER"), "SHUTTER = 'Bulb' / DSLR Shutter");
    EXPECT_EQ(image.exposure(), 2.5);
    // The observation starts when the exposure was asked for; the file is dated at delivery.
    EXPECT_TRUE(card(image, "DATE-OBS").startsWith("DATE-OBS= '2026-03-01T21:07:45'"));
    // DATE is three seconds after DATE-OBS: three one-second ticks plus the readout pause,
    // truncated to whole seconds.
    EXPECT_TRUE(card(image, "DATE    ").startsWith("DATE    = '2026-03-01T21:07:48'"));
}

TEST_F(SICameraTest, AbortWhileCountingEndsWithoutAnImage)
{
    connect();
    camera->startExposure(5, false, false);
    ASSERT_TRUE(clock->step(1s));
    camera->abortExposure();
    // After the abort the worker must emit neither countdowns nor an image on any later tick.
    ASSERT_TRUE(clock->step(1s));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(clock->step(1s));
    // Only the tick before the abort reported: 5 - 1 = 4.0.
    EXPECT_EQ(remainingTimes(), std::vector<double>{4.0});
    // An aborted exposure still ends with one image notification, carrying false instead of an
    // image.
    EXPECT_EQ(delegate.values(IMAGE), QVariantList{false});
}

TEST_F(SICameraTest, AbortDuringShortExposureEndsItAndSparesTheNextExposure)
{
    connect();
    camera->startExposure(0.5, false, false);
    // Two sleepers: the worker's tick plus the thread sleeping out the 0.5 s exposure, so the
    // abort lands mid-exposure.
    ASSERT_TRUE(clock->waitForSleepers(2));   // worker and the short exposure
    camera->abortExposure();
    clock->advance(500ms);
    ASSERT_TRUE(delegate.waitFor(IMAGE));
    EXPECT_EQ(delegate.values(IMAGE), QVariantList{false});

    // A later timed exposure gets its frame, no stray "no image".
    camera->startExposure(1, false, false);
    ASSERT_TRUE(clock->step(500ms));
    ASSERT_TRUE(clock->step(100ms));
    ASSERT_TRUE(delegate.waitFor(IMAGE, 2));
    // Exactly one false, from the aborted short exposure; the abort is not answered a second time
    // on the timed one.
    EXPECT_EQ(delegate.values(IMAGE), (QVariantList{false, true}));
}

TEST_F(SICameraTest, AnAbortWhileIdleSparesTheNextShortExposure)
{
    connect();
    camera->abortExposure();
    EXPECT_TRUE(shortFrame());
    // Had the idle abort stayed pending, this tick would have sent a false image notification.
    ASSERT_TRUE(clock->step(1s)); // a tick finds no abort left to answer
    EXPECT_EQ(delegate.values(IMAGE), QVariantList{true});
}

TEST_F(SICameraTest, DarkFrameIsNoiseOnly)
{
    connect();
    const auto dark = shortFrame(0.0, true);
    ASSERT_TRUE(dark);
    // With dark set only noise remains, well below the star peaks a light frame reaches.
    EXPECT_LT(dark->max(), 600);
    const auto light = shortFrame(0.0, false);
    ASSERT_TRUE(light);
    EXPECT_GT(light->max(), 60000);
}

TEST_F(SICameraTest, BinnedSubframeComesFromTheHalfSizeSample)
{
    connect();
    camera->setBinning({2, 2});
    camera->setFrame({100, 200, 600, 400});
    // Binning and frame are stored requests; the camera reports them only once a frame has been
    // made with them.
    EXPECT_EQ(camera->binning(), (QKBinning{1, 1}));   // until that frame has been made
    const auto image = shortFrame();
    ASSERT_TRUE(image);
    EXPECT_EQ(camera->binning(), (QKBinning{2, 2}));
    EXPECT_EQ(camera->frame(), (QKFrame{100, 200, 600, 400}));
    // The 600 x 400 unbinned frame at (100, 200) becomes 300 x 200 at (50, 100) in the half-size
    // sample.
    ASSERT_EQ(image->width(), 300);
    ASSERT_EQ(image->height(), 200);

    const auto sample = FITSImage::initWithPath(SICameraDriver::defaultSampleFolder() + "/Mono_2x2.fits");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->width(), 1500);
    EXPECT_EQ(sample->height(), 1000);
    sample->subframe(QRectF(50, 100, 300, 200));
    int mismatches = 0;
    for (size_t i = 0; i < 300 * 200; ++i) {
        const int added = int(image->gray()[i]) - int(sample->gray()[i]);
        // Pixels brighter than 9999 in the sample are not checked. Every other pixel must be the
        // sample value plus noise of 0 to 599.
        if (sample->gray()[i] <= 9999 && (added < 0 || added >= 600))
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

/// Sigma (pixels) of a circular Gaussian plus sky fitted by least squares to the 41 x 41 window around a
/// star whose brightest pixel is at (column, row) of the plane; its centre is the window's centroid.
double fittedSigma(const FITSImage &image, int column, int row)
{
    // Fits a Gaussian to a 41 x 41 window, so the caller must keep the star at least 20 pixels
    // from every edge.
    const int width = int(image.width());
    const auto at = [&](int x, int y) { return double(image.gray()[size_t(y) * width + x]); };
    constexpr int HALF = 20;
    std::vector<double> edge;
    for (int d = -HALF; d <= HALF; ++d)
        edge.insert(edge.end(), {at(column + d, row - HALF), at(column + d, row + HALF), at(column - HALF, row + d),
                                 at(column + HALF, row + d)});
    // Median of the 164 border samples (4 x 41) as the sky estimate; nth_element puts element 82
    // in place.
    std::nth_element(edge.begin(), edge.begin() + edge.size() / 2, edge.end());
    const double sky = edge[edge.size() / 2];
    double total = 0, cx = 0, cy = 0;
    // Sky-subtracted, negatives-clipped centroid over the 9 x 9 core, as an offset from the
    // brightest pixel.
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
            const double flux = std::max(at(column + dx, row + dy) - sky, 0.0);
            total += flux;
            cx += flux * dx;
            cy += flux * dy;
        }
    cx /= total;
    cy /= total;

    double bestSigma = 0, bestResidual = std::numeric_limits<double>::max();
    // Brute-force search in 0.01-pixel steps; each sigma gets its best amplitude and sky, and the
    // sigma with the smallest residual wins.
    for (double sigma = 0.5; sigma <= 10.0; sigma += 0.01) {
        // For a given sigma the amplitude and the sky are linear: solve them in closed form.
        double sgg = 0, sg = 0, sgv = 0, sv = 0, svv = 0, n = 0;
        for (int dy = -HALF; dy <= HALF; ++dy)
            for (int dx = -HALF; dx <= HALF; ++dx) {
                const double r2 = (dx - cx) * (dx - cx) + (dy - cy) * (dy - cy);
                const double g = std::exp(-r2 / (2 * sigma * sigma));
                const double v = at(column + dx, row + dy);
                sgg += g * g, sg += g, sgv += g * v, sv += v, svv += v * v, n += 1;
            }
        // Normal equations of v ≈ amplitude * g + background over the 1681 window pixels, solved
        // by Cramer's rule.
        const double determinant = sgg * n - sg * sg;
        const double amplitude = (sgv * n - sg * sv) / determinant;
        const double background = (sgg * sv - sg * sgv) / determinant;
        // The residual sum of squares at that optimum, which equals sum v² - amplitude * sum gv -
        // background * sum v.
        const double residual = svv - amplitude * sgv - background * sv;
        if (residual < bestResidual)
            bestResidual = residual, bestSigma = sigma;
    }
    return bestSigma;
}

TEST_F(SICameraTest, StarsGoSoftAwayFromFocusEquallyOnBothSides)
{
    // A bright, unsaturated star of the sample with no other star within 40 pixels.
    const auto sample = FITSImage::initWithPath(SICameraDriver::defaultSampleFolder() + "/Mono.fits");
    ASSERT_TRUE(sample);
    const int width = int(sample->width()), height = int(sample->height());
    const auto at = [&](int x, int y) { return sample->gray()[size_t(y) * width + x]; };
    const auto isKnown = [&](int x, int y) {
        // A usable star peaks between 30000 and 60000, with no brighter pixel within radius 6.
        // Beyond that radius no pixel in the 81 x 81 box reaches 2000.
        if (at(x, y) < 30000 || at(x, y) > 60000)
            return false;
        for (int dy = -40; dy <= 40; ++dy)
            for (int dx = -40; dx <= 40; ++dx)
                if ((dx || dy) && (dx * dx + dy * dy <= 36 ? at(x + dx, y + dy) > at(x, y) : at(x + dx, y + dy) >= 2000))
                    return false;
        return true;
    };
    std::optional<std::pair<int, int>> known;
    // The 40-pixel margin keeps the isolation box inside the image, and with it fittedSigma's
    // 20-pixel window.
    for (int y = 40; y < height - 40 && !known; ++y)
        for (int x = 40; x < width - 40 && !known; ++x)
            if (isKnown(x, y))
                known = {x, y};
    ASSERT_TRUE(known);

    connect();
    const auto sigmaAt = [&](int64_t position) {
        // Set before the exposure, so this frame is rendered at that focuser position.
        simulatedFocuserPosition = position;
        const auto image = shortFrame();
        return image ? fittedSigma(*image, known->first, known->second) : 0.0;
    };
    const double sharp = sigmaAt(0);
    const double outward = sigmaAt(5);
    const double inward = sigmaAt(-5);
    EXPECT_NEAR(sharp, 1.5, 0.2);   // as rendered
    // Five steps away the star is more than twice as wide, and within 5% the same on either side
    // of focus.
    EXPECT_GT(outward, 2 * sharp);
    EXPECT_NEAR(inward, outward, outward * 0.05);
}

TEST_F(SICameraTest, NothingOfAnEndedConnectionReachesAnyDelegate)
{
    connect();
    camera->startExposure(3, false, false);
    ASSERT_TRUE(clock->step(1s));
    camera->startExposure(0.5, false, false);
    // Disconnect with a countdown running and a short exposure asleep on the clock.
    ASSERT_TRUE(clock->waitForSleepers(2));
    camera->disconnect();
    EXPECT_EQ(delegate.values("cameraNotificationConnected"), (QVariantList{true, false}));
    EXPECT_EQ(camera->delegate(), nullptr);
    const size_t seen = delegate.notifications().size();

    // Neither the countdown nor the short exposure reaches the next connection either.
    RecordingDelegate later;
    camera->connectWithDelegate(later);
    // The old short exposure is still asleep beside the new worker, so the steps below could wake
    // it.
    ASSERT_TRUE(clock->waitForSleepers(2));   // the new worker and the short exposure still asleep
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(clock->step(1s));
    // Real time for any late delivery from the old connection to reach a delegate.
    testkit::runFor(300ms);
    EXPECT_EQ(delegate.notifications().size(), seen);
    EXPECT_EQ(later.count(REMAINING), 0u);
    EXPECT_EQ(later.count(IMAGE), 0u);

    // The camera still works for the new connection.
    camera->startExposure(1, false, false);
    ASSERT_TRUE(clock->step(1s));
    ASSERT_TRUE(clock->step(100ms));
    ASSERT_TRUE(later.waitFor(IMAGE));
    EXPECT_EQ(later.values(IMAGE), QVariantList{true});
    camera->disconnect();
}

} // namespace
