#include "indi/devices/INDICamera.h"
#include "indi/devices/INDICameraDriver.h"

#include "../indi/INDIControllerTestSupport.h"
#include "DriverKit.h"
#include "EventLoop.h"
#include "PrivateINDIServer.h"
#include "Settings.h"
#include "image/FITSImage.h"
#include "indi/INDIController.h"
#include "indi/INDIWindow.h"
#include "support/Defaults.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString simulator = QStringLiteral("CCD Simulator");
const QString alias = QStringLiteral("CCD Simulator [local]");
const QString images = QStringLiteral("cameraNotificationImage");

// indiserver with the CCD simulator, added by hand as "localhost" to the INDI window controller, which
// the camera driver listens to.
struct CameraSession {
    CameraSession() : indi(true, INDIController::Options{10s, connector->step()})
    {
        (void)defaults().initialize();   // the names of this machine, which make the alias " [local]"
        connector->keepTo(server.port());
        indi.setWindow(&indiWindow);
        driver = INDICameraDriver::create(delegate, &indi);
        indiWindow.hostText()->setText(QStringLiteral("localhost"));
        indiWindow.portText()->setText(QString::number(server.port()));
        indiWindow.addButton()->click();
    }

    /// Exposes and waits for the exposure's end; the image, or none.
    std::shared_ptr<FITSImage> expose(double duration, bool dark = false)
    {
        const size_t before = delegate.count(images);
        camera->startExposure(duration, dark, false);
        if (!delegate.waitFor(images, before + 1, 30s)) {
            ADD_FAILURE() << "no end of the exposure";
            return nullptr;
        }
        return delegate.named(images).back().image;
    }

    testkit::ScopedSettings settings;
    PrivateINDIServer server{{QStringLiteral("indi_simulator_ccd")}};
    std::shared_ptr<controllertest::Connector> connector = std::make_shared<controllertest::Connector>();
    testkit::RecordingDelegate delegate;
    std::shared_ptr<INDICameraDriver> driver;
    std::shared_ptr<INDICamera> camera;
    // Last: its parser threads end before the driver and delegate they report to.
    INDIWindow indiWindow;
    INDIController indi;
};

TEST(INDICameraPeerTest, TheSimulatorIsReportedExposedAndDisconnected)
{
    CameraSession s;
    ASSERT_TRUE(s.server.isRunning());
    ASSERT_TRUE(s.delegate.waitFor(QStringLiteral("driverNotificationDeviceAdded"), 1, 20s));
    s.camera = std::dynamic_pointer_cast<INDICamera>(s.delegate.named(QStringLiteral("driverNotificationDeviceAdded"))[0].device);
    ASSERT_TRUE(s.camera);
    EXPECT_EQ(s.camera->name(), alias);
    ASSERT_TRUE(s.camera->connectWithDelegate(s.delegate));
    ASSERT_TRUE(s.delegate.waitFor(QStringLiteral("cameraNotificationConnected"), 1, 20s));
    // Defined as 0 and sent by update; the server holds it as a float.
    EXPECT_TRUE(testkit::runUntil([&] { return s.camera->pixelSize().width > 0 && s.camera->pixelSize().height > 0; }, 10s));
    EXPECT_NEAR(s.camera->pixelSize().width, 5.2, 1e-6);
    EXPECT_NEAR(s.camera->pixelSize().height, 5.2, 1e-6);
    EXPECT_EQ(s.camera->resolution(), (QKResolution{1280, 1024}));
    EXPECT_EQ(s.camera->supportedBinning(), (std::vector<QKBinning>{{1, 1}, {2, 2}, {4, 4}}));
    ASSERT_TRUE(s.camera->hasLocalUploadMode());

    // Sent to the client.
    defaults().setBool(false, QStringLiteral("useINDILocalUploadMode"));
    s.delegate.clear();
    auto image = s.expose(1);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 1280);
    EXPECT_EQ(image->height(), 1024);
    // Removed on the parser's thread once the frame is handed over, which may be after the test sees it.
    EXPECT_TRUE(testkit::runUntil([&] { return !QFile::exists(image->path()); })) << image->path().toStdString();
    const QVariantList remaining = s.delegate.values(QStringLiteral("cameraNotificationRemainingTime"));
    ASSERT_FALSE(remaining.isEmpty());
    for (qsizetype at = 1; at < remaining.size(); ++at)
        EXPECT_LE(remaining[at].toDouble(), remaining[at - 1].toDouble());
    EXPECT_EQ(s.server.getprop(simulator + QStringLiteral(".CCD_COMPRESSION.INDI_DISABLED")), QStringLiteral("On"));

    // Written by the server into the camera's folder, which keeps what else lies in it.
    defaults().setBool(true, QStringLiteral("useINDILocalUploadMode"));
    const QString folder = s.camera->uploadFolder();
    ASSERT_FALSE(folder.isEmpty());
    QFile keep(folder + QStringLiteral("/keep.txt"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    image = s.expose(1);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 1280);
    EXPECT_TRUE(image->path().startsWith(folder + u'/'));
    const auto files = [&] { return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot); };
    EXPECT_TRUE(testkit::runUntil([&] { return files() == QStringList{QStringLiteral("keep.txt")}; }))
        << files().join(u' ').toStdString();

    // Refused and aborted exposures end without an image.
    EXPECT_FALSE(s.expose(0));
    s.delegate.clear();
    s.camera->startExposure(5, false, false);
    ASSERT_TRUE(s.delegate.waitFor(QStringLiteral("cameraNotificationRemainingTime"), 1, 10s));
    s.camera->abortExposure();
    ASSERT_TRUE(s.delegate.waitFor(images, 1, 10s));
    EXPECT_EQ(s.delegate.values(images), (QVariantList{false}));

    // A subframe of a dark frame: the server counts Y from the other edge.
    s.camera->setFrame({0, 100, 1280, 200});
    EXPECT_TRUE(testkit::runUntil([&] { return s.server.getprop(simulator + QStringLiteral(".CCD_FRAME.Y")) == QStringLiteral("724"); }, 10s));
    image = s.expose(0.1, true);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->height(), 200);
    EXPECT_EQ(s.camera->frame(), (QKFrame{0, 100, 1280, 200}));
    EXPECT_EQ(s.server.getprop(simulator + QStringLiteral(".CCD_FRAME_TYPE.FRAME_DARK")), QStringLiteral("On"));

    s.delegate.clear();
    s.camera->disconnect();
    EXPECT_TRUE(testkit::runUntil([&] { return s.server.getprop(simulator + QStringLiteral(".CONNECTION.DISCONNECT")) == QStringLiteral("On"); }, 10s));
    testkit::runFor(200ms);
    EXPECT_EQ(s.delegate.values(QStringLiteral("cameraNotificationConnected")), (QVariantList{false}));
}

} // namespace
