/*
 * Drives the image window with frames from the simulator camera. A short exposure is viewed,
 * zoomed and stretched by hand, and a star is clicked and measured. A blurred second frame must
 * widen that star and grow the width and drift graphs, and then a right click ends the
 * measurement.
 */
#include "app/QKSegmentedControl.h"
#include "app/QKStatusController.h"
#include "app/QVImageController.h"
#include "app/QVImageWindow.h"
#include "drivers/simulator/SICamera.h"
#include "drivers/simulator/SIFocuser.h"
#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include "AppFakes.h"
#include "DriverKit.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <QApplication>
#include <QMouseEvent>
#include <QSlider>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>

namespace {

const QString IMAGE = QStringLiteral("cameraNotificationImage");

// The brightest unsaturated star of a frame: the highest local maximum below 50000, away from the edges.
QPoint brightStar(const FITSImage &frame)
{
    // Scans only rows and columns at least 20 samples from each edge, which keeps the 5 by 5
    // neighbourhood inside the frame.
    const int width = int(frame.width()), height = int(frame.height());
    const uint16_t *samples = frame.gray();
    QPoint best;
    uint16_t highest = 0;
    for (int row = 20; row < height - 20; ++row)
        for (int column = 20; column < width - 20; ++column) {
            const uint16_t value = samples[size_t(row) * size_t(width) + size_t(column)];
            // Values not above the best so far, or at 50000 and over, cannot win, so the
            // neighbourhood test runs only for real candidates.
            if (value <= highest || value >= 50000)
                continue;
            bool peak = true;
            for (int dy = -2; dy <= 2 && peak; ++dy)
                for (int dx = -2; dx <= 2 && peak; ++dx)
                    peak = (dx == 0 && dy == 0) || samples[size_t(row + dy) * size_t(width) + size_t(column + dx)] < value;
            if (peak) {
                highest = value;
                best = QPoint(column, row);
            }
        }
    return best;
}

// Reads the number from a label such as "3.53px"; a label without a number, like "--", reads as 0.
double fwhmShown(const QLabel *label)
{
    QString text = label->text();
    text.chop(2);   // "px"
    return text.toDouble();
}

class ImageWindowWithSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The focus offset lives outside this fixture and is reset here and in TearDown, so one
        // test's blur never reaches another.
        simulatedFocuserPosition = 0;
        driver = SICameraDriver::create(drivers);
        // Creating the driver is expected to add exactly one camera at once; no device means the
        // simulator found no sample frames.
        ASSERT_EQ(drivers.count(QStringLiteral("driverNotificationDeviceAdded")), 1u) << "samples missing beside the test";
        camera = std::dynamic_pointer_cast<SICamera>(drivers.named(QStringLiteral("driverNotificationDeviceAdded")).front().device);
        ASSERT_TRUE(camera);
        camera->setClock(clock);
        camera->connectWithDelegate(delegate);
        // Connecting starts the camera's worker, which is expected to wait on the manual clock;
        // the test holds until exactly one sleeper is there.
        ASSERT_TRUE(clock->waitForSleepers(1));
    }
    void TearDown() override
    {
        simulatedFocuserPosition = 0;
        if (camera)
            camera->disconnect();
    }

    // Starts a zero-second preview exposure and returns the first frame reported after it, or null
    // if none arrives in time.
    std::shared_ptr<FITSImage> exposeShort()
    {
        const size_t before = delegate.count(IMAGE);
        camera->startExposure(0.0, false, true);
        EXPECT_TRUE(delegate.waitFor(IMAGE, before + 1));
        const auto images = delegate.named(IMAGE);
        return images.size() > before ? images[before].image : nullptr;
    }

    testkit::ScopedSettings settings;
    testkit::ImageWindowRig rig;
    testkit::CallLog &log = rig.log;
    QVImageWindow &window = rig.window;
    QKStatusController &statusController = rig.statusController;
    QVImageController &controller = rig.controller;
    testkit::RecordingDelegate drivers;
    testkit::RecordingDelegate delegate;
    std::shared_ptr<testkit::ManualClock> clock = std::make_shared<testkit::ManualClock>();
    std::shared_ptr<SICameraDriver> driver;
    std::shared_ptr<SICamera> camera;
};

