/*
 * Tests the camera window controller against fake drivers and fake cameras: the camera list,
 * per-camera batch fields, reports of mode, battery and temperature, which controls are enabled,
 * batch saving with file names and FITS cards, preferences confirmed mid-batch, every abort path,
 * movie recording, guiding and calls from other threads. Env builds a CameraWindowBench with the
 * simulator turned off and a fake vendor driver; connect adds a camera, waits until it is listed,
 * selects it and waits for its mode report. deliver hands a frame over and runs the event loop
 * until the window has handled it. Results are read from the bench's call log, the recording batch
 * list, the defaults and the window's widgets.
 */
#include "app/QVCameraController.h"

#include "DriverAPI/ShutterWork.h"
#include "app/NamedImage.h"
#include "app/QKProgressIndicator.h"
#include "app/QKSegmentedControl.h"
#include "app/QKStatusController.h"
#include "support/Defaults.h"
#include "support/DeviceTitles.h"

#include "CameraWindowFixture.h"
#include "FileSizeLimit.h"
#include "LogRecorder.h"
#include "QtPrinters.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <random>

using namespace camerawindow;
using namespace std::chrono_literals;
using testkit::runUntil;

namespace {

/// The window initialised with a fake vendor driver (and no simulator), and one way to a connected camera.
struct Env {
    // beforeInitialize runs after the simulator key is cleared and before the batch list, the
    // edition and initialize are set up, so a test can store settings that initialize must already
    // see.
    explicit Env(std::function<void()> beforeInitialize = {})
    {
        defaults().setBool(false, QStringLiteral("useSimulator"));
        if (beforeInitialize)
            beforeInitialize();
        // The batch list and the edition are handed over before initialize, which reads them.
        bench.window.setBatchController(&batchList);
        bench.window.setEdition(fakeVendorEdition(driver));
        bench.window.initialize();
    }

    QVCameraController &window() { return bench.window; }

    std::shared_ptr<FakeCamera> connect(const QString &name = QStringLiteral("Cam"))
    {
        auto camera = std::make_shared<FakeCamera>(name);
        configure(*camera);
        driver->add(camera);
        // Index 0 is "No Camera", so once one more device is listed the new camera sits at the
        // index equal to the device count.
        EXPECT_TRUE(waitForCameras(window(), window().devices().size() + 1));
        EXPECT_TRUE(selectCamera(window(), int(window().devices().size())));
        // The mode report comes right after the connection report.
        EXPECT_TRUE(runUntil([&] { return !window().modeText()->text().isEmpty(); }));
        return camera;
    }

    /// Delivers a frame and waits until the window has handled it.
    void deliver(FakeCamera &camera, std::shared_ptr<FITSImage> image = testFrame())
    {
        // The count of frames shown before the delivery lets the wait end at the first new one.
        const qsizetype before = bench.imageWindow.viewed.size();
        const QStringList calls = bench.log.calls();
        camera.deliver(image);
        // A null image is shown nowhere, so there is nothing to wait for; the event loop simply
        // runs for 50 ms so the window handles the notification.
        if (image)
            EXPECT_TRUE(runUntil([&] { return bench.imageWindow.viewed.size() > before; }));
        else
            testkit::runFor(50ms);
    }

    // The recording batch list logs batchFailed and batchDone; tests count them to check that
    // every batch ends exactly once and in the right way.
    qsizetype failed() const { return bench.log.callsOf(QStringLiteral("batchFailed")).size(); }
    qsizetype done() const { return bench.log.callsOf(QStringLiteral("batchDone")).size(); }

    // connect applies configure to each new camera before the driver lists it, so flags, mode or
    // shutter value are already set when the connection and mode reports arrive.
    std::function<void(FakeCamera &)> configure = [](FakeCamera &) {};
    CameraWindowBench bench;
    testkit::RecordingBatchList batchList{bench.log};
    std::shared_ptr<FakeDriver> driver;
};

class QVCameraControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh Env per test; useDefaultFolder is stored afterwards so captures save into the
        // default folder without a folder prompt.
        env = std::make_unique<Env>();
        defaults().setBool(true, QStringLiteral("useDefaultFolder"));
    }
    QVCameraController &window() { return env->window(); }
    QString status() { return window().statusController()->lastMessage(); }

    std::unique_ptr<Env> env;
};

QStringList popupItems(QComboBox *popup)
{
    QStringList items;
    for (int i = 0; i < popup->count(); ++i)
        items << popup->itemText(i);
    return items;
}

} // namespace

TEST_F(QVCameraControllerTest, CameraListKeepsEveryItemBoundToItsCamera)
{
    testkit::LogRecorder log;
    auto first = std::make_shared<FakeCamera>(QStringLiteral("Cam"));
    auto second = std::make_shared<FakeCamera>(QStringLiteral("Cam"));
    auto other = std::make_shared<FakeCamera>(QStringLiteral("Other"));
    env->driver->add(first);
    // The same camera is added twice, yet only three cameras get listed, so a repeated add of one
    // camera leaves a single item.
    env->driver->add(first);
    env->driver->add(second);
    env->driver->add(other);
    ASSERT_TRUE(waitForCameras(window(), 3));
    testkit::runFor(20ms);
    // Two cameras with the same name are told apart by a " (2)" suffix on the second.
    EXPECT_EQ(popupItems(window().cameraPopup()), (QStringList{QStringLiteral("No Camera"), QStringLiteral("Cam"),
                                                               QStringLiteral("Cam (2)"), QStringLiteral("Other")}));
    // One defCamera call for each distinct camera, not for each add.
    EXPECT_EQ(env->bench.log.callsOf(QStringLiteral("defCamera")).size(), 3);
    EXPECT_EQ(log.linesContaining(QStringLiteral("Cam detected")).size(), 1); // one line per new status text

    // Selecting "Cam (2)" connects the second camera, not the first.
    ASSERT_TRUE(selectCamera(window(), 2));
    EXPECT_EQ(window().device(), second);
    EXPECT_TRUE(first->calls().filter(QStringLiteral("connect")).isEmpty());

    // Removing the first keeps the selection on the second, at its new index.
    env->driver->remove(first);
    ASSERT_TRUE(waitForCameras(window(), 2));
    EXPECT_EQ(popupItems(window().cameraPopup()),
              (QStringList{QStringLiteral("No Camera"), QStringLiteral("Cam (2)"), QStringLiteral("Other")}));
    EXPECT_EQ(window().device(), second);
    // With "Cam" gone, "Cam (2)" moves from index 2 to 1, and both the popup and the window's
    // index follow it.
    EXPECT_EQ(window().cameraPopup()->currentIndex(), 1);
    EXPECT_EQ(window().cameraIndex(), 1);
    EXPECT_EQ(status(), QStringLiteral("Cam removed"));

    // A driver's text is shown as it is, never read as a format.
    env->driver->message(QStringLiteral("100% done %@ %d"));
    ASSERT_TRUE(runUntil([&] { return status() == QStringLiteral("100% done %@ %d"); }));
}

