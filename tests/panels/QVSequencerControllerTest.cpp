/*
 * Tests the sequencer panel controller against a recording camera window. The Sequencer fixture
 * wires the controller to that window, initializes it and shows its panel. Each test then sets up
 * rows, presses execute() and spins the event loop until running() turns false. Checks read back
 * the camera window's recorded calls, the emitted status lines, the row and overall status images,
 * the enabled state of the widgets and the keys written to the scoped defaults. Batches end only
 * when a test calls batchDone() or batchFailed(), usually posted to the main queue from the
 * window's capture or abort hooks.
 */
#include "panels/QVSequencerController.h"

#include "DriverAPI/CameraAPI.h"
#include "EventLoop.h"
#include "QtPrinters.h"
#include "RecordingCameraWindow.h"
#include "Settings.h"
#include "app/FloatingPanels.h"
#include "support/Defaults.h"
#include "support/Dispatch.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The strings statusImageName gives for each status image. rowImages(), overall() and the
// collected statuses are compared against these texts.
const QString none = QStringLiteral("NSStatusNone");
const QString partly = QStringLiteral("NSStatusPartiallyAvailable");
const QString available = QStringLiteral("NSStatusAvailable");
const QString unavailable = QStringLiteral("NSStatusUnavailable");

/// A camera offering ISO and shutter titles; no aperture.
class TitleCamera : public QKCamera {
public:
    explicit TitleCamera(QString name) : name_(std::move(name)) {}
    QString name() const override { return name_; }
    QKResolution resolution() const override { return {}; }
    QKPizelSize pixelSize() const override { return {}; }
    void startExposure(double, bool, bool) override {}
    void abortExposure() override {}
    // Three ISO titles, so a filled ISO popup is expected to hold three items.
    QStringList supportedISO() const override { return {QStringLiteral("100"), QStringLiteral("200"), QStringLiteral("400")}; }
    QStringList supportedShutter() const override
    {
        // "1/100" is offered here but not by the camera window in the first test, which is how a
        // row picks a shutter speed the window cannot load. With no aperture list overridden,
        // tests expect the aperture popups to stay empty.
        return {QStringLiteral("1/100"), QStringLiteral("1/10"), QStringLiteral("Bulb")};
    }

private:
    QString name_;
};

class Sequencer : public ::testing::Test {
protected:
    Sequencer()
    {
        // The controller is attached to the window, given a 5 ms poll period and initialized
        // before its panel is shown. The short period keeps the runUntil waits brief.
        sequencer.setCameraController(&cameraWindow);
        sequencer.setPollPeriod(5ms);
        sequencer.initialize();
        sequencer.showPanel();
        // By default every batch ends well, a moment after it was pressed.
        cameraWindow.onCapture = [this] { runOnMainQueue([this] { sequencer.batchDone(); }); };
        // Each emission is recorded as "image text", the same shape overall() builds, so expected
        // lists can be written as a status constant plus the text.
        QObject::connect(&sequencer, &QVSequencerController::statusChanged,
                         [this](const QString &image, const QString &text) { statuses << image + QLatin1Char(' ') + text; });
    }
    ~Sequencer() override
    {
        // A test may leave a sequence running, as RowRule does. A press while running aborts it,
        // and the wait keeps the sequence from outliving the controller and window destroyed just
        // after.
        if (sequencer.running()) {
            sequencer.execute();
            EXPECT_TRUE(finished());
        }
    }