TEST_F(ImageWindowWithSimulator, ShowsZoomsStretchesAndMeasuresTheSimulatorsStars)
{
    const auto first = exposeShort();
    ASSERT_TRUE(first);
    controller.view(first);
    // The view fits the frame into 1000 by 800: a 2000 by 1000 frame gives max(2, 1.25), a zoom of
    // 2 frame pixels per view pixel.
    EXPECT_DOUBLE_EQ(controller.zoom(), std::max(first->width() / 1000.0, first->height() / 800.0));
    EXPECT_EQ(window.ui.blackPointSlider->value(), int(first->autoBlack()));
    EXPECT_EQ(window.ui.whitePointSlider->value(), int(first->autoWhite()));
    EXPECT_FALSE(window.ui.imageView->image().isNull());

    window.ui.zoomButtons->button(0)->click();
    // The status line shows 100 divided by the zoom, so a zoom of 2 reads "Zoom to 50%".
    EXPECT_EQ(statusController.lastMessage(), QStringLiteral("Zoom to %1%").arg(int(100 / controller.zoom())));
    window.ui.zoomButtons->button(3)->click();
    window.ui.zoomButtons->button(1)->click();
    EXPECT_EQ(statusController.lastMessage(), QStringLiteral("Zoom to 100%"));
    // At 100% the view is exactly the frame's size.
    EXPECT_EQ(window.ui.imageView->size(), QSize(int(first->width()), int(first->height())));

    // Stretch by hand: the white point slider dragged down and released.
    QSlider *white = window.ui.whitePointSlider;
    white->triggerAction(QAbstractSlider::SliderPageStepSub);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), white->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    // Only the release is sent; it is expected to carry the slider's new value into the frame's
    // white point.
    QApplication::sendEvent(white, &release);
    EXPECT_EQ(first->white(), white->value());
    EXPECT_LT(first->white(), first->autoWhite());

    // A click on a bright star, through the view: its width is the sample's sigma 1.5 px, FWHM 3.53 px.
    const QPoint star = brightStar(*first);
    ASSERT_FALSE(star.isNull());
    // Frame rows count up from the bottom of the view, so the row is flipped against the frame
    // height and both coordinates are divided by the zoom.
    const QPointF viewPoint(star.x() / controller.zoom(), (first->height() - star.y()) / controller.zoom());
    // The point is then flipped again into Qt's widget coordinates, whose origin is top left.
    const QPointF widget(viewPoint.x(), window.ui.imageView->height() - viewPoint.y());
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, widget, window.ui.imageView->mapToGlobal(widget), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(window.ui.imageView, &event);
    }
    ASSERT_TRUE(controller.marker());
    const double sharp = fwhmShown(window.psf.fwhmText);
    EXPECT_NEAR(sharp, 1.5 * 2.355, 0.4) << window.psf.fwhmText->text().toStdString();
    const size_t entries = controller.fwhm().size();

    // The simulated focuser two steps from focus blurs the next frame by a sigma of 2 px.
    simulatedFocuserPosition = 2;
    const auto blurred = exposeShort();
    ASSERT_TRUE(blurred);
    controller.view(blurred);
    EXPECT_GT(fwhmShown(window.psf.fwhmText), sharp + 1.0) << window.psf.fwhmText->text().toStdString();
    // The blurred frame, viewed while the marker is kept, adds one entry to each of the width and
    // drift series.
    EXPECT_EQ(controller.fwhm().size(), entries + 1);
    EXPECT_EQ(controller.drift().size(), entries + 1);
    const QImage psf = window.psf.psfGraphImage->pixmap().toImage();
    const QImage drift = window.drift.driftGraphImage->pixmap().toImage();
    // True if column x holds a fully opaque pixel of exactly the given colour anywhere down its
    // height.
    const auto hasColour = [](const QImage &picture, int x, const QColor &colour) {
        for (int y = 0; y < picture.height(); ++y)
            if (QColor(picture.pixel(x, y)).rgb() == colour.rgb() && qAlpha(picture.pixel(x, y)) == 255)
                return true;
        return false;
    };
    EXPECT_TRUE(hasColour(psf, 1, controller.xColor())) << "the width series has grown to a line";
    EXPECT_TRUE(hasColour(drift, 1, controller.xColor()) || hasColour(drift, 1, controller.yColor()))
        << "the drift series has grown to a line";

    // A right click ends the measurement.
    QMouseEvent right(QEvent::MouseButtonPress, widget, window.ui.imageView->mapToGlobal(widget), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    // Sent at the same point as the measuring click, with the right button.
    QApplication::sendEvent(window.ui.imageView, &right);
    EXPECT_FALSE(controller.marker());
    EXPECT_EQ(window.psf.fwhmText->text(), QStringLiteral("--"));
}

} // namespace