// Laying out a name of megabytes would hold the main thread at every paint: the item shows one short line and
// keeps the whole title, which chooses the camera and keys its settings.
TEST_F(QVCameraControllerTest, ANameOfMegabytesIsListedAsOneShortLineAndKeyedWhole)
{
    // 4 << 20 is 4,194,304 characters.
    const QString name = QString(4 << 20, u'w');
    auto first = std::make_shared<FakeCamera>(name);
    auto second = std::make_shared<FakeCamera>(name);
    env->driver->add(first);
    env->driver->add(second);
    ASSERT_TRUE(waitForCameras(window(), 2));
    // The shown text keeps listedNameLength - 1 characters plus an ellipsis; the second camera's
    // suffix is appended after the shortened text.
    const QString shown = QString(listedNameLength - 1, u'w') + QStringLiteral("…");
    QComboBox &popup = *window().cameraPopup();
    EXPECT_EQ(popupItems(&popup), (QStringList{QStringLiteral("No Camera"), shown, shown + QStringLiteral(" (2)")}));
    // The item's title keeps the whole name and suffix, and indexOfTitle finds an item by that
    // whole title.
    EXPECT_EQ(itemTitle(popup, 2), name + QStringLiteral(" (2)"));
    EXPECT_EQ(indexOfTitle(popup, name + QStringLiteral(" (2)")), 2);
    EXPECT_EQ(indexOfTitle(popup, QStringLiteral("No Camera")), 0);

    ASSERT_TRUE(selectCamera(window(), 2));
    EXPECT_EQ(window().device(), second);
    EXPECT_EQ(window().cameraTitle(), name + QStringLiteral(" (2)"));
}

TEST(QVCameraControllerDrivers, DriversFollowTheirKeys)
{
    struct Case {
        // stored holds the boolean keys to set before initialize; drivers holds the names of the
        // drivers expected, in order.
        std::map<QString, bool> stored;
        QStringList drivers;
    };
    const QString useSimulator = QStringLiteral("useSimulator");
    const QString useCanon = QStringLiteral("useCanon");
    const QString useICA = QStringLiteral("useICA");
    // Trace: with nothing stored the simulator and the vendor driver both load; turning the
    // simulator off leaves the vendor driver; turning the brand key off and useICA on gives the
    // simulator and the ICA driver; turning both simulator and brand key off leaves none.
    const std::vector<Case> cases{
        {{}, {QStringLiteral("Camera Simulator Driver"), QStringLiteral("Vendor")}},
        {{{useSimulator, false}}, {QStringLiteral("Vendor")}},
        {{{useCanon, false}, {useICA, true}}, {QStringLiteral("Camera Simulator Driver"), QStringLiteral("ICA")}},
        {{{useSimulator, false}, {useCanon, false}}, {}},
    };
    for (const Case &c : cases) {
        // The third case expects the simulator the second case turned off, so each case relies on
        // its bench starting with no stored keys.
        CameraWindowBench bench;
        for (const auto &[key, value] : c.stored)
            defaults().setBool(value, key);
        Edition choice;
        choice.brandKey = useCanon;
        // The vendor driver is created through the edition's factory and follows the edition's
        // brandKey, here useCanon.
        choice.vendorDriverFactory = [](QKDriverDelegate &d) {
            return std::make_shared<FakeDriver>(d, QStringLiteral("Vendor"));
        };
        bench.window.setImageCaptureDriverFactory(
            [](QKDriverDelegate &d) { return std::make_shared<FakeDriver>(d, QStringLiteral("ICA")); });
        bench.window.setEdition(choice);
        bench.window.initialize();
        QStringList names;
        for (const auto &driver : bench.window.drivers())
            names << driver->name();
        EXPECT_EQ(names, c.drivers);
        // Nothing is listed before initialize has returned; "No Camera" is selected and announced.
        EXPECT_EQ(bench.window.cameraPopup()->count(), 1);
        EXPECT_EQ(bench.window.statusController()->lastMessage(), QStringLiteral("No Camera selected"));
    }

    // An edition with focusing disabled and no vendor factory: with the simulator off no driver
    // loads at all, and the focusing popup stays disabled.
    CameraWindowBench nikon;
    defaults().setBool(false, useSimulator);
    Edition choice;
    choice.brandKey = QStringLiteral("useNikon");
    choice.focusingDisabled = true;
    nikon.window.setEdition(choice);
    nikon.window.initialize();
    EXPECT_FALSE(nikon.window.focusingPopup()->isEnabled());
    EXPECT_TRUE(nikon.window.drivers().empty());
}

TEST_F(QVCameraControllerTest, BatchFieldsAreKeptPerCamera)
{
    auto camera = env->connect();
    // What a camera with no stored fields starts with: duration 1, time lapse 0, count 1 and name
    // IMG.
    EXPECT_EQ(window().durationCombo()->currentText(), QStringLiteral("1"));
    EXPECT_EQ(window().timeLapseCombo()->currentText(), QStringLiteral("0"));
    EXPECT_EQ(window().countCombo()->currentText(), QStringLiteral("1"));
    EXPECT_EQ(window().nameText()->text(), QStringLiteral("IMG"));

    window().durationCombo()->setEditText(QStringLiteral("30"));
    window().durationChanged();
    window().nameText()->setText(QStringLiteral("M31"));
    window().nameChanged();
    // Each field is stored under the camera's title and the field's name, as in "Cam.duration".
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("Cam.duration")), QStringLiteral("30"));
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("Cam.name")), QStringLiteral("M31"));
    EXPECT_EQ(status(), QStringLiteral("Name changed to M31"));
    // Each change is passed on once: one setBatch for the duration and one setName for the name.
    EXPECT_EQ(env->bench.log.callsOf(QStringLiteral("setBatch")).size(), 1);
    EXPECT_EQ(env->bench.log.callsOf(QStringLiteral("setName")).size(), 1);

    // Selecting the first item disconnects; connecting again restores what was stored.
    window().cameraPopup()->setCurrentIndex(0);
    window().cameraSelected();
    EXPECT_EQ(window().device(), nullptr);
    EXPECT_EQ(camera->calls().filter(QStringLiteral("disconnect")).size(), 1);
    // This edit is never confirmed through durationChanged, so it is not stored and reconnecting
    // brings back 30.
    window().durationCombo()->setEditText(QStringLiteral("5"));
    ASSERT_TRUE(selectCamera(window(), 1));
    EXPECT_EQ(window().durationCombo()->currentText(), QStringLiteral("30"));
    EXPECT_EQ(window().nameText()->text(), QStringLiteral("M31"));
}