    // Checks the row and sets its four texts; an argument left out sets that field to an empty
    // string.
    void useRow(int row, const QString &duration = {}, const QString &timeLapse = {}, const QString &count = {},
                const QString &name = {})
    {
        sequencer.useCheckbox(row)->setChecked(true);
        sequencer.durationCombo(row)->setCurrentText(duration);
        sequencer.timeLapseCombo(row)->setCurrentText(timeLapse);
        sequencer.countCombo(row)->setCurrentText(count);
        sequencer.nameText(row)->setText(name);
    }
    // Waits for the sequence to stop and returns runUntil's result. Callers ASSERT on it so a
    // stuck sequence fails the test.
    [[nodiscard]] bool finished() { return testkit::runUntil([this] { return !sequencer.running(); }); }
    [[nodiscard]] QStringList rowImages() const
    {
        QStringList images;
        // Rows are numbered from 1 through rowCount. Tests expect nine entries here.
        for (int row = 1; row <= QVSequencerController::rowCount; ++row)
            images << QVSequencerController::statusImageName(sequencer.statusImage(row));
        return images;
    }
    [[nodiscard]] QString overall() const
    {
        return QVSequencerController::statusImageName(sequencer.statusImage()) + QLatin1Char(' ') + sequencer.statusText()->text();
    }

    // Declared before the window and controller, so it is built before them and destroyed after
    // them; initialize() and save() therefore work inside the scoped settings.
    testkit::ScopedSettings settings;
    RecordingCameraWindow cameraWindow;
    QVSequencerController sequencer;
    QStringList statuses;
};

TEST_F(Sequencer, LoadsEachRowIntoTheCameraWindowThroughItsActions)
{
    cameraWindow.iso.addItems({QStringLiteral("100"), QStringLiteral("400")});
    cameraWindow.shutter.addItems({QStringLiteral("1/10"), QStringLiteral("Bulb")});
    cameraWindow.aperture.addItem(QStringLiteral("f/2.8"));
    cameraWindow.name.setText(QStringLiteral("own"));
    // The three flags enable ISO, shutter and aperture in that order, as RowRule and the mode
    // tests rely on. Row 1 can pick ISO 400 and Bulb only after this has filled its popups.
    sequencer.modeChanged(std::make_shared<TitleCamera>(QStringLiteral("Cam")), QStringLiteral("Manual"), true, true, true);
    sequencer.isoPopup(1)->setCurrentText(QStringLiteral("400"));
    sequencer.shutterPopup(1)->setCurrentText(QStringLiteral("Bulb"));
    useRow(1, QStringLiteral("5 s"), QStringLiteral("2.5"), QStringLiteral("3 frames"), QStringLiteral("M31"));
    // Row 2 selects a shutter speed the camera window does not offer, and has no texts.
    sequencer.shutterPopup(2)->setCurrentText(QStringLiteral("1/100"));
    useRow(2);
    sequencer.execute();
    ASSERT_TRUE(finished());

    // Row 1 loads ISO, shutter, duration 5 (from "5 s"), time lapse 2.5 and count 3 (from "3
    // frames"). The folder prompt is on before its capture. Row 2 has empty texts and an
    // unloadable shutter, so it adds no load calls, and its capture still shows "M31". The prompt
    // is switched back on and the controls refreshed at the end.
    EXPECT_EQ(cameraWindow.calls(),
              (QStringList{QStringLiteral("iso 400"), QStringLiteral("shutter Bulb"), QStringLiteral("duration 5"),
                           QStringLiteral("timeLapse 2.5"), QStringLiteral("count 3"), QStringLiteral("selectFolder 1"),
                           QStringLiteral("capture M31"), QStringLiteral("selectFolder 0"), QStringLiteral("capture M31"),
                           QStringLiteral("selectFolder 1"), QStringLiteral("updateControls")}));
    // 1/100 never reached the window, so it keeps row 1's Bulb.
    EXPECT_EQ(cameraWindow.shutter.currentText(), QStringLiteral("Bulb"));
    EXPECT_EQ(cameraWindow.aperture.currentText(), QStringLiteral("f/2.8")) << "the camera offers no aperture: nothing copied";
}

