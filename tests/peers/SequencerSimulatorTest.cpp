/*
 * Runs the sequencer panel against a minimal camera window built directly on the camera simulator
 * driver. SimulatorCameraWindow holds the controls the sequencer fills in and starts an exposure
 * on captureAction. Each image that arrives is saved under the first free index in the current
 * folder. The window then either starts the next exposure or reports the batch done or failed to
 * the sequencer. Tests check the saved paths, the number of folders chosen, the row and overall
 * statuses and the status texts, and run fitsverify on every frame.
 */
#include "panels/QVSequencerController.h"

#include "DriverKit.h"
#include "EventLoop.h"
#include "FitsVerify.h"
#include "QtPrinters.h"
#include "Settings.h"
#include "drivers/simulator/SICamera.h"
#include "image/FITSImage.h"
#include "panels/SequencerCameraWindow.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

/// Just enough of a camera window to run batches on the camera simulator: it asks for a folder
/// (a new one each time) when selectFolder is set, names frames "<folder>/<name>_<first free index>.fits"
/// and reports each batch's end to the sequencer.
class SimulatorCameraWindow : public QObject, public SequencerCameraWindow, public QKCameraDelegate {
public:
    SimulatorCameraWindow(QString root, QVSequencerController &sequencer) : root_(std::move(root)), sequencer_(sequencer)
    {
        // Editable, so setCurrentText stores any text the sequencer writes instead of only
        // selecting an existing item.
        for (QComboBox *combo : {&duration_, &timeLapse_, &count_})
            combo->setEditable(true);
        driver_ = SICameraDriver::create(driverDelegate_);
        const auto added = driverDelegate_.named("driverNotificationDeviceAdded");
        // The first device the driver reports as added becomes the camera. With none, camera_
        // stays null, cameraConnected is false, and the tests stop at their device() assertion.
        if (!added.empty())
            camera_ = std::dynamic_pointer_cast<QKCamera>(added[0].device);
        if (camera_)
            camera_->connectWithDelegate(*this);
    }
    ~SimulatorCameraWindow() override
    {
        if (camera_)
            camera_->disconnect();
    }

    // The widgets are mutable members, so these const accessors can return them for the sequencer
    // to edit.
    QComboBox *isoPopup() const override { return &iso_; }
    QComboBox *shutterPopup() const override { return &shutter_; }
    QComboBox *aperturePopup() const override { return &aperture_; }
    QComboBox *durationCombo() const override { return &duration_; }
    QComboBox *timeLapseCombo() const override { return &timeLapse_; }
    QComboBox *countCombo() const override { return &count_; }
    QLineEdit *nameText() const override { return &name_; }
    std::shared_ptr<QKCamera> device() const override { return camera_; }
    bool cameraConnected() const override { return camera_ != nullptr; }
    qint64 imageIndex() const override { return imageIndex_; }
    qint64 remainingCount() const override { return remainingCount_; }
    // Stored as an atomic; read here and in captureAction.
    bool selectFolder() const override { return selectFolder_.load(); }
    void setSelectFolder(bool select) override { selectFolder_ = select; }
    void isoChanged() override {}
    void shutterChanged() override {}
    void apertureChanged() override {}
    void durationChanged() override {}
    void timeLapseChanged() override {}
    void countChanged() override {}
    void updateControls() override {}
    void captureAction() override
    {
        // A folder is made only while selectFolder is on, numbered night1, night2 and so on.
        // Otherwise the batch reuses the previous folder. The first test expects one folder for
        // all twelve frames.
        if (selectFolder_) {
            folder_ = root_ + QStringLiteral("/night%1").arg(++foldersChosen);
            QDir().mkpath(folder_);
        }
        imageIndex_ = 1;
        // E.g. count text "3" gives three exposures for this batch.
        remainingCount_ = integerValue(count_.currentText());
        aborted_ = false;
        camera_->startExposure(0, false, false);
    }
    void abort() override
    {
        // The flag is set before the exposure is aborted, so a frame arriving afterwards is
        // treated as a failure.
        aborted_ = true;
        camera_->abortExposure();
    }

