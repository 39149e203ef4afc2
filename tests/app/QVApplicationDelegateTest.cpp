/*
 * Exercises the application delegate that wires the main window's menus, the preferences sheet,
 * the What's New panel and the status line to seven controllers. Shell builds these parts with
 * recording controllers that share one call log, so the tests can check the order of
 * loadPreferences, initialize, savePreferences and shutdown across the controllers. The launch,
 * interlock and preferences tests run once per edition against a scoped settings store. The
 * shut-down tests run in a child process, because quitting ends the event loop; there they also
 * send themselves termination signals and check the program ends once and cleanly.
 */
#include "app/QKStatusController.h"
#include "app/QKWhatsNew.h"
#include "app/QVApplicationDelegate.h"
#include "app/QVPreferencesSheet.h"
#include "app/TerminationSignals.h"

#include "AppFakes.h"
#include "CameraWindowFixture.h"
#include "ChildProcess.h"
#include "EventLoop.h"
#include "QtPrinters.h"
#include "Settings.h"
#include "support/Defaults.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenuBar>
#include <QPdfView>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace {

const QString version = QStringLiteral(QUELTVOR_VERSION);
const QStringList controllerOrder = {QStringLiteral("camera"),    QStringLiteral("focuser"), QStringLiteral("solver"),
                                     QStringLiteral("sequencer"), QStringLiteral("batch"),   QStringLiteral("image"),
                                     QStringLiteral("indi")};

// The expected call log for one operation across all controllers, in the order the delegate must
// call them, from "camera.initialize" first to "indi.initialize" last.
QStringList inOrder(const QString &operation)
{
    QStringList calls;
    for (const QString &controller : controllerOrder)
        calls << controller + u'.' + operation;
    return calls;
}

// The bool picks the second edition's name and brand key and turns on both its module types and
// its disabled focusing.
Edition testEdition(bool nikon)
{
    Edition edition;
    edition.applicationName = nikon ? QStringLiteral("Queltvor_for_Nikon") : QStringLiteral("Queltvor_for_Canon");
    edition.title = edition.applicationName;
    edition.brandKey = nikon ? QStringLiteral("useNikon") : QStringLiteral("useCanon");
    edition.hasModuleTypes = nikon;
    edition.focusingDisabled = nikon;
    return edition;
}

// Everything the delegate links to, made as the composition root makes it, with recording controllers.
class Shell {
public:
    // Members are built in declaration order, so the document's folder and the What's New panel
    // exist before this body runs. The body parents the sheet to the window, writes the test PDF
    // before the delegate is made, and installs the menus before the window is shown. A camera
    // window, when one is given, replaces the recording camera controller.
    explicit Shell(bool nikon, CameraWindowService *cameraWindow = nullptr)
    {
        sheet = new QVPreferencesSheet(&window);
        window.setMenuBar(new QMenuBar);
        if (!testkit::writeTestPdf(documentPath(), QStringLiteral("What's New")))
            ADD_FAILURE() << "no test document";
        ApplicationControllers controllers{cameraWindow ? cameraWindow : &camera, &focuser, &solver, &sequencer, &batch, &image, &indi};
        delegate = std::make_unique<QVApplicationDelegate>(testEdition(nikon), &window, sheet, controllers, &status, &whatsNew);
        delegate->installMenus(window.menuBar());
        window.show();
    }
    QString documentPath() const { return folder.filePath(QStringLiteral("WhatsNew.pdf")); }
    Ui::PreferencesSheet &ui() { return sheet->ui; }
    // Looks through each top-level menu's actions for an exact text match, ellipsis included, and
    // answers the first one found, or null if there is none.
    QAction *action(const QString &text)
    {
        for (QAction *menu : window.menuBar()->actions())
            for (QAction *action : menu->menu()->actions())
                if (action->text() == text)
                    return action;
        return nullptr;
    }

    QTemporaryDir folder;
    testkit::CallLog log;
    testkit::RecordingController camera{QStringLiteral("camera"), log}, focuser{QStringLiteral("focuser"), log},
        solver{QStringLiteral("solver"), log}, sequencer{QStringLiteral("sequencer"), log}, batch{QStringLiteral("batch"), log},
        image{QStringLiteral("image"), log}, indi{QStringLiteral("indi"), log};
    QMainWindow window;
    QVPreferencesSheet *sheet = nullptr;
    QDialog whatsNewPanel;
    QPdfView *whatsNewView = new QPdfView(&whatsNewPanel);
    QKWhatsNew whatsNew{&whatsNewPanel, whatsNewView, documentPath()};
    QLabel statusText;
    QKStatusController status{&statusText};
    // Declared last, so it is destroyed first, before the controllers, window and panels it was
    // given.
    std::unique_ptr<QVApplicationDelegate> delegate;
};