TEST_F(Sequencer, RunsTheUsedRowsInOrderForEveryPassAndAsksForTheFolderOnce)
{
    useRow(2, {}, {}, {}, QStringLiteral("two"));
    useRow(5, {}, {}, {}, QStringLiteral("five"));
    sequencer.repeatCombo()->setCurrentText(QStringLiteral("2"));
    sequencer.execute();
    // Both checks run before the event loop spins, so the running state and the Abort title are
    // set within the press itself.
    EXPECT_TRUE(sequencer.running()) << "running from the press on";
    EXPECT_EQ(sequencer.executeButton()->text(), QStringLiteral("Abort"));
    ASSERT_TRUE(finished());

    // With rows 2 and 5 and two passes, the order is two, five, two, five. Only the first capture
    // has the folder prompt on; each later capture turns it off first, and it is turned back on
    // once the sequence ends.
    EXPECT_EQ(cameraWindow.callsOf(QStringLiteral("capture|selectFolder")),
              (QStringList{QStringLiteral("selectFolder 1"), QStringLiteral("capture two"), QStringLiteral("selectFolder 0"),
                           QStringLiteral("capture five"), QStringLiteral("selectFolder 0"), QStringLiteral("capture two"),
                           QStringLiteral("selectFolder 0"), QStringLiteral("capture five"), QStringLiteral("selectFolder 1")}));
    // The first line has no counter. Each row then shows "[pass/row] Waiting..." followed by
    // "Waiting for imager...", e.g. "[2/5]" is pass 2 at row 5, and the run ends with an available
    // "Ready".
    EXPECT_EQ(statuses, (QStringList{partly + QStringLiteral(" Waiting..."), partly + QStringLiteral(" [1/2] Waiting..."),
                                     partly + QStringLiteral(" [1/2] Waiting for imager..."), partly + QStringLiteral(" [1/5] Waiting..."),
                                     partly + QStringLiteral(" [1/5] Waiting for imager..."), partly + QStringLiteral(" [2/2] Waiting..."),
                                     partly + QStringLiteral(" [2/2] Waiting for imager..."), partly + QStringLiteral(" [2/5] Waiting..."),
                                     partly + QStringLiteral(" [2/5] Waiting for imager..."), available + QStringLiteral(" Ready")}));
    EXPECT_EQ(rowImages(), (QStringList{none, available, none, none, available, none, none, none, none}));
    EXPECT_EQ(sequencer.executeButton()->text(), QStringLiteral("Execute"));
    EXPECT_TRUE(cameraWindow.selectFolder());
}

TEST_F(Sequencer, AFailedBatchEndsTheSequenceAtItsRow)
{
    for (int row = 1; row <= 3; ++row)
        useRow(row);
    sequencer.repeatCombo()->setCurrentText(QStringLiteral("3"));
    int presses = 0;
    cameraWindow.onCapture = [&] {
        // Three rows per pass, so presses 1 to 3 are pass 1 and press 6 is pass 2, row 3.
        const bool fail = ++presses == 6; // pass 2, row 3
        // The outcome is copied into the posted call, so it reflects this press even if presses
        // changes before the call runs.
        runOnMainQueue([&, fail] { fail ? sequencer.batchFailed() : sequencer.batchDone(); });
    };
    sequencer.execute();
    ASSERT_TRUE(finished());
    EXPECT_EQ(presses, 6) << "no later row or pass runs";
    // Rows 1 and 2 keep their success from pass 2, and only the failing row is marked. The number
    // in "Sequence 2 failed" is the pass, not the row.
    EXPECT_EQ(rowImages().mid(0, 3), (QStringList{available, available, unavailable}));
    EXPECT_EQ(overall(), unavailable + QStringLiteral(" Sequence 2 failed"));
    EXPECT_EQ(sequencer.executeButton()->text(), QStringLiteral("Execute"));
    EXPECT_TRUE(cameraWindow.selectFolder());
}