TEST_F(QVCameraControllerTest, ModeReportFillsOnlyEnabledSettingsAndOnlyAPersonSendsThem)
{
    env->configure = [](FakeCamera &camera) {
        // Only the first three of the ten flags are set: the ISO popup is filled and the shutter
        // popup stays empty. The controls test below turns flag 1 off for a camera without live
        // view and flag 3 on for a shutter value.
        camera.flags = {true, true, true, false, false, false, false, false, false, false};
    };
    auto camera = env->connect();
    EXPECT_EQ(popupItems(window().isoPopup()), (QStringList{QStringLiteral("100"), QStringLiteral("800")}));
    EXPECT_EQ(window().isoPopup()->currentText(), QStringLiteral("800"));
    EXPECT_EQ(window().shutterPopup()->count(), 0);
    // The mode report is passed on exactly once.
    EXPECT_EQ(env->bench.log.callsOf(QStringLiteral("modeChanged Manual 100")).size(), 1);

    // The camera changed its ISO itself: the pop-up follows, nothing is sent back.
    camera->iso = QStringLiteral("100");
    camera->report([](QKCameraDelegate &d, FakeCamera &c) {
        // A change the camera reports itself only updates the popup and never sends a setISO back,
        // which would echo the change to the camera.
        d.cameraNotificationIsoChanged(&c, true, false, false, false, false, false, false, false);
    });
    ASSERT_TRUE(runUntil([&] { return window().isoPopup()->currentText() == QStringLiteral("100"); }));
    EXPECT_TRUE(camera->callsStartingWith(QStringLiteral("setISO")).isEmpty());

    // A person picks 800.
    window().isoPopup()->setCurrentIndex(1);
    // setCurrentIndex alone stands for a change from code; only the activated signal, which a
    // person's pick emits, makes the window send setISO.
    emit window().isoPopup()->activated(1);
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("setISO")), QStringList{QStringLiteral("setISO 800")});
    EXPECT_EQ(status(), QStringLiteral("ISO changed to 800"));
}

TEST_F(QVCameraControllerTest, BatteryAndTemperatureFollowTheSelectedCamera)
{
    auto camera = env->connect();
    // Trace of the thresholds: -1 shows no battery, 0 to 25 show Bat0 or Bat25, 26 and 50 both
    // show Bat50, and 51 shows Bat100.
    const std::vector<std::pair<int64_t, const char *>> levels{{-1, "BatNone"}, {0, "Bat0"},   {25, "Bat25"},
                                                               {26, "Bat50"},   {50, "Bat50"}, {51, "Bat100"}};
    for (const auto &[level, name] : levels) {
        camera->report([level](QKCameraDelegate &d, FakeCamera &c) { d.cameraNotificationBatteryLevel(&c, level); });
        EXPECT_TRUE(runUntil([&] { return namedImage(window().batteryImage()) == QString::fromLatin1(name); })) << level;
    }
    const std::vector<std::tuple<double, bool, const char *>> temperatures{
        {20.4, false, "20 °C"}, {20.5, false, "21 °C"}, {-0.5, false, "-1 °C"}, {20.0, true, "68 °F"}};
    for (const auto &[celsius, fahrenheit, text] : temperatures) {
        defaults().setBool(fahrenheit, QStringLiteral("useFahrenheit"));
        window().savePreferences();
        camera->report([celsius](QKCameraDelegate &d, FakeCamera &c) { d.cameraNotificationTemperature(&c, celsius); });
        EXPECT_TRUE(runUntil([&] { return window().temperatureText()->text() == QString::fromUtf8(text); })) << text;
    }
    // A change of unit redraws the stored temperature at once.
    defaults().setBool(false, QStringLiteral("useFahrenheit"));
    window().savePreferences();
    // The stored 20.0 °C is drawn again in Celsius without any new report from the camera.
    EXPECT_EQ(window().temperatureText()->text(), QStringLiteral("20 °C"));
}

TEST_F(QVCameraControllerTest, AFormerCameraChangesNothingButTheStatusLine)
{
    auto former = env->connect(QStringLiteral("Former"));
    auto current = env->connect(QStringLiteral("Current"));
    ASSERT_EQ(window().device(), current);
    // A batch with the default count of 1 is running for the current camera.
    window().captureBatch();
    ASSERT_EQ(window().remainingCount(), 1);

    // Reports the former camera had under way when it was disconnected.
    fromThread([&, d = static_cast<QKCameraDelegate *>(&window()), c = former.get()] {
        d->cameraNotificationImage(c, testFrame());
        d->cameraNotificationTemperature(c, 99.0);
        d->cameraNotificationConnected(c, false);
        d->deviceNotification(c, true, QStringLiteral("Former failed"));
    });
    ASSERT_TRUE(runUntil([&] { return status() == QStringLiteral("Former failed"); }));
    EXPECT_EQ(window().device(), current);
    EXPECT_TRUE(window().cameraConnected());
    EXPECT_EQ(window().remainingCount(), 1);
    EXPECT_TRUE(env->batchList.saved.isEmpty());
    // The current camera never reported a temperature, so the former camera's 99 degrees never
    // reached the label.
    EXPECT_EQ(window().temperatureText()->text(), QStringLiteral("-- °C"));
    EXPECT_EQ(env->failed(), 0);
}

namespace {

// Expected state for one case: enabled states of the listed controls, which capture segments are
// selected, whether the sequencer's execute button is enabled, whether bulb is on, and the status
// image's name. abort and zoom each cover both a menu and a button.
struct ControlState {
    bool cameraPopup, iso, duration, preview, capture, record, captureButton, segment0, abort, zoom;
    bool selected0, selected1, selected2, execute, bulb;
    const char *status;
};

} // namespace

