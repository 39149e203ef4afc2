// The sequencer driving the real camera window on the camera simulator; fitsverify judges every frame.
#include "app/QVCameraController.h"
#include "drivers/simulator/SICamera.h"
#include "main/SequencerCameraAdapter.h"
#include "panels/QVSequencerController.h"
#include "support/Defaults.h"

#include "../app/CameraWindowFixture.h"
#include "FitsVerify.h"
#include "QtPrinters.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace camerawindow;
using namespace std::chrono_literals;
using testkit::runUntil;

namespace {

/// The bench's saving batch list, with a hook after each frame handed over.
class HookedBatchList : public SavingBatchList {
public:
    // Passes the frame to the bench's list before running the hook, so the hooks below can read
    // names.size() as the number of frames handed over, counting this one.
    void save(std::shared_ptr<FITSImage> image, const QString &name) override
    {
        SavingBatchList::save(std::move(image), name);
        if (onSaved)
            onSaved();
    }
    // Empty unless a test sets it; the preferences and abort tests use it to act right after the
    // first frame.
    std::function<void()> onSaved;
};

// Drives the real camera window through the sequencer. The window saves into the hooked batch
// list, and the sequencer reaches the window through the adapter, so every frame goes through the
// full camera-window path.
class SequencerWithCameraWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        window().setBatchController(&batchList);
        window().setSequencerController(&sequencer);
        window().setEdition(fakeVendorEdition(driver));
        window().initialize();
        // One camera must appear before anything else can run; the message names the likely cause.
        ASSERT_TRUE(waitForCameras(window(), 1)) << "simulator samples missing beside the test";
        auto simulator = std::dynamic_pointer_cast<SICamera>(window().devices().front());
        ASSERT_TRUE(simulator);
        // The simulator runs on a manual clock rather than its own.
        simulator->setClock(std::make_shared<testkit::ManualClock>());
        ASSERT_TRUE(selectCamera(window(), 1));

        // The sequencer sees the window only through the adapter, which wraps bench.window.
        sequencer.setCameraController(&adapter);
        sequencer.setPollPeriod(10ms);
        sequencer.initialize();
        sequencer.showPanel();
        // Every status text is recorded in order in texts and then passed to onStatus if one is
        // set. Tests arm hooks on a given text, and assert on texts afterwards.
        QObject::connect(&sequencer, &QVSequencerController::statusChanged, [this](const QString &, const QString &text) {
            texts << text;
            if (onStatus)
                onStatus(text);
        });
    }
    void TearDown() override
    {
        // A second Execute press while a sequence runs ends it, as the abort test relies on, so a
        // failed test cannot leave a sequence running into shutdown.
        if (sequencer.running()) {
            sequencer.execute();
            EXPECT_TRUE(runUntil([&] { return !sequencer.running(); }));
        }
        window().shutdown();
        // Gives queued events from the shutdown a moment to run before the members are destroyed.
        testkit::runFor(20ms);
    }

    QVCameraController &window() { return bench.window; }

    void useRow(int row, const QString &name, const QString &count)
    {
        // A row takes part only when its Use box is checked; the count is set as text, e.g. "2"
        // for two frames.
        sequencer.useCheckbox(row)->setChecked(true);
        sequencer.nameText(row)->setText(name);
        sequencer.countCombo(row)->setCurrentText(count);
    }
    /// Presses Execute, answers the folder sheet of the first press and waits for the end.
    void runSequence()
    {
        sequencer.execute();
        // Waits until either the folder sheet is pending or the sequence has already ended, so a
        // sequence that stops before asking cannot hang the wait.
        ASSERT_TRUE(runUntil([&] { return bench.chooser->pending != nullptr || !sequencer.running(); }));
        if (bench.chooser->pending)
            bench.chooser->answer(folder.path());
        // Every frame is made and saved for real: a loaded machine takes its time, only a hang takes minutes.
        ASSERT_TRUE(runUntil([&] { return !sequencer.running(); }, 5min));
    }
    /// The names handed to the batch list, without their folder, each checked to lie in the chosen one.
    [[nodiscard]] QStringList handedNames() const
    {
        QStringList names;
        // Each handed path must lie directly in the chosen temporary folder; any path that does
        // not is reported by itself.
        for (const QString &path : batchList.names) {
            EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(folder.path()).absolutePath()) << path;
            names << QFileInfo(path).fileName();
        }
        return names;
    }
    [[nodiscard]] QStringList rowImages() const
    {
        QStringList images;
        // Rows are numbered from 1, so index 0 of the result is row 1.
        for (int row = 1; row <= QVSequencerController::rowCount; ++row)
            images << QVSequencerController::statusImageName(sequencer.statusImage(row));
        return images;
    }
    [[nodiscard]] QString overall() const
    {
        // Status image name, a space, then the status text, e.g. "NSStatusAvailable Ready".
        return QVSequencerController::statusImageName(sequencer.statusImage()) + u' ' + sequencer.statusText()->text();
    }

    QTemporaryDir folder;
    CameraWindowBench bench;
    HookedBatchList batchList;
    std::shared_ptr<FakeDriver> driver;
    QVSequencerController sequencer;
    // Declared after bench because it is built from bench.window, and members are constructed in
    // declaration order.
    SequencerCameraAdapter adapter{bench.window};
    QStringList texts;
    std::function<void(const QString &)> onStatus;
};

} // namespace