    void deviceNotification(QKDevice *, bool, const QString &) override {}
    void cameraNotificationConnected(QKCamera *, bool) override {}
    void cameraNotificationTemperature(QKCamera *, std::optional<double>) override {}
    void cameraNotificationRemainingTime(QKCamera *, double) override {}
    void cameraNotificationBatteryLevel(QKCamera *, int64_t) override {}
    void cameraNotificationIsoChanged(QKCamera *, bool, bool, bool, bool, bool, bool, bool, bool) override {}
    void cameraNotificationMode(QKCamera *, const QString &, bool, bool, bool, bool, bool, bool, bool, bool, bool, bool) override {}
    void guiderNotification(QKGuider *, bool) override {}
    void cameraNotificationImage(QKCamera *, std::shared_ptr<FITSImage> image) override
    {
        // The frame is handled on the main queue. The QPointer drops the call if the window is
        // gone by the time it runs.
        runOnMainQueue([self = QPointer<SimulatorCameraWindow>(this), image] {
            if (self)
                self->frameArrived(image);
        });
    }

    int foldersChosen = 0;
    /// Every frame saved, in order.
    QStringList saved;
    /// Runs after each saved frame.
    std::function<void()> onSaved;

private:
    void frameArrived(const std::shared_ptr<FITSImage> &image)
    {
        // A missing image or an aborted batch ends the batch as failed and saves nothing.
        if (!image || aborted_) {
            remainingCount_ = 0;
            sequencer_.batchFailed();
            return;
        }
        // Finds the first unused index. If M31_001 and M31_002 exist, the next frame becomes
        // M31_003, which is how the second pass continues the numbering of the first.
        int index = 1;
        while (QFileInfo::exists(QStringLiteral("%1/%2_%3.fits").arg(folder_, name_.text()).arg(index, 3, 10, QLatin1Char('0'))))
            ++index;
        // A frame is recorded in saved only when saveTo returns a path.
        if (const auto path = image->saveTo(QStringLiteral("%1/%2_%3.fits").arg(folder_, name_.text()).arg(index, 3, 10, QLatin1Char('0')), false))
            saved << *path;
        // Runs before the decision below, so an abort pressed from the hook has already set
        // aborted_ when the branch is chosen.
        if (onSaved)
            onSaved();
        ++imageIndex_;
        // E.g. with a count of 2, the first frame leaves 1 and starts another exposure. The second
        // leaves 0 and reports the batch done.
        if (--remainingCount_ > 0 && !aborted_)
            camera_->startExposure(0, false, false);
        else if (aborted_)
            sequencer_.batchFailed();
        else
            sequencer_.batchDone();
    }

    QString root_;
    QVSequencerController &sequencer_;
    testkit::RecordingDelegate driverDelegate_;
    std::shared_ptr<QKCameraDriver> driver_;
    std::shared_ptr<QKCamera> camera_;
    mutable QComboBox iso_, shutter_, aperture_, duration_, timeLapse_, count_;
    mutable QLineEdit name_;
    QString folder_;
    qint64 imageIndex_ = 0;
    qint64 remainingCount_ = 0;
    bool aborted_ = false;
    // Starts true, so the first batch asks for a folder.
    std::atomic<bool> selectFolder_ = true;
};

class SequencerSimulator : public ::testing::Test {
protected:
    // Wires the sequencer to the simulator window before initializing it and showing the panel.
    SequencerSimulator()
    {
        sequencer.setCameraController(&cameraWindow);
        sequencer.initialize();
        sequencer.showPanel();
    }
    ~SequencerSimulator() override
    {
        // Pressing Execute again ends a running sequence, so a failed test does not leave
        // exposures going.
        if (sequencer.running()) {
            sequencer.execute();
            EXPECT_TRUE(testkit::runUntil([&] { return !sequencer.running(); }, 60s));
        }
    }
    void useRow(int row, const QString &name, const QString &count)
    {
        sequencer.useCheckbox(row)->setChecked(true);
        sequencer.nameText(row)->setText(name);
        sequencer.countCombo(row)->setCurrentText(count);
    }
    [[nodiscard]] QStringList savedNames() const
    {
        QStringList names;
        for (const QString &path : cameraWindow.saved)
            names << QFileInfo(path).dir().dirName() + QLatin1Char('/') + QFileInfo(path).fileName();
        return names;
    }
    [[nodiscard]] QString rowImage(int row) const { return QVSequencerController::statusImageName(sequencer.statusImage(row)); }