TEST_F(Sequencer, WithNoRowUsedPressesNothingAndEndsReadyWhateverCameBefore)
{
    useRow(1);
    cameraWindow.onCapture = [this] { runOnMainQueue([this] { sequencer.batchFailed(); }); };
    sequencer.execute();
    ASSERT_TRUE(finished());
    ASSERT_EQ(overall(), unavailable + QStringLiteral(" Sequence 1 failed"));

    // With no sequence running, a stray completion is dropped and sets no done state.
    sequencer.batchDone(); // outside a sequence: ignored
    EXPECT_FALSE(sequencer.done());
    sequencer.useCheckbox(1)->setChecked(false);
    cameraWindow.clear();
    sequencer.execute();
    ASSERT_TRUE(finished());
    // With no row used, the run still turns the folder prompt on and refreshes the controls, but
    // presses nothing.
    EXPECT_EQ(cameraWindow.calls(), (QStringList{QStringLiteral("selectFolder 1"), QStringLiteral("updateControls")}));
    EXPECT_EQ(overall(), available + QStringLiteral(" Ready"));
    // The earlier failure marks are cleared at the start of the new run.
    EXPECT_EQ(rowImages(), QStringList(9, none));
    EXPECT_EQ(sequencer.executeButton()->text(), QStringLiteral("Execute"));
}

TEST_F(Sequencer, RepeatCountsBelowOneOrNotANumberRunTheRowsOnce)
{
    const std::vector<std::pair<QString, int>> cases = {
        {QStringLiteral("0"), 1}, {QStringLiteral("-2"), 1}, {QStringLiteral("many"), 1}, {QString(), 1}, {QStringLiteral("2 times"), 2}};
    useRow(4);
    for (const auto &[text, passes] : cases) {
        // Clearing per case makes the capture count belong to this run only.
        cameraWindow.clear();
        sequencer.repeatCombo()->setCurrentText(text);
        sequencer.execute();
        ASSERT_TRUE(finished());
        EXPECT_EQ(cameraWindow.callsOf(QStringLiteral("capture")).size(), passes) << text.toStdString();
    }
}

TEST_F(Sequencer, AnAbortDuringABatchEndsTheSequenceAtThatRow)
{
    useRow(1);
    useRow(2);
    bool batchRunning = false;
    // The batch never finishes by itself; only the abort hook below ends it.
    cameraWindow.onCapture = [&] { batchRunning = true; }; // the batch runs until aborted
    cameraWindow.onAbort = [&] {
        // exchange clears the flag, so a repeated abort posts no second failure.
        if (std::exchange(batchRunning, false))
            runOnMainQueue([this] { sequencer.batchFailed(); });
    };
    sequencer.execute();
    ASSERT_TRUE(testkit::runUntil([&] { return batchRunning; }));
    sequencer.execute();
    // This is counted before the loop spins, so the abort reaches the window within the second
    // press.
    EXPECT_EQ(cameraWindow.callsOf(QStringLiteral("abort")).size(), 1) << "the camera window is told at once";
    ASSERT_TRUE(finished());
    EXPECT_EQ(cameraWindow.callsOf(QStringLiteral("capture")).size(), 1);
    // The aborted row is marked as failed, and row 2 never starts, so it keeps no status.
    EXPECT_EQ(rowImages().mid(0, 2), (QStringList{unavailable, none}));
    EXPECT_EQ(overall(), unavailable + QStringLiteral(" Sequence 1 failed"));
}

TEST_F(Sequencer, AnAbortAsARowEndsIsNotLost)
{
    useRow(1);
    useRow(2);
    useRow(3);
    // The first batch ends and the abort follows at once: the thread sees it with row 1's outcome, at
    // row 2's start or after row 2's load; whichever, no further batch starts.
    cameraWindow.onCapture = [this] {
        // Completion and abort land in the same main-queue turn, so the abort arrives right on the
        // heels of row 1's outcome.
        runOnMainQueue([this] {
            sequencer.batchDone();
            sequencer.execute();
        });
    };
    sequencer.execute();
    ASSERT_TRUE(finished());
    EXPECT_EQ(cameraWindow.callsOf(QStringLiteral("capture")).size(), 1) << "no later row runs";
    // Depending on when the abort is seen, either row 1 or row 2 carries the failure, but exactly
    // one does, and row 3 is untouched.
    EXPECT_EQ(rowImages().mid(0, 2).count(unavailable), 1);
    EXPECT_EQ(rowImages().at(2), none);
    EXPECT_EQ(overall(), unavailable + QStringLiteral(" Sequence 1 failed"));
}