TEST_F(SequencerWithCameraWindow, RowsSaveInOrderIntoTheFolderChosenAtTheFirstPressAndPassFitsverify)
{
    // Rows 1, 3 and 4 with 2, 1 and 3 frames, repeated twice: six batches and twelve frames. Row 2
    // stays unused.
    useRow(1, QStringLiteral("M31"), QStringLiteral("2"));
    useRow(3, QStringLiteral("M42"), QStringLiteral("1"));
    useRow(4, QStringLiteral("M45"), QStringLiteral("3"));
    sequencer.repeatCombo()->setCurrentText(QStringLiteral("2"));
    QList<bool> selectAtPress;
    // One "Waiting for imager..." text comes per batch. selectFolder is recorded at each one, so
    // the six entries show which batches ask for a folder.
    onStatus = [&](const QString &text) {
        if (text.endsWith(QStringLiteral("Waiting for imager...")))
            selectAtPress << window().selectFolder();
    };
    runSequence();

    const QStringList once{QStringLiteral("M31_0s_20C_001.fits"), QStringLiteral("M31_0s_20C_002.fits"),
                           QStringLiteral("M42_0s_20C_001.fits"), QStringLiteral("M45_0s_20C_001.fits"),
                           QStringLiteral("M45_0s_20C_002.fits"), QStringLiteral("M45_0s_20C_003.fits")};
    // Handed names restart at 001 for each batch, so the second pass hands over exactly the same
    // names as the first.
    EXPECT_EQ(handedNames(), once + once);
    EXPECT_EQ(bench.chooser->prompts.size(), 1);
    // Only the first batch asks for a folder, and the chooser is shown once. Afterwards
    // selectFolder is back on for the next run.
    EXPECT_EQ(selectAtPress, (QList<bool>{true, false, false, false, false, false}));
    EXPECT_TRUE(window().selectFolder());
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first(), QStringLiteral("Waiting..."));
    // The prefix is [pass/row]; "[2/3]" is the second pass over row 3. Unused row 2 never appears.
    EXPECT_EQ(texts.filter(QStringLiteral("] Waiting...")),
              (QStringList{"[1/1] Waiting...", "[1/3] Waiting...", "[1/4] Waiting...", "[2/1] Waiting...", "[2/3] Waiting...",
                           "[2/4] Waiting..."}));
    EXPECT_EQ(texts.filter(QStringLiteral("Waiting for imager...")).last(), QStringLiteral("[2/4] Waiting for imager..."));
    EXPECT_EQ(texts.last(), QStringLiteral("Ready"));
    EXPECT_EQ(overall(), QStringLiteral("NSStatusAvailable Ready"));

    // Twelve frames, none replaced: the second pass takes free names beside the first.
    const QStringList files = QDir(folder.path()).entryList({QStringLiteral("*.fits")}, QDir::Files, QDir::Name);
    EXPECT_EQ(files.size(), 12) << files.join(u' ');
    for (const QString &name : files) {
        const QString verdict = fitsverify(folder.filePath(name));
        EXPECT_TRUE(verdict.startsWith(QStringLiteral("verification OK"))) << qPrintable(name) << ": " << qPrintable(verdict);
    }
}