TEST(QVCameraControllerControls, ControlsFollowTheWindowState)
{
    struct Case {
        const char *name;
        std::function<void(FakeCamera &)> configure;
        std::function<void(Env &)> enter;
        ControlState expected;
    };
    const auto isoAndLiveView = [](FakeCamera &c) {
        c.flags = {true, true, true, false, false, false, false, false, false, false};
    };
    // "no camera" has no configure, so no camera is connected and only the camera popup is
    // enabled.
    const std::vector<Case> cases{
        {"no camera",
         nullptr,
         [](Env &) {},
         {true, false, false, false, false, false, false, false, false, false, false, false, false, false, false,
          "NSStatusNone"}},
        {"connected, idle",
         isoAndLiveView,
         [](Env &) {},
         {true, true, false, true, true, true, true, true, false, false, false, false, false, true, false, "NSStatusAvailable"}},
        {"batch of 5",
         isoAndLiveView,
         [](Env &e) {
             e.window().countCombo()->setEditText(QStringLiteral("5"));
             // During a batch segment 1 is selected; a preview selects segment 0, and a recording
             // selects segments 0 and 2.
             e.window().captureBatch();
         },
         {false, false, false, false, false, false, false, false, true, false, false, true, false, false, false,
          "NSStatusPartiallyAvailable"}},
        {"preview",
         isoAndLiveView,
         [](Env &e) { e.window().previewAction(); },
         {false, true, false, false, false, false, false, false, true, true, true, false, false, false, false,
          "NSStatusAvailable"}},
        {"recording",
         isoAndLiveView,
         [](Env &e) {
             e.window().recordAction();
             // A recording asks for a folder first, answered here with the system temporary path.
             e.bench.chooser->answer(QDir::tempPath());
         },
         {false, true, false, false, false, false, false, false, true, true, true, false, true, false, false,
          "NSStatusAvailable"}},
        {"mode Bulb",
         [](FakeCamera &c) { c.mode = QStringLiteral("Bulb"); },
         [](Env &) {},
         {true, false, true, true, true, true, true, true, false, false, false, false, false, true, true, "NSStatusAvailable"}},
        {"shutter Bulb",
         [](FakeCamera &c) {
             c.flags[3] = true;
             c.shutterValue = QStringLiteral("Bulb");
         },
         [](Env &) {},
         {true, false, true, true, true, true, true, true, false, false, false, false, false, true, true, "NSStatusAvailable"}},
        {"no live view",
         [](FakeCamera &c) { c.flags[1] = false; },
         [](Env &) {},
         {true, false, false, false, true, false, true, false, false, false, false, false, false, true, false,
          "NSStatusAvailable"}},
        {"no live view, single-frame previews",
         [](FakeCamera &c) { c.flags[1] = false; },
         [](Env &e) {
             defaults().setBool(false, QStringLiteral("liveViewPreview"));
             e.window().updateControls();
         },
         {true, false, false, true, true, false, true, true, false, false, false, false, false, true, false,
          "NSStatusAvailable"}},
        {"sequence between batches",
         isoAndLiveView,
         [](Env &e) {
             // A sequence running between batches disables the window as a batch does, yet the
             // execute button stays enabled.
             e.bench.sequencer.isRunning = true;
             e.window().updateControls();
         },
         {false, false, false, false, false, false, false, false, true, false, false, true, false, true, false,
          "NSStatusPartiallyAvailable"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Env per case; a camera is connected only when the case configures one.
        Env env;
        if (c.configure) {
            env.configure = c.configure;
            env.connect();
        }
        c.enter(env);
        QVCameraController &w = env.window();
        const ControlState &x = c.expected;
        EXPECT_EQ(w.cameraPopup()->isEnabled(), x.cameraPopup);
        EXPECT_EQ(w.isoPopup()->isEnabled(), x.iso);
        EXPECT_EQ(w.durationCombo()->isEnabled(), x.duration);
        EXPECT_EQ(w.previewMenu()->isEnabled(), x.preview);
        EXPECT_EQ(w.captureMenu()->isEnabled(), x.capture);
        EXPECT_EQ(w.recordMenu()->isEnabled(), x.record);
        EXPECT_EQ(w.captureButton()->isEnabled(), x.captureButton);
        EXPECT_EQ(w.captureButton()->isSegmentEnabled(0), x.segment0);
        EXPECT_EQ(w.abortMenu()->isEnabled(), x.abort);
        EXPECT_EQ(w.abortButton()->isEnabled(), x.abort);
        EXPECT_EQ(w.zoomMenu()->isEnabled(), x.zoom);
        EXPECT_EQ(w.zoomButton()->isEnabled(), x.zoom);
        // Selections and bulb are checked only with a camera; without one the mode text must be
        // empty.
        if (c.configure) {
            EXPECT_EQ(w.captureButton()->isSelectedForSegment(0), x.selected0);
            EXPECT_EQ(w.captureButton()->isSelectedForSegment(1), x.selected1);
            EXPECT_EQ(w.captureButton()->isSelectedForSegment(2), x.selected2);
            EXPECT_EQ(w.bulb(), x.bulb);
        } else {
            EXPECT_TRUE(w.modeText()->text().isEmpty());
        }
        EXPECT_EQ(env.bench.sequencer.executeButton()->isEnabled(), x.execute);
        EXPECT_EQ(namedImage(w.statusImage()), QString::fromLatin1(x.status));
        // Idempotent, and it always republishes the capture state.
        const qsizetype published = env.bench.log.callsOf(QStringLiteral("setCapture")).size();
        w.updateControls();
        EXPECT_EQ(w.isoPopup()->isEnabled(), x.iso);
        // Each call publishes the capture state once more, even when nothing changed.
        EXPECT_EQ(env.bench.log.callsOf(QStringLiteral("setCapture")).size(), published + 1);
    }
}

TEST_F(QVCameraControllerTest, BatchSavesNamedFramesWithTheUserCardsAndEndsOnce)
{
    // Each user card is a pair of settings: the name under fitsHeaderN and the value under
    // fitsHeaderValueN. "filter" with "Ha" becomes FILTER  = 'Ha'; "BAD KEY" and GAIN add no card.
    defaults().setObject(QStringLiteral("filter"), QStringLiteral("fitsHeader1"));
    defaults().setObject(QStringLiteral("Ha"), QStringLiteral("fitsHeaderValue1"));
    defaults().setObject(QStringLiteral("BAD KEY"), QStringLiteral("fitsHeader2"));
    defaults().setObject(QStringLiteral("x"), QStringLiteral("fitsHeaderValue2"));
    defaults().setObject(QStringLiteral("GAIN"), QStringLiteral("fitsHeader3")); // no value: no card
    // Cards from the INDI server are appended ahead of the user's card.
    env->bench.server.cards = {QStringLiteral("RA      =                  10. / from INDI"),
                               QStringLiteral("APERTURE=                  200 / Telescope aperture [mm]")};
    auto camera = env->connect();
    camera->report([](QKCameraDelegate &d, FakeCamera &c) { d.cameraNotificationTemperature(&c, 20.2); });
    window().countCombo()->setEditText(QStringLiteral("2"));
    // The slash in the name becomes an underscore in the file names, as M31_a.
    window().nameText()->setText(QStringLiteral("M31/a"));
    // useDefaultFolder is on from SetUp, so frames go into this folder without a prompt.
    window().setFolder(QStringLiteral("/night"));
    ASSERT_TRUE(runUntil([&] { return window().temperature().has_value(); }));

    window().captureAction();
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("startExposure")), QStringList{QStringLiteral("startExposure 0 0 0")});
    // The count text shows the frame under way and the batch's size.
    EXPECT_EQ(window().countText()->text(), QStringLiteral("1/2"));
    // No time remains: the window reports that it is downloading the image.
    camera->remaining(0.0);
    ASSERT_TRUE(runUntil([&] { return status() == QStringLiteral("Downloading image"); }));
    const auto withLensAperture = [] {
        auto frame = testFrame();
        // The camera's own APERTURE card, which the INDI server's card must replace.
        frame->header() << QStringLiteral("APERTURE= 'Undefined' / DSLR aperture");
        return frame;
    };
    env->deliver(*camera, withLensAperture());
    env->deliver(*camera, withLensAperture());
    EXPECT_EQ(env->batchList.saved.size(), 2);
    // Trace of the name: the name M31_a, the duration 0s, the temperature 20.2 °C rounded to 20C,
    // and the number 001.
    EXPECT_EQ(env->batchList.saved.value(0).second, QStringLiteral("/night/M31_a_0s_20C_001.fits"));
    EXPECT_EQ(env->batchList.saved.value(1).second, QStringLiteral("/night/M31_a_0s_20C_002.fits"));
    const QStringList header = env->batchList.saved.value(0).first->header();
    EXPECT_EQ(header.mid(header.size() - 3),
              (QStringList{QStringLiteral("RA      =                  10. / from INDI"),
                           QStringLiteral("APERTURE=                  200 / Telescope aperture [mm]"), QStringLiteral("FILTER  = 'Ha'")}));
    EXPECT_EQ(header.filter(QStringLiteral("APERTURE=")).size(), 1) << "the client's value replaces the camera's";
    // The batch ends with one beep and one batchDone and no failure.
    EXPECT_EQ(env->bench.beeps, 1);
    EXPECT_EQ(env->done(), 1);
    EXPECT_EQ(env->failed(), 0);
    EXPECT_EQ(window().remainingCount(), 0);
    // imageIndex is the number the next frame would get: 1 when a batch starts, 3 after two
    // frames.
    EXPECT_EQ(window().imageIndex(), 3);
    // Only two exposures: none is started after the batch's last frame.
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("startExposure")).size(), 2);
}