TEST_F(Sequencer, ASecondPressBeforeTheFirstRowRunsAbortsAndPressesNothing)
{
    useRow(1);
    sequencer.execute();
    // The second press comes before the loop has run, so the sequence is aborted before row 1 is
    // pressed. Row 1 is still marked as failed.
    sequencer.execute();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(cameraWindow.callsOf(QStringLiteral("capture")).isEmpty());
    EXPECT_EQ(rowImages().first(), unavailable);
    EXPECT_EQ(overall(), unavailable + QStringLiteral(" Sequence 1 failed"));
    // The next press starts afresh.
    sequencer.execute();
    ASSERT_TRUE(finished());
    EXPECT_EQ(cameraWindow.callsOf(QStringLiteral("capture")).size(), 1);
    EXPECT_EQ(overall(), available + QStringLiteral(" Ready"));
}

TEST_F(Sequencer, StoredRowsComeBackAndASaveBeforeAnyModeKeepsTheSettingChoices)
{
    Defaults &store = defaults();
    // Row keys end in the row number; the "isoN.[camera].[mode]" form holds a choice for one
    // camera and mode. The "1" and "0" values stand for a checked and an unchecked use box.
    const std::vector<std::pair<QString, QString>> stored = {
        {QStringLiteral("sequencer3"), QStringLiteral("1")},          {QStringLiteral("sequencerDuration3"), QStringLiteral("30")},
        {QStringLiteral("sequencerTimeLapse3"), QStringLiteral("5")}, {QStringLiteral("sequencerCount3"), QStringLiteral("12")},
        {QStringLiteral("sequencerName3"), QStringLiteral("M42")},    {QStringLiteral("iso3"), QStringLiteral("800")},
        {QStringLiteral("shutter3"), QStringLiteral("Bulb")},          {QStringLiteral("aperture3"), QStringLiteral("f/4")},
        {QStringLiteral("iso3.[Cam].[Manual]"), QStringLiteral("1600")}};
    for (const auto &[key, value] : stored)
        store.setObject(value, key);
    store.setInteger(4, QStringLiteral("repeatCount"));
    // The fixture already initialized against empty settings; initializing again reads the stored
    // rows.
    sequencer.initialize();
    EXPECT_TRUE(sequencer.useCheckbox(3)->isChecked());
    EXPECT_FALSE(sequencer.useCheckbox(2)->isChecked());
    EXPECT_EQ(sequencer.durationCombo(3)->currentText(), QStringLiteral("30"));
    EXPECT_EQ(sequencer.countCombo(3)->currentText(), QStringLiteral("12"));
    EXPECT_EQ(sequencer.nameText(3)->text(), QStringLiteral("M42"));
    EXPECT_EQ(sequencer.repeatCombo()->currentText(), QStringLiteral("4"));

    // No modeChanged has filled the popups yet, so saving must leave the stored ISO, shutter and
    // aperture keys as they were. It writes "0" for the unused row 2 and leaves iso2 absent.
    sequencer.save();
    for (const auto &[key, value] : stored)
        EXPECT_EQ(store.stringForKey(key), value) << key.toStdString();
    EXPECT_EQ(store.stringForKey(QStringLiteral("sequencer2")), QStringLiteral("0"));
    EXPECT_FALSE(store.hasKey(QStringLiteral("iso2")));
    EXPECT_EQ(store.integerForKey(QStringLiteral("repeatCount")), 4);
}