// A preferences confirmation in mid-sequence must not move the rest of the sequence. Every frame
// still goes into the folder chosen at the press and keeps "0s" in its name. The new folder and
// naming only take effect for the next batch.
TEST_F(SequencerWithCameraWindow, PreferencesConfirmedDuringASequenceKeepEveryRowInTheChosenFolder)
{
    QTemporaryDir other;
    useRow(1, QStringLiteral("M31"), QStringLiteral("2"));
    useRow(3, QStringLiteral("M42"), QStringLiteral("1"));
    // OK on the preferences sheet after the first frame: another default folder, no duration in names.
    batchList.onSaved = [&] {
        // Fires once only, after the first frame has been handed over.
        if (batchList.names.size() != 1)
            return;
        defaults().setObject(other.path(), QStringLiteral("defaultFolder"));
        defaults().setBool(false, QStringLiteral("encodeDuration"));
        window().savePreferences();
    };
    runSequence();

    EXPECT_EQ(handedNames(), (QStringList{QStringLiteral("M31_0s_20C_001.fits"), QStringLiteral("M31_0s_20C_002.fits"),
                                          QStringLiteral("M42_0s_20C_001.fits")}));
    EXPECT_EQ(overall(), QStringLiteral("NSStatusAvailable Ready"));
    EXPECT_EQ(window().folder(), other.path()) << "the next batch goes to the confirmed folder";
    EXPECT_FALSE(window().encodeDuration());
}

TEST_F(SequencerWithCameraWindow, AnAbortEndsTheSequenceAtThatRowAndNoLaterRowRuns)
{
    // Each case presses Execute again at a different point. It lists the names expected to be
    // handed over and the status images of rows 1, 3 and 4.
    struct Case {
        const char *name;
        // Arms the abort press.
        std::function<void()> arm;
        QStringList handed;
        QStringList images; // rows 1, 3 and 4
    };
    const std::vector<Case> cases{
        {"during the first row's batch",
         [this] {
             batchList.onSaved = [this] {
                 if (batchList.names.size() == 1)
                     sequencer.execute();
             };
         },
         {QStringLiteral("M31_0s_20C_001.fits")},
         {"NSStatusUnavailable", "NSStatusNone", "NSStatusNone"}},
        {"between the first row's end and the next row's capture",
         [this] {
             onStatus = [this](const QString &text) {
                 if (text == QStringLiteral("[1/3] Waiting..."))
                     sequencer.execute();
             };
         },
         {QStringLiteral("M31_0s_20C_001.fits"), QStringLiteral("M31_0s_20C_002.fits")},
         {"NSStatusAvailable", "NSStatusUnavailable", "NSStatusNone"}},
    };
    // The fixture is shared by both cases, so the names, hooks, texts and rows are reset before
    // each run.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        batchList.names.clear();
        batchList.onSaved = nullptr;
        onStatus = nullptr;
        texts.clear();
        useRow(1, QStringLiteral("M31"), QStringLiteral("2"));
        useRow(3, QStringLiteral("M42"), QStringLiteral("1"));
        useRow(4, QStringLiteral("M45"), QStringLiteral("1"));
        sequencer.repeatCombo()->setCurrentText(QStringLiteral("2"));
        c.arm();
        runSequence();
        testkit::runFor(50ms); // a late frame would be handed over now
        EXPECT_EQ(handedNames(), c.handed);
        const QStringList images = rowImages();
        // Indices 0, 2 and 3 are rows 1, 3 and 4.
        EXPECT_EQ((QStringList{images[0], images[2], images[3]}), c.images);
        EXPECT_EQ(overall(), QStringLiteral("NSStatusUnavailable Sequence 1 failed"));
        // No "[2/" text means the second pass never began.
        EXPECT_TRUE(texts.filter(QStringLiteral("[2/")).isEmpty()) << texts.join(u'|');
        EXPECT_TRUE(window().selectFolder());
        EXPECT_EQ(window().remainingCount(), 0);
    }
}