TEST_F(QVCameraControllerTest, PreferencesConfirmedDuringABatchApplyFromTheNextBatch)
{
    struct Case {
        const char *name;
        QStringList present;                          // files in the chosen folder before the batch
        std::function<void()> before;                 // settings the batch starts with
        std::function<void(const QString &)> confirm; // what OK stores between frames 1 and 2 (the other folder)
        QStringList names;                            // the batch's three files, in the chosen folder
        QString next;                                 // the next batch's first file, in the other folder
    };
    // Trace: in the first case the running batch keeps M31_0s_20C for frames 2 and 3, while the
    // next batch drops the duration, shows 20.2 °C as 68F and saves in the other folder. In the
    // second case three files exist with resetImageIndex off, so the batch searches and starts at
    // 004; the confirmed reset makes the next batch start at 001.
    const std::vector<Case> cases{
        {"another folder and other name parts",
         {},
         [] {},
         [](const QString &other) {
             defaults().setObject(other, QStringLiteral("defaultFolder"));
             defaults().setBool(false, QStringLiteral("encodeDuration"));
             defaults().setBool(true, QStringLiteral("useFahrenheit"));
         },
         {QStringLiteral("M31_0s_20C_001.fits"), QStringLiteral("M31_0s_20C_002.fits"), QStringLiteral("M31_0s_20C_003.fits")},
         QStringLiteral("M31_68F_001.fits")},
        {"numbering restarted",
         {QStringLiteral("M31_0s_20C_001.fits"), QStringLiteral("M31_0s_20C_002.fits"), QStringLiteral("M31_0s_20C_003.fits")},
         [] { defaults().setBool(false, QStringLiteral("resetImageIndex")); },
         [](const QString &other) {
             defaults().setObject(other, QStringLiteral("defaultFolder"));
             defaults().setBool(true, QStringLiteral("resetImageIndex"));
         },
         {QStringLiteral("M31_0s_20C_004.fits"), QStringLiteral("M31_0s_20C_005.fits"), QStringLiteral("M31_0s_20C_006.fits")},
         QStringLiteral("M31_0s_20C_001.fits")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The former window is destroyed before the next is made, so only one window is alive at a
        // time.
        env.reset();
        env = std::make_unique<Env>();
        QTemporaryDir chosen;
        QTemporaryDir other;
        const QDir folder(chosen.path());
        // The batch list writes each file it is handed, so a search for a free number finds the ones before.
        const auto write = [](const QString &path) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        };
        for (const QString &name : c.present)
            write(folder.filePath(name));
        // With useDefaultFolder off, captureAction asks the chooser for the folder, which is
        // answered right after.
        defaults().setBool(false, QStringLiteral("useDefaultFolder"));
        c.before();
        // savePreferences applies what OK stores; here it applies the case's starting settings
        // before the camera connects.
        window().savePreferences();
        auto camera = env->connect();
        camera->report([](QKCameraDelegate &d, FakeCamera &fake) { d.cameraNotificationTemperature(&fake, 20.2); });
        ASSERT_TRUE(runUntil([&] { return window().temperature().has_value(); }));
        window().countCombo()->setEditText(QStringLiteral("3"));
        window().nameText()->setText(QStringLiteral("M31"));
        window().captureAction();
        env->bench.chooser->answer(chosen.path());
        const auto deliverAndWrite = [&] {
            const qsizetype before = env->batchList.saved.size();
            env->deliver(*camera);
            ASSERT_EQ(env->batchList.saved.size(), before + 1);
            // The saved path is written to disk so the next free-number search sees it as taken.
            write(env->batchList.saved.last().second);
        };
        deliverAndWrite();
        c.confirm(other.path());
        window().savePreferences();
        deliverAndWrite();
        deliverAndWrite();
        ASSERT_EQ(env->done(), 1);
        QStringList names;
        for (const auto &[image, name] : env->batchList.saved)
            names << name;
        QStringList expected;
        for (const QString &name : c.names)
            expected << folder.filePath(name);
        EXPECT_EQ(names, expected);

        // The next batch takes what was confirmed.
        EXPECT_EQ(window().folder(), other.path());
        // The default folder is now the other folder, so the next batch saves there without a
        // prompt.
        defaults().setBool(true, QStringLiteral("useDefaultFolder"));
        window().captureAction();
        env->deliver(*camera);
        ASSERT_FALSE(env->batchList.saved.isEmpty());
        EXPECT_EQ(env->batchList.saved.last().second, QDir(other.path()).filePath(c.next));
    }
}