TEST_F(Sequencer, ModeChangesBringBackEachModesChoices)
{
    Defaults &store = defaults();
    // Titles holding "/" and "." stay inside one key.
    const auto camera = std::make_shared<TitleCamera>(QStringLiteral("EOS/R.6"));
    const QString manual = QStringLiteral("M/x.1");
    const QString av = QStringLiteral("Av");
    store.setObject(QStringLiteral("200"), QStringLiteral("iso1"));
    store.setObject(QStringLiteral("400"), QStringLiteral("iso1.[EOS/R.6].[M/x.1]"));
    store.setObject(QStringLiteral("1/10"), QStringLiteral("shutter1"));
    store.setObject(QStringLiteral("f/8"), QStringLiteral("aperture1"));

    sequencer.modeChanged(camera, manual, true, true, true);
    EXPECT_EQ(sequencer.isoPopup(1)->currentText(), QStringLiteral("400")) << "the mode's own title wins";
    // There is no key for this mode's shutter, so the plain "shutter1" value is used.
    EXPECT_EQ(sequencer.shutterPopup(1)->currentText(), QStringLiteral("1/10")) << "the plain title stands in";
    EXPECT_EQ(sequencer.isoPopup(2)->count(), 3);
    EXPECT_EQ(sequencer.isoPopup(2)->currentIndex(), -1) << "nothing stored, nothing selected";
    EXPECT_EQ(sequencer.aperturePopup(1)->count(), 0) << "the camera offers no aperture";

    sequencer.isoPopup(1)->setCurrentText(QStringLiteral("100"));
    sequencer.save();
    // A save writes the selection under both the mode key and the plain key.
    EXPECT_EQ(store.stringForKey(QStringLiteral("iso1.[EOS/R.6].[M/x.1]")), QStringLiteral("100"));
    EXPECT_EQ(store.stringForKey(QStringLiteral("iso1")), QStringLiteral("100"));
    EXPECT_FALSE(store.hasKey(QStringLiteral("iso2"))) << "no selection removes the key";
    EXPECT_EQ(store.stringForKey(QStringLiteral("aperture1")), QStringLiteral("f/8")) << "an empty setting keeps its keys";

    // Switching to Av with only ISO enabled. Av has no ISO key of its own, so row 1 falls back to
    // the plain "iso1", which now holds the "100" just saved.
    sequencer.modeChanged(camera, av, true, false, false);
    EXPECT_EQ(sequencer.shutterPopup(1)->count(), 0) << "a setting not enabled stays empty";
    EXPECT_EQ(sequencer.isoPopup(1)->currentText(), QStringLiteral("100"));
    sequencer.isoPopup(1)->setCurrentText(QStringLiteral("200"));
    sequencer.save();
    // Shutter is not enabled here, so its popup is empty and its stored keys survive the save.
    EXPECT_EQ(store.stringForKey(QStringLiteral("shutter1")), QStringLiteral("1/10")) << "fixed in this mode: kept";

    sequencer.modeChanged(camera, manual, true, true, true);
    // Each mode gets back its own saved ISO: 100 for the manual mode and 200 for Av.
    EXPECT_EQ(sequencer.isoPopup(1)->currentText(), QStringLiteral("100"));
    sequencer.modeChanged(camera, av, true, false, false);
    EXPECT_EQ(sequencer.isoPopup(1)->currentText(), QStringLiteral("200"));
}

struct RuleCase {
    bool running, used, bulbMode, shutterEnabled, rowBulb;
    bool duration; // enabled state of the duration box
};