// A check box reacts only to clicks on its box and label, at its left end.
void click(QCheckBox *box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

// What the sheet shows, one "name=value" per control, in the order of the settings table.
QStringList sheetState(Ui::PreferencesSheet &ui, bool nikon)
{
    // Formats a box as name=on or name=off, adding " disabled" when the box is locked, so one
    // string holds both states.
    const auto box = [](const char *name, QCheckBox *check) {
        return QStringLiteral("%1=%2%3").arg(QLatin1String(name),
                                             check->isChecked() ? QStringLiteral("on") : QStringLiteral("off"),
                                             check->isEnabled() ? QString() : QStringLiteral(" disabled"));
    };
    const auto field = [](const char *name, QLineEdit *edit) {
        return QStringLiteral("%1=%2").arg(QLatin1String(name), edit->text());
    };
    QStringList state{box("encodeDuration", ui.encodeDuration),
                      box("encodeTemperature", ui.encodeTemperature),
                      box("useFahrenheit", ui.useFahrenheit),
                      box("crosshair", ui.crosshair),
                      box("saveOriginalFormat", ui.saveOriginalFormat),
                      box("liveViewPreview", ui.liveViewPreview),
                      field("liveViewRecordingFramerate", ui.liveViewRecordingFramerate),
                      box("useDefaultFolder", ui.useDefaultFolder),
                      field("defaultFolder", ui.defaultFolder),
                      box("hidePanels", ui.hidePanels),
                      box("resetImageIndex", ui.resetImageIndex),
                      field("speedMin", ui.speedMinText),
                      field("speedMax", ui.speedMaxText),
                      field("backlash", ui.backlashText),
                      box("useStepperMode", ui.useStepperMode),
                      box("useSimulator", ui.useSimulator)};
    // Only the running edition's brand box is listed, and the module type appears, as its index,
    // only for the edition that has one.
    state << (nikon ? box("useNikon", ui.useNikon) : box("useCanon", ui.useCanon));
    if (nikon)
        state << QStringLiteral("nikonModuleType=%1%2")
                     .arg(ui.nikonModuleType->currentIndex())
                     .arg(ui.nikonModuleType->isEnabled() ? QString() : QStringLiteral(" disabled"));
    state << box("useICA", ui.useICA);
    return state;
}

// The sheet expected when nothing is stored. For example, the folder field holds the home folder,
// and useICA is off and locked because the brand box starts on.
QStringList emptyStoreSheet(bool nikon)
{
    QStringList state{QStringLiteral("encodeDuration=on"),
                      QStringLiteral("encodeTemperature=on"),
                      QStringLiteral("useFahrenheit=off"),
                      QStringLiteral("crosshair=off"),
                      QStringLiteral("saveOriginalFormat=off"),
                      QStringLiteral("liveViewPreview=on"),
                      QStringLiteral("liveViewRecordingFramerate=30"),
                      QStringLiteral("useDefaultFolder=off"),
                      QStringLiteral("defaultFolder=") + QDir::homePath(),
                      QStringLiteral("hidePanels=on"),
                      QStringLiteral("resetImageIndex=on"),
                      QStringLiteral("speedMin=0"),
                      QStringLiteral("speedMax=100"),
                      QStringLiteral("backlash=0"),
                      QStringLiteral("useStepperMode=off"),
                      QStringLiteral("useSimulator=on")};
    state << (nikon ? QStringLiteral("useNikon=on") : QStringLiteral("useCanon=on"));
    if (nikon)
        state << QStringLiteral("nikonModuleType=0");
    state << QStringLiteral("useICA=off disabled");
    return state;
}

// Run once for each edition: false Canon, true Nikon.
class EditionTest : public ::testing::TestWithParam<bool> {
protected:
    bool nikon() const { return GetParam(); }
    QString brandKey() const { return nikon() ? QStringLiteral("useNikon") : QStringLiteral("useCanon"); }
    // Each test reads and writes a settings store of its own whose file is named by path(); the
    // launch tests read that file to see what reached disk.
    testkit::ScopedSettings settings;
};

class Launch : public EditionTest {};

TEST_P(Launch, FirstLaunchShowsTheSheetAndWhatsNewThenInitialisesWithTheSheetOpen)
{
    Shell shell(nikon());
    bool sheetOpenUnderWhatsNew = false;
    bool whatsNewModal = false;
    QStringList callsWhileWhatsNew;
    // Fires inside the What's New modal loop. It records whether the sheet is already open beneath
    // the panel and which controller calls have happened so far, then closes the panel so the
    // launch can go on.
    QTimer::singleShot(0, &shell.whatsNewPanel, [&] {
        sheetOpenUnderWhatsNew = shell.sheet->isVisible();
        whatsNewModal = shell.whatsNewPanel.isVisible() && shell.whatsNewPanel.isModal();
        callsWhileWhatsNew = shell.log.calls();
        shell.whatsNewPanel.close();
    });
    QString markOnDiskAtInitialize;
    bool sheetOpenAtInitialize = false;
    // Runs at the camera's initialize, the first controller's, to see whether the first-launch
    // mark was already on disk and whether the sheet is still open at that point.
    shell.camera.onInitialize = [&] {
        markOnDiskAtInitialize =
            QSettings(settings.path(), QSettings::IniFormat).value(QStringLiteral("initialized_") + version).toString();
        sheetOpenAtInitialize = shell.sheet->isVisible();
    };

    shell.delegate->applicationDidFinishLaunching();

    EXPECT_TRUE(sheetOpenUnderWhatsNew);
    EXPECT_TRUE(whatsNewModal);
    EXPECT_EQ(callsWhileWhatsNew, inOrder(QStringLiteral("loadPreferences")))
        << "no controller initialised before What's New closed";
    // Every controller loads its preferences before any is initialised, and each pass runs in
    // controller order.
    EXPECT_EQ(shell.log.calls(), inOrder(QStringLiteral("loadPreferences")) + inOrder(QStringLiteral("initialize")));
    EXPECT_EQ(markOnDiskAtInitialize, QStringLiteral("YES"));
    EXPECT_TRUE(sheetOpenAtInitialize);
    EXPECT_TRUE(shell.sheet->isVisible());
    EXPECT_EQ(shell.sheet->parentWidget(), &shell.window);
    EXPECT_EQ(shell.sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheetState(shell.ui(), nikon()), emptyStoreSheet(nikon()));
    // The other edition's controls are hidden.
    EXPECT_EQ(shell.ui().useCanon->isVisibleTo(shell.sheet), !nikon());
    EXPECT_EQ(shell.ui().useNikon->isVisibleTo(shell.sheet), nikon());
    EXPECT_EQ(shell.ui().nikonModuleType->isVisibleTo(shell.sheet), nikon());
}

TEST_P(Launch, SecondLaunchShowsNeitherAndInitialisesAtOnce)
{
    // Stands for an earlier launch of this same version, so neither the sheet nor What's New
    // should appear.
    ASSERT_TRUE(defaults().initialize());
    Shell shell(nikon());
    shell.delegate->applicationDidFinishLaunching();
    EXPECT_FALSE(shell.sheet->isVisible());
    EXPECT_EQ(shell.whatsNew.document(), nullptr) << "What's New was shown";
    EXPECT_EQ(shell.log.calls(), inOrder(QStringLiteral("initialize")));
}

TEST_P(Launch, NewVersionShowsBothFilledFromTheKeptSettings)
{
    // Only an earlier version's mark is stored, so this launch counts as a new version's first and
    // shows both windows.
    defaults().setObject(QStringLiteral("YES"), QStringLiteral("initialized_0.9"));
    defaults().setBool(false, QStringLiteral("encodeDuration"));
    defaults().setInteger(25, QStringLiteral("liveViewRecordingFramerate"));
    defaults().setObject(QStringLiteral("~/Astro"), QStringLiteral("defaultFolder"));
    defaults().setDouble(12.5, QStringLiteral("speedMin"));
    defaults().setBool(false, brandKey());
    defaults().setInteger(18, QStringLiteral("nikonModuleType"));
    Shell shell(nikon());
    QTimer::singleShot(0, &shell.whatsNewPanel, [&] { shell.whatsNewPanel.close(); });
    shell.delegate->applicationDidFinishLaunching();

    ASSERT_TRUE(shell.sheet->isVisible());
    ASSERT_NE(shell.whatsNew.document(), nullptr);
    // Starts from the empty-store sheet and swaps in each stored value; replacements that match
    // nothing, such as the module type line in the first edition, leave the list unchanged. The
    // module type shows 18 and is locked because the brand box is off, and that same off box
    // unlocks useICA.
    QStringList expected = emptyStoreSheet(nikon());
    expected.replaceInStrings(QStringLiteral("encodeDuration=on"), QStringLiteral("encodeDuration=off"));
    expected.replaceInStrings(QStringLiteral("Framerate=30"), QStringLiteral("Framerate=25"));
    expected.replaceInStrings(QStringLiteral("defaultFolder=") + QDir::homePath(), QStringLiteral("defaultFolder=~/Astro"));
    expected.replaceInStrings(QStringLiteral("speedMin=0"), QStringLiteral("speedMin=12.5"));
    expected.replaceInStrings(QStringLiteral("useCanon=on"), QStringLiteral("useCanon=off"));
    expected.replaceInStrings(QStringLiteral("useNikon=on"), QStringLiteral("useNikon=off"));
    expected.replaceInStrings(QStringLiteral("nikonModuleType=0"), QStringLiteral("nikonModuleType=18 disabled"));
    expected.replaceInStrings(QStringLiteral("useICA=off disabled"), QStringLiteral("useICA=off"));
    EXPECT_EQ(sheetState(shell.ui(), nikon()), expected);
}

INSTANTIATE_TEST_SUITE_P(BothEditions, Launch, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Nikon") : std::string("Canon"); });

// The interlock from the boxes' states: brand (the edition's own), other brand (hidden), gPhoto2.
struct InterlockCase {
    bool brand, otherBrand, otherStartsEnabled, ica;
    // The enabled states expected after driverSelected, then the values expected in the store
    // after preferencesOK.
    bool brandEnabled, otherBrandEnabled, icaEnabled;
    bool storedBrand, storedICA;
};

// Each truth-table row runs in both editions; the bool chooses which edition's box is the brand.
class Interlock : public ::testing::TestWithParam<std::tuple<bool, InterlockCase>> {
protected:
    testkit::ScopedSettings settings;
};

TEST_P(Interlock, KeepsTheBrandAndGPhotoApartAndStoresOnlyEnabledBoxes)
{
    const auto &[nikon, c] = GetParam();
    Shell shell(nikon);
    QCheckBox *brand = nikon ? shell.ui().useNikon : shell.ui().useCanon;
    QCheckBox *other = nikon ? shell.ui().useCanon : shell.ui().useNikon;
    // The other brand keeps whatever state the layout gave it; the brand starts locked, as after an
    // earlier run of the interlock.
    other->setEnabled(c.otherStartsEnabled);
    brand->setEnabled(false);
    other->setChecked(c.otherBrand);
    brand->setChecked(c.brand);
    shell.ui().useICA->setChecked(c.ica);
    // Applies the interlock. A checked useICA locks both brand boxes, and a checked brand box of
    // either kind locks useICA. When useICA is off, the edition's brand is unlocked again, while
    // the other brand is left as it was.
    shell.delegate->driverSelected();
    EXPECT_EQ(brand->isEnabled(), c.brandEnabled);
    EXPECT_EQ(other->isEnabled(), c.otherBrandEnabled);
    EXPECT_EQ(shell.ui().useICA->isEnabled(), c.icaEnabled);
    // The module type follows whether the second edition's brand box is checked, whichever edition
    // runs.
    EXPECT_EQ(shell.ui().nikonModuleType->isEnabled(), shell.ui().useNikon->isChecked());

    shell.delegate->preferencesOK();
    // With a default of true, an absent key would pass as on, so reading false proves false was
    // stored. A box is stored as checked only while it is enabled: when the brand and useICA are
    // both checked, both are locked and both are stored off.
    EXPECT_EQ(defaults().boolForKey(nikon ? QStringLiteral("useNikon") : QStringLiteral("useCanon"), true), c.storedBrand);
    EXPECT_EQ(defaults().boolForKey(QStringLiteral("useICA")), c.storedICA);
    EXPECT_FALSE(defaults().hasKey(nikon ? QStringLiteral("useCanon") : QStringLiteral("useNikon")))
        << "the other edition's box is never stored";
}

// The last two rows start the other brand locked, and it stays locked even with useICA off.
INSTANTIATE_TEST_SUITE_P(TruthTable, Interlock,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(
                                                //            brand  other  otherE ica   | brandE otherE icaE  | stored brand, ica
                                                InterlockCase{false, false, true, false, true, true, true, false, false},
                                                InterlockCase{true, false, true, false, true, true, false, true, false},
                                                InterlockCase{false, false, true, true, false, false, true, false, true},
                                                InterlockCase{true, false, true, true, false, false, false, false, false},
                                                InterlockCase{false, true, true, false, true, true, false, false, false},
                                                InterlockCase{false, true, true, true, false, false, false, false, false},
                                                InterlockCase{false, false, false, false, true, false, true, false, false},
                                                InterlockCase{true, true, false, false, true, false, false, true, false})));

class Preferences : public EditionTest {};

TEST_P(Preferences, SwitchingTheBrandOffFreesGPhotoWhichThenLocksTheBrand)
{
    Shell shell(nikon());
    shell.delegate->preferences();
    QCheckBox *brand = nikon() ? shell.ui().useNikon : shell.ui().useCanon;
    // The brand box starts on when nothing is stored, so this click turns it off and frees useICA.
    click(brand);
    EXPECT_TRUE(shell.ui().useICA->isEnabled());
    click(shell.ui().useICA);
    EXPECT_FALSE(brand->isEnabled());
    QTest::mouseClick(shell.ui().okButton, Qt::LeftButton);
    EXPECT_FALSE(shell.sheet->isVisible());
    EXPECT_FALSE(defaults().boolForKey(brandKey(), true));
    EXPECT_TRUE(defaults().boolForKey(QStringLiteral("useICA")));
}

TEST_P(Preferences, BrandAndGPhotoBothStoredShowBothLockedAndAreStoredOff)
{
    // With both stored on, each box locks the other when the sheet opens, and locked boxes are
    // stored off at OK.
    defaults().setBool(true, brandKey());
    defaults().setBool(true, QStringLiteral("useICA"));
    Shell shell(nikon());
    shell.delegate->preferences();
    QCheckBox *brand = nikon() ? shell.ui().useNikon : shell.ui().useCanon;
    EXPECT_TRUE(brand->isChecked());
    EXPECT_TRUE(shell.ui().useICA->isChecked());
    EXPECT_FALSE(brand->isEnabled());
    EXPECT_FALSE(shell.ui().useICA->isEnabled());
    shell.delegate->preferencesOK();
    EXPECT_FALSE(defaults().boolForKey(brandKey(), true));
    EXPECT_FALSE(defaults().boolForKey(QStringLiteral("useICA"), true));
}

TEST_P(Preferences, OKStoresEveryControlThenControllersSaveInOrder)
{
    Shell shell(nikon());
    shell.delegate->preferences();
    // Opening the sheet has every controller load its preferences; the log is then cleared so that
    // only OK's calls are checked.
    EXPECT_EQ(shell.log.calls(), inOrder(QStringLiteral("loadPreferences")));
    shell.log.clear();
    Ui::PreferencesSheet &ui = shell.ui();
    ui.encodeDuration->setChecked(false);
    ui.useFahrenheit->setCheckState(Qt::Checked);
    ui.crosshair->setTristate(true);
    ui.crosshair->setCheckState(Qt::PartiallyChecked); // mixed counts as off
    // The text fields are read by their leading number: "12abc" stores 12, " 2.5%" stores 2.5,
    // "fast" stores 0 and "-40 steps" stores -40.
    ui.liveViewRecordingFramerate->setText(QStringLiteral("12abc"));
    ui.defaultFolder->setText(QStringLiteral("~/Astro"));
    ui.speedMinText->setText(QStringLiteral(" 2.5%"));
    ui.speedMaxText->setText(QStringLiteral("fast"));
    ui.backlashText->setText(QStringLiteral("-40 steps"));
    ui.useStepperMode->setChecked(true);
    ui.nikonModuleType->setCurrentIndex(18);
    shell.delegate->preferencesOK();

    EXPECT_EQ(shell.log.calls(), inOrder(QStringLiteral("savePreferences")));
    const Defaults &store = defaults();
    // The defaults of true or 9 in these reads prove each key was written rather than absent.
    EXPECT_FALSE(store.boolForKey(QStringLiteral("encodeDuration"), true));
    EXPECT_TRUE(store.boolForKey(QStringLiteral("useFahrenheit")));
    EXPECT_TRUE(store.hasKey(QStringLiteral("crosshair")));
    EXPECT_FALSE(store.boolForKey(QStringLiteral("crosshair"), true));
    EXPECT_EQ(store.integerForKey(QStringLiteral("liveViewRecordingFramerate")), 12);
    EXPECT_EQ(store.stringForKey(QStringLiteral("defaultFolder")), QStringLiteral("~/Astro"));
    EXPECT_DOUBLE_EQ(store.doubleForKey(QStringLiteral("speedMin"), 9), 2.5);
    EXPECT_DOUBLE_EQ(store.doubleForKey(QStringLiteral("speedMax"), 9), 0.0);
    EXPECT_EQ(store.integerForKey(QStringLiteral("backlash"), 9), -40);
    EXPECT_TRUE(store.boolForKey(QStringLiteral("useStepperMode")));
    // hidePanels was never touched, yet it is stored, since OK writes every control.
    EXPECT_TRUE(store.boolForKey(QStringLiteral("hidePanels")));
    EXPECT_EQ(store.hasKey(QStringLiteral("nikonModuleType")), nikon()) << "only the Nikon edition stores the module type";
    if (nikon()) {
        EXPECT_EQ(store.integerForKey(QStringLiteral("nikonModuleType")), 18);
    }
    // Written to disk.
    EXPECT_EQ(QSettings(settings.path(), QSettings::IniFormat).value(QStringLiteral("defaultFolder")).toString(),
              QStringLiteral("~/Astro"));
}

TEST_P(Preferences, CancelStoresNothingAndTheNextOpeningShowsTheStore)
{
    defaults().setInteger(25, QStringLiteral("liveViewRecordingFramerate"));
    Shell shell(nikon());
    shell.delegate->preferences();
    shell.ui().liveViewRecordingFramerate->setText(QStringLiteral("60"));
    shell.ui().hidePanels->setChecked(false);
    QTest::mouseClick(shell.ui().cancelButton, Qt::LeftButton);
    EXPECT_FALSE(shell.sheet->isVisible());
    // Neither edited control reaches the store, and no controller is asked to save.
    EXPECT_FALSE(defaults().hasKey(QStringLiteral("hidePanels")));
    EXPECT_EQ(defaults().integerForKey(QStringLiteral("liveViewRecordingFramerate")), 25);
    EXPECT_EQ(shell.log.callsOf(QStringLiteral("savePreferences")), QStringList());
    // Reopening refills the sheet from the store, which discards the cancelled edits.
    shell.delegate->preferences();
    EXPECT_EQ(shell.ui().liveViewRecordingFramerate->text(), QStringLiteral("25"));
    EXPECT_TRUE(shell.ui().hidePanels->isChecked());
}

TEST_P(Preferences, ThePreferencesActionOpensTheSheetOverTheWindow)
{
    Shell shell(nikon());
    // The menu text ends in a single ellipsis character, not three dots.
    QAction *preferences = shell.action(QStringLiteral("Preferences…"));
    ASSERT_NE(preferences, nullptr);
    preferences->trigger();
    EXPECT_TRUE(shell.sheet->isVisible());
    EXPECT_EQ(shell.log.calls(), inOrder(QStringLiteral("loadPreferences")));
}

INSTANTIATE_TEST_SUITE_P(BothEditions, Preferences, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Nikon") : std::string("Canon"); });

TEST(FolderChooser, ChoosesFoldersOnlyAndFillsTheFieldUntilOK)
{
    testkit::ScopedSettings settings;
    Shell shell(false);
    shell.delegate->preferences();
    QTest::mouseClick(shell.ui().selectDefaultFolder, Qt::LeftButton);
    // The delegate keeps the chooser it opened, so the test can inspect and answer it.
    QFileDialog *chooser = shell.delegate->folderChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(chooser->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(chooser->parentWidget(), shell.sheet);
    EXPECT_EQ(chooser->labelText(QFileDialog::Accept), QStringLiteral("Select directory"));

    const QString folder = shell.folder.path();
    chooser->selectFile(folder);
    static_cast<QDialog *>(chooser)->accept(); // as the Select directory button does
    EXPECT_EQ(shell.ui().defaultFolder->text(), folder);
    EXPECT_FALSE(defaults().hasKey(QStringLiteral("defaultFolder"))) << "stored only when the sheet is confirmed";
    shell.delegate->preferencesOK();
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("defaultFolder")), folder);

    // Cancelling the chooser changes nothing.
    shell.delegate->preferences();
    QTest::mouseClick(shell.ui().selectDefaultFolder, Qt::LeftButton);
    ASSERT_NE(shell.delegate->folderChooser(), nullptr);
    shell.delegate->folderChooser()->reject();
    EXPECT_EQ(shell.ui().defaultFolder->text(), folder);
}

// Receives the URLs that QDesktopServices would otherwise open. The handler is registered by
// method name, so open must be a slot, which needs Q_OBJECT and the moc include at the end of the
// file.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

TEST(HelpActions, OpenTheGuideTheProductPageAndTheMailAddress)
{
    testkit::ScopedSettings settings;
    Shell shell(false);
    UrlCatcher catcher;
    // Handlers for the four schemes catch every URL the help actions open. They are unset before
    // any assertion can return from the test, so they never outlive it.
    for (const char *scheme : {"file", "https", "http", "mailto"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
    shell.action(QStringLiteral("Getting Started"))->trigger();
    shell.action(QStringLiteral("Product Page"))->trigger();
    shell.action(QStringLiteral("Contact Us"))->trigger();
    for (const char *scheme : {"file", "https", "http", "mailto"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));

    // Getting Started opens a local PDF, Product Page opens a web URL, and Contact Us opens a
    // mailto URL whose path is the address.
    ASSERT_EQ(catcher.urls.size(), 3);
    EXPECT_TRUE(catcher.urls[0].isLocalFile());
    EXPECT_EQ(catcher.urls[0].fileName(), QStringLiteral("GettingStarted.pdf"));
    EXPECT_EQ(catcher.urls[1], QUrl(QVApplicationDelegate::productPage()));
    EXPECT_TRUE(catcher.urls[1].isValid());
    EXPECT_EQ(catcher.urls[2].scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(catcher.urls[2].path(), QVApplicationDelegate::contactAddress());
    EXPECT_TRUE(QVApplicationDelegate::contactAddress().contains(u'@'));

    // What's New from the menu runs the panel.
    QTimer::singleShot(0, &shell.whatsNewPanel, [&] { shell.whatsNewPanel.close(); });
    shell.action(QStringLiteral("What's New"))->trigger();
    EXPECT_NE(shell.whatsNew.document(), nullptr);
}

// Quitting needs the program's own event loop, so each way runs in a process of its own.
TEST(ShutDown, QuitActionCallsShutdownOnce)
{
    // The same body runs twice: in the parent it starts a child process that runs only this test,
    // and in that child it takes this branch.
    if (testkit::inChildProcess()) {
        testkit::ScopedSettings settings;
        ASSERT_TRUE(defaults().initialize());
        Shell shell(false);
        // Queued with zero delay so it runs once exec() has started the loop that the Quit action
        // ends.
        QTimer::singleShot(0, [&] {
            shell.delegate->applicationDidFinishLaunching();
            shell.action(QStringLiteral("Quit"))->trigger();
        });
        QApplication::exec();
        shell.delegate->applicationWillTerminate(); // a second request changes nothing
        // Only the camera controller's shutdown is recorded, and only once, although both Quit and
        // a later terminate request reached the delegate.
        EXPECT_EQ(shell.log.callsOf(QStringLiteral("shutdown")), QStringList{QStringLiteral("camera.shutdown")});
        return;
    }
    const testkit::ChildResult child = testkit::runTestInChild(QStringLiteral("ShutDown.QuitActionCallsShutdownOnce"));
    EXPECT_TRUE(child.finished);
    // A failed expectation in the child gives a non-zero exit code; the child's output is printed
    // to show which check failed.
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
}

TEST(ShutDown, ClosingTheLastWindowQuitsAndCallsShutdownOnce)
{
    if (testkit::inChildProcess()) {
        testkit::ScopedSettings settings;
        ASSERT_TRUE(defaults().initialize());
        Shell shell(false);
        QTimer::singleShot(0, [&] {
            shell.delegate->applicationDidFinishLaunching();
            // Closing the only window ends the loop just as Quit does.
            shell.window.close();
        });
        QApplication::exec();
        EXPECT_EQ(shell.log.callsOf(QStringLiteral("shutdown")), QStringList{QStringLiteral("camera.shutdown")});
        return;
    }
    const testkit::ChildResult child =
        testkit::runTestInChild(QStringLiteral("ShutDown.ClosingTheLastWindowQuitsAndCallsShutdownOnce"));
    EXPECT_TRUE(child.finished);
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
}

// The system's requests to end the program: a logout or shut-down, Ctrl+C, a closed terminal.
const std::pair<int, const char *> terminationSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
// Environment variables that name the signals the child sends itself once its loop runs, and those
// it sends from inside the quit.
const QString signalVariable = QStringLiteral("QUELTVOR_TEST_SIGNAL");
const QString signalInQuitVariable = QStringLiteral("QUELTVOR_TEST_SIGNAL_IN_QUIT");
// Printed by the child after its checks, so the parent can tell they ran rather than the child
// ending early with exit code 0.
const char checksDone[] = "the child's checks ran";

// The signals a child sends itself, written as "15,18,1".
QList<int> signalsToSend(const QString &variable = signalVariable)
{
    QList<int> sent;
    // Empty parts are skipped, so an unset or empty variable sends nothing.
    for (const QString &number : qEnvironmentVariable(qPrintable(variable)).split(u',', Qt::SkipEmptyParts))
        sent << number.toInt();
    return sent;
}

// The program's quit path, from the signal to the camera window's shut-down, with a camera connected. Signals
// that come at once are one request: systemd ends a session with SIGTERM, SIGCONT and SIGHUP back to back, and a
// terminal closed after Ctrl+C adds a SIGHUP to the SIGINT. A signal the program was started with ignored (nohup,
// a shell's background job) stays ignored.
TEST(ShutDown, SignalsToEndTheProgramQuitAsQuitDoes)
{
    if (testkit::inChildProcess()) {
        testkit::ScopedSettings settings;
        // Made before the shell's, so that this runs before the camera is shut down.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
            // Signals meant for after the quit began are sent only in the cases that name them.
            const QList<int> later = signalsToSend(signalInQuitVariable);
            if (later.isEmpty())
                return;
            // The quit began after the first signal came, so this is at least half a second after it: as late as a
            // second Ctrl+C, or a terminal closed after one, comes, and still well inside the time that joins the quit.
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
            for (const int signal : later)
                ::kill(::getpid(), signal);
        });
        // A camera window on a fake driver, with a camera connected and selected, so the quit has
        // a real camera to disconnect.
        camerawindow::CameraWindowBench bench;
        std::shared_ptr<camerawindow::FakeDriver> driver;
        defaults().setBool(false, QStringLiteral("useSimulator"));
        bench.window.setEdition(camerawindow::fakeVendorEdition(driver));
        bench.window.initialize();
        auto camera = std::make_shared<camerawindow::FakeCamera>(QStringLiteral("D810"));
        driver->add(camera);
        ASSERT_TRUE(camerawindow::waitForCameras(bench.window, 1));
        ASSERT_TRUE(camerawindow::selectCamera(bench.window, 1));
        // The bench's camera window stands in for the recording camera controller.
        Shell shell(false, &bench.window);
        ASSERT_TRUE(quitOnTerminationSignals());
        // Runs once exec() has started and sends each listed signal, in order, to this process.
        QTimer::singleShot(0, [] {
            for (const int signal : signalsToSend())
                ::kill(::getpid(), signal);
        });
        QApplication::exec();
        // One disconnect and one guiding resume show the shut-down ran exactly once, however many
        // signals came.
        EXPECT_EQ(camera->callsStartingWith(QStringLiteral("disconnect")).size(), 1) << "the camera is let go before the end";
        EXPECT_EQ(bench.log.callsOf(QStringLiteral("resume")).size(), 1) << "guiding resumes";
        std::puts(checksDone);
        return;
    }
    struct Case {
        const char *name;
        std::vector<int> ignoredAtStart;
        const char *atOnce;
        const char *onceTheQuitBegan;
        int quittingSignal;
    };
    // Each case lists the signals ignored when the child starts, those sent at once, those sent
    // during the quit, and the signal the program must report as its reason. In "SIGHUP ignored at
    // start, with SIGTERM", the first signal sent is the ignored one, so the quit must report
    // SIGTERM, the second.
    const Case cases[] = {
        {"SIGTERM", {}, "15", "", SIGTERM},
        {"SIGINT", {}, "2", "", SIGINT},
        {"SIGHUP", {}, "1", "", SIGHUP},
        {"SIGTERM, SIGCONT and SIGHUP", {}, "15,18,1", "", SIGTERM},
        {"SIGINT and SIGHUP", {}, "2,1", "", SIGINT},
        {"SIGTERM twice", {}, "15,15", "", SIGTERM},
        {"SIGINT twice, the second in the quit", {}, "2", "2", SIGINT},
        {"SIGINT, then SIGHUP in the quit", {}, "2", "1", SIGINT},
        {"SIGHUP ignored at start, with SIGTERM", {SIGHUP}, "1,15", "", SIGTERM},
        {"SIGINT ignored at start, with SIGTERM", {SIGINT}, "2,15", "", SIGTERM},
    };
    for (const Case &sent : cases) {
        SCOPED_TRACE(sent.name);
        const testkit::ChildResult child =
            testkit::runTestInChildIgnoring(sent.ignoredAtStart, QStringLiteral("ShutDown.SignalsToEndTheProgramQuitAsQuitDoes"),
                                            {{signalVariable, QString::fromLatin1(sent.atOnce)},
                                             {signalInQuitVariable, QString::fromLatin1(sent.onceTheQuitBegan)}});
        EXPECT_TRUE(child.finished);
        EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
        EXPECT_TRUE(child.output.contains(checksDone)) << child.output.toStdString();
        // However many signals came, the program reports exactly one quit, naming the signal that
        // began it followed by a space and a parenthesis.
        EXPECT_EQ(child.output.count("Quitting on signal"), 1) << child.output.toStdString();
        EXPECT_TRUE(child.output.contains("Quitting on signal " + QByteArray::number(sent.quittingSignal) + " ("))
            << child.output.toStdString();
    }
}

// A signal that comes once the quit has had its time, a second Ctrl+C as well, ends the process at once.
TEST(ShutDown, ALaterSignalEndsAQuitThatHangs)
{
    if (testkit::inChildProcess()) {
        testkit::ScopedSettings settings;
        Shell shell(false);
        ASSERT_TRUE(quitOnTerminationSignals());
        // The one signal number this child uses, or 0 if the variable is empty.
        const int signal = signalsToSend().value(0);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [signal] {
            // Flushed at once, because the process is killed below before a normal exit could
            // flush the buffer.
            std::puts("quitting");
            std::fflush(stdout);
            // The first signal came before the quit began.
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + signalsJoiningTheQuit);
            ::kill(::getpid(), signal);
            // Hangs the quit for good, so only the repeated signal can end the process.
            for (;;)
                ::pause();
        });
        // The first signal, sent once the loop runs, starts the quit.
        QTimer::singleShot(0, [signal] { ::kill(::getpid(), signal); });
        QApplication::exec();
        std::puts("the quit ended");
        return;
    }
    // Each termination signal is tried both as the request that starts the quit and as the later
    // one that must end the hang.
    for (const auto &[signal, name] : terminationSignals) {
        SCOPED_TRACE(name);
        const testkit::ChildResult child = testkit::runTestInChildIgnoring(
            {}, QStringLiteral("ShutDown.ALaterSignalEndsAQuitThatHangs"), {{signalVariable, QString::number(signal)}});
        EXPECT_TRUE(child.finished) << "the later signal did not end the process";
        EXPECT_EQ(child.exitCode, -1) << "ended by the signal";
        EXPECT_TRUE(child.output.contains("quitting")) << child.output.toStdString();
        // The quit never finished, so exec() never returned.
        EXPECT_FALSE(child.output.contains("the quit ended"));
    }
}

} // namespace

#include "QVApplicationDelegateTest.moc"