    testkit::ScopedSettings settings;
    QTemporaryDir root;
    QVSequencerController sequencer;
    // Declared after sequencer, which it holds by reference. It is destroyed first, disconnecting
    // the camera while the sequencer still exists.
    SimulatorCameraWindow cameraWindow{root.path(), sequencer};
};

TEST_F(SequencerSimulator, SavesEveryRowsFramesInOrderIntoTheOneFolderChosenFirst)
{
    ASSERT_TRUE(cameraWindow.device()) << "the camera simulator's samples are missing";
    useRow(1, QStringLiteral("M31"), QStringLiteral("2"));
    useRow(3, QStringLiteral("M42"), QStringLiteral("1"));
    useRow(4, QStringLiteral("M45"), QStringLiteral("3"));
    sequencer.repeatCombo()->setCurrentText(QStringLiteral("2"));
    QStringList texts;
    QObject::connect(&sequencer, &QVSequencerController::statusChanged, [&](const QString &, const QString &text) { texts << text; });
    sequencer.execute();
    ASSERT_TRUE(testkit::runUntil([&] { return !sequencer.running(); }, 60s));

    // Twelve frames in one folder. Indices continue across the two passes because each save takes
    // the first free index.
    EXPECT_EQ(savedNames(), (QStringList{"night1/M31_001.fits", "night1/M31_002.fits", "night1/M42_001.fits", "night1/M45_001.fits",
                                         "night1/M45_002.fits", "night1/M45_003.fits", "night1/M31_003.fits", "night1/M31_004.fits",
                                         "night1/M42_002.fits", "night1/M45_004.fits", "night1/M45_005.fits", "night1/M45_006.fits"}));
    EXPECT_EQ(cameraWindow.foldersChosen, 1);
    EXPECT_TRUE(cameraWindow.selectFolder());
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first(), QStringLiteral("Waiting..."));
    EXPECT_TRUE(texts.contains(QStringLiteral("[1/1] Waiting...")));
    EXPECT_TRUE(texts.contains(QStringLiteral("[2/4] Waiting for imager...")));
    EXPECT_EQ(texts.last(), QStringLiteral("Ready"));
    EXPECT_EQ(QVSequencerController::statusImageName(sequencer.statusImage()), QStringLiteral("NSStatusAvailable"));
    for (const QString &path : cameraWindow.saved) {
        const QString verdict = fitsverify(path);
        EXPECT_TRUE(verdict.startsWith(QStringLiteral("verification OK"))) << path << ": " << verdict;
    }
}

TEST_F(SequencerSimulator, AnAbortDuringABatchEndsTheSequenceThere)
{
    ASSERT_TRUE(cameraWindow.device()) << "the camera simulator's samples are missing";
    // Fifty frames in row 1 make sure the abort lands in the middle of the batch.
    useRow(1, QStringLiteral("M31"), QStringLiteral("50"));
    useRow(2, QStringLiteral("M42"), QStringLiteral("1"));
    // Presses Execute again after the first frame is saved, which ends the sequence in row 1.
    cameraWindow.onSaved = [&] {
        if (cameraWindow.saved.size() == 1)
            sequencer.execute();
    };
    sequencer.execute();
    ASSERT_TRUE(testkit::runUntil([&] { return !sequencer.running(); }, 60s));
    EXPECT_EQ(cameraWindow.saved.size(), 1);
    EXPECT_EQ(rowImage(1), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(rowImage(2), QStringLiteral("NSStatusNone"));
    EXPECT_EQ(sequencer.statusText()->text(), QStringLiteral("Sequence 1 failed"));
}

} // namespace