TEST_F(Sequencer, RowRule)
{
    // The table encodes this rule for the duration box: enabled only when not running, the row is
    // used, and either the mode title is Bulb or shutter is enabled and the row's shutter is Bulb.
    // Case three shows a Bulb row is ignored when shutter is not enabled.
    const std::vector<RuleCase> cases = {
        {false, true, false, true, false, false}, {false, true, false, true, true, true},
        {false, true, false, false, true, false}, {false, true, true, false, false, true},
        {false, true, true, true, false, true},   {false, false, true, true, true, false},
        {true, true, true, true, true, false},    {true, true, false, true, false, false},
        {true, false, false, false, false, false}};
    const auto camera = std::make_shared<TitleCamera>(QStringLiteral("Cam"));
    bool batchRunning = false;
    cameraWindow.onCapture = [&] { batchRunning = true; };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "running " << c.running << " used " << c.used << " bulb mode " << c.bulbMode
                                          << " shutter enabled " << c.shutterEnabled << " row bulb " << c.rowBulb);
        // Running cases come last. Once started on row 9, the sequence stays running because
        // batches never end, so later cases reuse it and the fixture's destructor aborts it.
        if (c.running && !sequencer.running()) {
            useRow(9);
            sequencer.execute();
            ASSERT_TRUE(testkit::runUntil([&] { return batchRunning; }));
        }
        sequencer.modeChanged(camera, c.bulbMode ? QStringLiteral("Bulb") : QStringLiteral("Manual"), true, c.shutterEnabled, false);
        if (c.rowBulb) {
            // With shutter disabled, modeChanged leaves the popup empty, so Bulb is added directly
            // to set the row's choice.
            sequencer.shutterPopup(1)->addItem(QStringLiteral("Bulb"));
            sequencer.shutterPopup(1)->setCurrentText(QStringLiteral("Bulb"));
        }
        sequencer.useCheckbox(1)->setChecked(c.used);
        sequencer.updateControls();
        const bool rowOpen = !c.running && c.used;
        EXPECT_EQ(sequencer.useCheckbox(1)->isEnabled(), !c.running);
        EXPECT_EQ(sequencer.isoPopup(1)->isEnabled(), rowOpen);
        EXPECT_EQ(sequencer.shutterPopup(1)->isEnabled(), rowOpen && c.shutterEnabled);
        // Each case passes false for aperture, so that popup is never enabled.
        EXPECT_FALSE(sequencer.aperturePopup(1)->isEnabled());
        EXPECT_EQ(sequencer.durationCombo(1)->isEnabled(), c.duration);
        EXPECT_EQ(sequencer.timeLapseCombo(1)->isEnabled(), rowOpen);
        EXPECT_EQ(sequencer.countCombo(1)->isEnabled(), rowOpen);
        EXPECT_EQ(sequencer.nameText(1)->isEnabled(), rowOpen);
    }
}

TEST_F(Sequencer, AHiddenPanelIgnoresUpdatesUntilShown)
{
    sequencer.hide();
    ASSERT_FALSE(sequencer.panel()->isVisible());
    sequencer.useCheckbox(1)->setChecked(true);
    // Hidden, the panel skips this refresh: the checked row's name field stays disabled until
    // showPanel() applies the update.
    sequencer.updateControls();
    EXPECT_FALSE(sequencer.nameText(1)->isEnabled());
    sequencer.showPanel();
    EXPECT_TRUE(sequencer.nameText(1)->isEnabled());
    // The stored "0" shows hide() saved the rows before the checkbox was changed.
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("sequencer1")), QStringLiteral("0")) << "hide stored the rows first";
}

TEST_F(Sequencer, ASequenceThatEndsWhileThePanelIsInTheBackgroundLeavesItsRowsOpen)
{
    useRow(1);
    bool batchRunning = false;
    cameraWindow.onCapture = [&] { batchRunning = true; };
    sequencer.execute();
    ASSERT_TRUE(testkit::runUntil([&] { return batchRunning; }));
    ASSERT_FALSE(sequencer.useCheckbox(1)->isEnabled());

    // The program goes to the background, which hides the panel, and the batch ends meanwhile.
    FloatingPanelWatcher watcher;
    // Going inactive hides the panel through the watcher, so the sequence ends while the panel is
    // out of view.
    watcher.applicationStateChanged(Qt::ApplicationInactive);
    ASSERT_FALSE(sequencer.panel()->isVisible());
    sequencer.batchDone();
    ASSERT_TRUE(finished());
    watcher.applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(sequencer.panel()->isVisible());
    // Showing the panel again must bring the row controls back to their idle, enabled state.
    EXPECT_TRUE(sequencer.useCheckbox(1)->isEnabled());
    EXPECT_TRUE(sequencer.nameText(1)->isEnabled());
    EXPECT_EQ(overall(), available + QStringLiteral(" Ready"));
}

} // namespace