TEST_F(QVCameraControllerTest, TheShownTemperatureFollowsAUnitConfirmedDuringABatchAtOnce)
{
    defaults().setBool(false, QStringLiteral("useDefaultFolder"));
    QTemporaryDir chosen;
    auto camera = env->connect();
    camera->report([](QKCameraDelegate &d, FakeCamera &c) { d.cameraNotificationTemperature(&c, 20.2); });
    ASSERT_TRUE(runUntil([&] { return window().temperature().has_value(); }));
    window().countCombo()->setEditText(QStringLiteral("3"));
    window().captureAction();
    env->bench.chooser->answer(chosen.path());
    env->deliver(*camera);
    defaults().setBool(true, QStringLiteral("useFahrenheit"));
    window().savePreferences();
    // 20.2 °C shows as 68 °F as soon as the unit is confirmed, with two frames of the batch still
    // to come.
    EXPECT_EQ(window().temperatureText()->text(), QStringLiteral("68 °F"));
}

TEST_F(QVCameraControllerTest, QuittingWaitsForAShutterThatACameraStillCloses)
{
    auto camera = env->connect();
    // The shutter work begun here ends on another thread after 100 ms; shutdown must block until
    // then.
    const std::shared_ptr<ShutterWork> work = ShutterWork::begin();
    std::atomic<bool> closed = false;
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        closed = true;
        work->end();
    });
    window().shutdown();
    EXPECT_TRUE(closed.load()) << "the program would end before the shutter is closed";
    opener.join();
    // Shutdown disconnects the camera once after the wait.
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("disconnect")).size(), 1);
}

TEST_F(QVCameraControllerTest, FreeNumbersAreSearchedWhenTheIndexIsNotReset)
{
    QTemporaryDir folder;
    // 001 and 002 are taken; with resetImageIndex off the first frame takes 003. With the duration
    // part off and no temperature reported, the name is just M31 and the number.
    for (const char *name : {"M31_001.fits", "M31_002.fits"}) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    defaults().setBool(false, QStringLiteral("resetImageIndex"));
    defaults().setBool(false, QStringLiteral("encodeDuration"));
    window().savePreferences();
    window().setFolder(folder.path());
    auto camera = env->connect();
    window().nameText()->setText(QStringLiteral("M31"));
    window().captureAction();
    env->deliver(*camera);
    EXPECT_EQ(env->batchList.saved.value(0).second, folder.filePath(QStringLiteral("M31_003.fits")));
}

TEST_F(QVCameraControllerTest, EveryAbortEndsIdleWithOneFailureAndNoFile)
{
    struct Case {
        const char *name;
        std::function<void(Env &, FakeCamera &)> run;
        int exposures; // exposures the camera was asked for in all
        int saved;     // frames finished before the abort
    };
    // Steps the fake clock halfSeconds times by 500 ms, each step expecting one sleeper; 4 steps
    // make two seconds.
    const auto waitSeconds = [](Env &e, int halfSeconds) {
        for (int i = 0; i < halfSeconds; ++i)
            ASSERT_TRUE(e.bench.clock->step(500ms, 1));
    };
    const std::vector<Case> cases{
        {"counting down",
         [](Env &e, FakeCamera &c) {
             // The abort comes with five seconds of exposure left; the frame without image stands
             // for the camera's answer to it.
             c.remaining(5.0);
             e.window().abortAction();
             e.deliver(c, nullptr);
         },
         1, 0},
        {"reading out",
         [](Env &e, FakeCamera &c) {
             c.remaining(0.0);
             e.window().abortAction();
             e.deliver(c); // the frame was already on its way
             e.deliver(c, nullptr);
         },
         1, 0},
        {"first second of the wait",
         [&](Env &e, FakeCamera &c) {
             e.window().timeLapseCombo()->setEditText(QStringLiteral("3"));
             e.deliver(c);
             // Waits until the time lapse's thread is asleep, since a step taken before it would
             // be lost. The first frame is already saved, and the abort ends the wait at its next
             // step with no second exposure.
             ASSERT_TRUE(e.bench.clock->waitForSleepers(1));
             e.window().abortAction();
             ASSERT_TRUE(e.bench.clock->step(500ms, 1));
             e.bench.clock->advance(500ms);
             ASSERT_TRUE(runUntil([&] { return e.window().remainingCount() == 0; }));
         },
         1, 1},
        {"last second of the wait",
         [&](Env &e, FakeCamera &c) {
             e.window().timeLapseCombo()->setEditText(QStringLiteral("3"));
             e.deliver(c);
             ASSERT_TRUE(e.bench.clock->waitForSleepers(1));
             // Two of the three seconds pass first, so the abort lands near the end of the wait.
             waitSeconds(e, 4);
             e.window().abortAction();
             ASSERT_TRUE(e.bench.clock->step(500ms, 1));
             e.bench.clock->advance(500ms);
             ASSERT_TRUE(runUntil([&] { return e.window().remainingCount() == 0; }));
             testkit::runFor(20ms);
         },
         1, 1},
        {"preview",
         [](Env &e, FakeCamera &c) {
             e.window().previewAction();
             e.window().abortAction();
             e.deliver(c, nullptr);
         },
         2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Env e;
        defaults().setBool(true, QStringLiteral("useDefaultFolder"));
        auto camera = e.connect();
        e.window().countCombo()->setEditText(QStringLiteral("3"));
        e.window().captureAction();
        // For every case but the preview, the case runs inside the batch of 3 started just above.
        if (std::string(c.name) != "preview")
            c.run(e, *camera);
        else {
            // A preview instead of a batch: the batch's exposure is answered first.
            e.window().abortAction();
            e.deliver(*camera, nullptr);
            // Clearing the log drops the batch's own failure, so failed() counts only the
            // preview's.
            e.bench.log.clear();
            c.run(e, *camera);
        }
        EXPECT_EQ(e.window().remainingCount(), 0);
        EXPECT_TRUE(e.window().cameraPopup()->isEnabled());
        // Every way of aborting ends with exactly one failure, no batchDone and "Aborted" on the
        // status line.
        EXPECT_EQ(e.failed(), 1);
        EXPECT_EQ(e.done(), 0);
        EXPECT_EQ(e.batchList.saved.size(), c.saved);
        EXPECT_EQ(camera->callsStartingWith(QStringLiteral("startExposure")).size(), c.exposures);
        EXPECT_EQ(e.window().statusController()->lastMessage(), QStringLiteral("Aborted"));
    }
}

TEST_F(QVCameraControllerTest, RecordingWritesAMovieAndAnAbortClosesIt)
{
    QTemporaryDir folder;
    auto camera = env->connect();
    window().nameText()->setText(QStringLiteral("Moon"));
    window().recordAction();
    env->bench.chooser->answer(folder.path());
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("startExposure")), QStringList{QStringLiteral("startExposure 0 0 1")});
    env->deliver(*camera);
    EXPECT_TRUE(window().isRecorderOpen());
    // The movie is named from the name and a number, with no duration or temperature part;
    // recorded frames never reach the batch list.
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(QStringLiteral("Moon_001.mp4"))));
    EXPECT_TRUE(env->batchList.saved.isEmpty());
    window().abortAction();
    // The abort closes the movie at once, before the camera's answer arrives.
    EXPECT_FALSE(window().isRecorderOpen());
    EXPECT_FALSE(window().liveViewRecording());
    env->deliver(*camera, nullptr);
    EXPECT_EQ(window().remainingCount(), 0);
    EXPECT_EQ(env->failed(), 1);

    // A frame notification without image also closes a movie left open.
    window().recordAction();
    env->bench.chooser->answer(folder.path());
    env->deliver(*camera);
    EXPECT_TRUE(window().isRecorderOpen());
    env->deliver(*camera, nullptr);
    EXPECT_FALSE(window().isRecorderOpen());
    // The second recording takes the next free number, 002.
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(QStringLiteral("Moon_002.mp4"))));
}

TEST_F(QVCameraControllerTest, AMovieThatCannotBeWrittenEndsTheRecordingAndTheStatusLineKeepsWhy)
{
    QTemporaryDir folder;
    // Random samples, which the movie encoder cannot shrink much.
    std::mt19937 random(7);
    const auto noise = [&] {
        FITSImage::Plane samples(256 * 256);
        for (uint16_t &sample : samples)
            sample = static_cast<uint16_t>(random());
        return std::make_shared<FITSImage>(256, 256, std::move(samples));
    };
    const std::vector<std::shared_ptr<FITSImage>> noiseFrames{noise(), noise(), noise(), noise()};
    struct Case {
        const char *name;
        QString folder;
        bool fullDisk; // the movie opens, then the disk fills while frames are recorded
    };
    const std::vector<Case> cases{
        {"cannot be opened", QStringLiteral("/nonexistent/folder"), false},
        {"disk full while recording", folder.path(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Env e;
        auto camera = e.connect();
        e.window().recordAction();
        e.bench.chooser->answer(c.folder);
        {
            std::optional<testkit::ScopedFileSizeLimit> limit;
            if (c.fullDisk) {
                // Each file is limited to 64 KiB; the limit must be active, or the disk would
                // never fill. It is lifted at the closing brace, before the checks.
                limit.emplace(64 * 1024);
                ASSERT_TRUE(limit->active());
            }
            e.deliver(*camera, c.fullDisk ? noiseFrames[0] : testFrame());
            // The encoder writes on its own thread and drops frames while it is behind: frames go on
            // arriving, with a pause for it, until the window has seen the failure.
            QElapsedTimer waited;
            waited.start();
            // Frames are delivered for at most 60 seconds, until the window stops recording.
            for (size_t i = 1; c.fullDisk && e.window().liveViewRecording() && waited.elapsed() < 60'000; ++i) {
                e.deliver(*camera, noiseFrames[i % noiseFrames.size()]);
                testkit::runFor(5ms);
            }
        }
        EXPECT_FALSE(e.window().liveViewRecording());
        EXPECT_FALSE(e.window().isRecorderOpen());
        // After the failure the window aborts by itself and sends one abortExposure to the camera.
        EXPECT_TRUE(e.window().abort());
        EXPECT_EQ(camera->callsStartingWith(QStringLiteral("abortExposure")).size(), 1);
        const QString movie = c.folder + QStringLiteral("/IMG_001.mp4");
        EXPECT_EQ(QFileInfo::exists(movie), c.fullDisk) << "a movie that was opened stays, as far as it was written";
        const QString failure = QStringLiteral("Failed to record ") + movie;
        EXPECT_EQ(e.window().statusController()->lastMessage(), failure);
        EXPECT_EQ(e.failed(), 1);
        EXPECT_EQ(e.window().remainingCount(), 0);

        // The camera answers the abort with a frame without image: the reason stays on the status line.
        e.deliver(*camera, nullptr);
        // The failure stays on the status line and is counted only once, and record is enabled
        // again.
        EXPECT_EQ(e.window().statusController()->lastMessage(), failure);
        EXPECT_EQ(e.failed(), 1);
        EXPECT_TRUE(e.window().recordMenu()->isEnabled());
    }
}

TEST_F(QVCameraControllerTest, GuidingPausesForTheReadoutAndDithersBeforeALongEnoughWait)
{
    auto camera = env->connect();
    window().ditherMenu()->setEnabled(true); // the guider is connected
    // Each call stores its setting as 1.
    window().dither();
    window().suspendGuider();
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("dither")), 1);
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("suspendGuiding")), 1);
    window().countCombo()->setEditText(QStringLiteral("2"));
    window().timeLapseCombo()->setEditText(QStringLiteral("3"));
    window().captureAction();
    camera->remaining(0.0);
    // As soon as no exposure time remains, guiding is suspended for the readout.
    ASSERT_TRUE(runUntil([&] { return window().guidingSuspended(); }));
    env->deliver(*camera);
    // Trace of the order: suspend for the readout, resume once the frame has arrived, then dither
    // ahead of the wait.
    EXPECT_EQ(env->bench.log.calls().filter(QStringLiteral("guider.")),
              (QStringList{QStringLiteral("guider.suspend"), QStringLiteral("guider.resume"), QStringLiteral("guider.dither")}));
    EXPECT_EQ(window().progressIndicator()->maxValue(), 10.0);
    EXPECT_EQ(status(), QStringLiteral("Dithering"));
    // The brackets mark the number of the frame that the wait is leading up to.
    EXPECT_EQ(window().countText()->text(), QStringLiteral("[2]/2"));
    // A step taken before the wait's thread is asleep would be lost.
    ASSERT_TRUE(env->bench.clock->waitForSleepers(1));
    // 19 steps of 500 ms make 9.5 seconds, and no second exposure has started; the last 500 ms
    // reaches the 10 seconds of the progress indicator and starts it.
    for (int i = 0; i < 19; ++i)
        ASSERT_TRUE(env->bench.clock->step(500ms, 1));
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("startExposure")).size(), 1);
    env->bench.clock->advance(500ms);
    ASSERT_TRUE(runUntil([&] { return camera->callsStartingWith(QStringLiteral("startExposure")).size() == 2; }));
    EXPECT_EQ(window().progressIndicator()->doubleValue(), 0.0);

    // Without a connected guider the dither menu is disabled: the plain time lapse applies.
    window().ditherMenu()->setEnabled(false);
    window().timeLapseCombo()->setEditText(QStringLiteral("0"));
    env->deliver(*camera);
    // Still the single dither from before: with the dither menu disabled and no time lapse, the
    // last frame ends the batch.
    EXPECT_EQ(env->bench.log.callsOf(QStringLiteral("dither")).size(), 1);
    EXPECT_EQ(env->done(), 1);
}

TEST_F(QVCameraControllerTest, CaptureBatchStartsOnlyWhenACameraIsReadyAndTheWindowIdle)
{
    // Without a camera no batch starts and nothing is counted.
    EXPECT_FALSE(window().captureBatch());
    EXPECT_EQ(window().remainingCount(), 0);
    EXPECT_EQ(window().imageIndex(), 0);
    auto camera = env->connect();
    window().countCombo()->setEditText(QStringLiteral("4"));
    EXPECT_TRUE(window().captureBatch());
    EXPECT_EQ(window().remainingCount(), 4);
    EXPECT_EQ(window().imageIndex(), 1);
    // useDefaultFolder is on, so starting a batch asks for no folder.
    EXPECT_TRUE(env->bench.chooser->prompts.isEmpty());
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("startExposure")).size(), 1);
    EXPECT_FALSE(window().captureBatch()); // busy
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("startExposure")).size(), 1);

    // From an INDI connection's thread: one queued call, and the answer.
    window().abortAction();
    env->deliver(*camera, nullptr);
    std::future<bool> started;
    // The call is queued to the main thread, so the future only becomes ready while the test runs
    // the event loop.
    std::thread([&] { started = window().performOnMainThread([](QVCameraController &w) { return w.captureBatch(); }); }).join();
    ASSERT_TRUE(runUntil([&] { return started.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(started.get());
    EXPECT_EQ(window().remainingCount(), 4);
}

TEST_F(QVCameraControllerTest, TheWindowNeverStaysBusyWithoutItsCamera)
{
    // A count below 0 counts as 0: one frame shown, nothing saved, the batch ends.
    auto camera = env->connect();
    // The count of -3 leaves nothing remaining right after the start; the one frame is shown,
    // nothing is saved, and the batch is done once.
    window().countCombo()->setEditText(QStringLiteral("-3"));
    window().captureAction();
    EXPECT_EQ(window().remainingCount(), 0);
    env->deliver(*camera);
    EXPECT_TRUE(env->batchList.saved.isEmpty());
    EXPECT_EQ(env->done(), 1);

    // A device error during a batch ends it as failed; a late frame is not saved.
    window().countCombo()->setEditText(QStringLiteral("3"));
    window().captureAction();
    // A report not marked as an error only sets the status line; all three frames still remain.
    camera->report([](QKCameraDelegate &d, FakeCamera &c) { d.deviceNotification(&c, false, QStringLiteral("Low light")); });
    ASSERT_TRUE(runUntil([&] { return status() == QStringLiteral("Low light"); }));
    EXPECT_EQ(window().remainingCount(), 3);
    // A report marked as an error ends the batch as failed, sets abort and shows the status image
    // NSStatusNone.
    camera->report([](QKCameraDelegate &d, FakeCamera &c) { d.deviceNotification(&c, true, QStringLiteral("Card full")); });
    ASSERT_TRUE(runUntil([&] { return window().remainingCount() == 0; }));
    EXPECT_TRUE(window().abort());
    EXPECT_EQ(env->failed(), 1);
    EXPECT_EQ(namedImage(window().statusImage()), QStringLiteral("NSStatusNone"));
    // A frame arriving after that is not saved, and the camera stays connected.
    env->deliver(*camera);
    EXPECT_TRUE(env->batchList.saved.isEmpty());
    EXPECT_TRUE(window().cameraConnected());

    // The camera reports itself disconnected during a batch: the batch ends at once.
    env->bench.log.clear();
    window().captureAction();
    // The camera's own disconnection clears the device and ends the batch as failed, with the
    // camera popup enabled again.
    camera->report([](QKCameraDelegate &d, FakeCamera &c) { d.cameraNotificationConnected(&c, false); });
    ASSERT_TRUE(runUntil([&] { return !window().cameraConnected(); }));
    EXPECT_EQ(window().remainingCount(), 0);
    EXPECT_EQ(window().device(), nullptr);
    EXPECT_EQ(env->failed(), 1);
    EXPECT_TRUE(window().cameraPopup()->isEnabled());

    // A preview without a connected camera ends at once as failed.
    env->bench.log.clear();
    // With no connected camera a preview fails at once.
    window().previewAction();
    EXPECT_EQ(window().remainingCount(), 0);
    EXPECT_EQ(env->failed(), 1);
}

TEST_F(QVCameraControllerTest, RemovingTheSelectedCameraDisconnectsItAndEndsItsBatch)
{
    auto camera = env->connect();
    window().countCombo()->setEditText(QStringLiteral("2"));
    window().captureAction();
    // The selected camera disappears while a batch of 2 is running.
    env->driver->remove(camera);
    ASSERT_TRUE(waitForCameras(window(), 0));
    EXPECT_EQ(window().device(), nullptr);
    EXPECT_EQ(window().cameraPopup()->currentIndex(), 0);
    EXPECT_EQ(camera->calls().filter(QStringLiteral("disconnect")).size(), 1);
    ASSERT_TRUE(runUntil([&] { return window().remainingCount() == 0 && env->failed() == 1; }));
    // Running the loop a while longer shows that no second failure follows the first.
    testkit::runFor(20ms);
    EXPECT_EQ(env->failed(), 1);
    EXPECT_FALSE(window().cameraConnected());
    // The ISO popup is emptied along with the camera.
    EXPECT_EQ(window().isoPopup()->count(), 0);
}

TEST_F(QVCameraControllerTest, FolderSheetHidesTheSequencerPanelWhileItIsUp)
{
    defaults().setBool(false, QStringLiteral("useDefaultFolder"));
    auto camera = env->connect();
    // The sequencer's panel is open when the folder prompt comes up.
    env->bench.sequencer.showPanel();
    env->bench.log.clear();
    window().captureAction();
    ASSERT_EQ(env->bench.chooser->prompts.size(), 1);
    EXPECT_TRUE(env->bench.chooser->prompts.first().startsWith(QStringLiteral("Select directory ")));
    EXPECT_FALSE(env->bench.sequencer.panel()->isVisible());
    // No folder is chosen: the panel is shown again, the batch fails and no exposure starts.
    env->bench.chooser->answer(std::nullopt);
    EXPECT_EQ(env->bench.log.calls().filter(QStringLiteral("sequencer.")).mid(0, 2),
              (QStringList{QStringLiteral("sequencer.hide"), QStringLiteral("sequencer.showPanel")}));
    EXPECT_EQ(env->failed(), 1);
    EXPECT_TRUE(camera->callsStartingWith(QStringLiteral("startExposure")).isEmpty());

    // A sequence's later row asks for no folder.
    window().setSelectFolder(false);
    window().captureAction();
    EXPECT_EQ(env->bench.chooser->prompts.size(), 1);
    EXPECT_EQ(camera->callsStartingWith(QStringLiteral("startExposure")).size(), 1);
}
