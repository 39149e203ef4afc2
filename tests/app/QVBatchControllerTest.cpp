/*
 * Tests the batch list controller: frames saved through it are listed by the path actually
 * written, and the browse segments and menu items step through that list, reading each file anew
 * and handing it to a recording image window. The fixture wires a segmented control, three menu
 * actions, a status controller and the recording window into the controller's outlets, and only
 * then calls initialize. Each test then checks the list, the index, the six enabled states and the
 * last status message.
 */
#include "app/QKSegmentedControl.h"
#include "app/QKStatusController.h"
#include "app/QVBatchController.h"
#include "image/FITSImage.h"

#include "AppFakes.h"
#include "QtPrinters.h"
#include "Settings.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// A frame whose first sample tells it apart from the others.
std::shared_ptr<FITSImage> numberedFrame(uint16_t number)
{
    // Sixteen samples of 1000 fill a 4 by 4 frame; only the first is overwritten, so shownNumbers
    // can tell which frame was read back.
    FITSImage::Plane plane(16, 1000);
    plane[0] = number;
    return std::make_shared<FITSImage>(4, 4, std::move(plane));
}

class BatchList : public ::testing::Test {
protected:
    BatchList()
    {
        browseButtons.setLabels({QStringLiteral("<"), QStringLiteral("Show"), QStringLiteral(">")});
        QVBatchController::Outlets outlets;
        outlets.browseButtons = &browseButtons;
        outlets.imageController = &imageWindow;
        outlets.statusController = &statusController;
        outlets.previousImageMenu = &previousMenu;
        outlets.showInFinderMenu = &showMenu;
        outlets.nextImageMenu = &nextMenu;
        batch = std::make_unique<QVBatchController>(outlets);
        // initialize runs only after every outlet is set; on the still empty list it must leave
        // every browse control disabled, as the first test checks.
        batch->initialize();
    }

    // Every file a test saves goes into the temporary folder, so nothing outlives the fixture.
    QString path(const QString &name) const { return folder.filePath(name); }
    /// The first sample of every frame shown, in order.
    std::vector<int> shownNumbers() const
    {
        std::vector<int> numbers;
        for (const auto &image : imageWindow.viewed)
            numbers.push_back(image->gray()[0]);
        return numbers;
    }
    /// Enabled states: control, segment 0, segment 2, previous, show, next.
    std::vector<bool> enabled() const
    {
        return {browseButtons.isEnabled(),   browseButtons.isSegmentEnabled(0), browseButtons.isSegmentEnabled(2),
                previousMenu.isEnabled(),    showMenu.isEnabled(),              nextMenu.isEnabled()};
    }
    void saveThree()
    {
        // Saves frames 1, 2 and 3 as frame_1.fits to frame_3.fits, which leaves the index at 3, on
        // the last frame.
        for (uint16_t number : {1, 2, 3})
            batch->save(numberedFrame(number), path(QStringLiteral("frame_%1.fits").arg(number)));
    }

    testkit::ScopedSettings settings;
    QTemporaryDir folder;
    testkit::CallLog log;
    testkit::RecordingImageWindow imageWindow{log};
    QLabel statusText;
    QKStatusController statusController{&statusText};
    QKSegmentedControl browseButtons;
    QAction previousMenu;
    QAction showMenu;
    QAction nextMenu;
    std::unique_ptr<QVBatchController> batch;
};

TEST_F(BatchList, StartsEmptyWithEveryBrowseControlDisabled)
{
    EXPECT_EQ(batch->index(), 0);
    EXPECT_EQ(enabled(), (std::vector<bool>(6, false)));
    batch->previousImage();
    batch->nextImage();
    batch->showInFinder();
    EXPECT_TRUE(imageWindow.viewed.isEmpty()) << "a browse action on an empty list does nothing";
    EXPECT_TRUE(statusController.lastMessage().isEmpty());
}

TEST_F(BatchList, SavesFramesAndStepsThroughThemReadAnewFromTheirFiles)
{
    saveThree();
    EXPECT_EQ(batch->batch(), (QStringList{path("frame_1.fits"), path("frame_2.fits"), path("frame_3.fits")}));
    // The index counts from 1 and points at the last saved frame; 0 stands for the empty list.
    EXPECT_EQ(batch->index(), 3);
    EXPECT_EQ(statusController.lastMessage(), QStringLiteral("Image %1 saved").arg(path("frame_3.fits")));
    EXPECT_TRUE(imageWindow.viewed.isEmpty()) << "saving shows nothing";
    // On the last frame only the previous side is enabled: segment 0 and the previous menu are on,
    // segment 2 and the next menu are off.
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, false, true, true, false}));

    batch->previousImage();
    batch->previousImage();
    EXPECT_EQ(batch->index(), 1);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, true, false, true, true}));
    EXPECT_EQ(statusController.lastMessage(), QStringLiteral("Image %1").arg(path("frame_1.fits")));
    batch->previousImage();
    EXPECT_EQ(batch->index(), 1) << "previous at the first frame stays";
    batch->nextImage();
    // Trace: two previous steps show frames 2 and 1, the previous step at the first frame shows 1
    // again, and next shows 2. A step that cannot move still reads and shows the current frame.
    EXPECT_EQ(shownNumbers(), (std::vector<int>{2, 1, 1, 2}));
    for (const auto &image : imageWindow.viewed)
        EXPECT_FALSE(image->path().isEmpty()) << "read from its file";

    batch->nextImage();
    batch->nextImage();
    EXPECT_EQ(batch->index(), 3) << "next at the last frame stays";
    EXPECT_EQ(shownNumbers().back(), 3);
    // Both the step onto frame 3 and the step past it show frame 3.
    EXPECT_EQ(shownNumbers()[shownNumbers().size() - 2], 3);
}

TEST_F(BatchList, ATakenNameListsTheFileActuallyWritten)
{
    // Another file already holds the wanted name, so the save must choose a different one.
    QFile taken(path("frame_1.fits"));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("someone else's");
    taken.close();
    batch->save(numberedFrame(1), path("frame_1.fits"));
    ASSERT_EQ(batch->batch().size(), 1);
    const QString written = batch->batch().front();
    EXPECT_NE(written, path("frame_1.fits"));
    EXPECT_TRUE(QFile::exists(written));
    EXPECT_EQ(statusController.lastMessage(), QStringLiteral("Image %1 saved").arg(written));
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    EXPECT_EQ(taken.readAll(), QByteArray("someone else's")) << "nothing overwritten";
}

TEST_F(BatchList, AFailedSaveBetweenTwoGoodOnesLeavesTheListAsItWas)
{
    batch->save(numberedFrame(1), path("frame_1.fits"));
    // The folder "missing" does not exist, so this save fails and adds nothing to the list.
    batch->save(numberedFrame(2), path("missing/frame_2.fits"));
    EXPECT_EQ(statusController.lastMessage(), QStringLiteral("Failed to save image"));
    EXPECT_EQ(batch->batch().size(), 1);
    EXPECT_EQ(batch->index(), 1);
    batch->save(numberedFrame(3), path("frame_3.fits"));
    EXPECT_EQ(batch->batch(), (QStringList{path("frame_1.fits"), path("frame_3.fits")}));
    EXPECT_EQ(batch->index(), 2);
}

TEST_F(BatchList, ResetEmptiesTheListAndDisablesTheControls)
{
    saveThree();
    batch->previousImage();
    batch->reset();
    EXPECT_TRUE(batch->batch().isEmpty());
    EXPECT_EQ(batch->index(), 0);
    EXPECT_FALSE(browseButtons.isEnabled());
    EXPECT_FALSE(previousMenu.isEnabled());
    EXPECT_FALSE(showMenu.isEnabled());
    EXPECT_FALSE(nextMenu.isEnabled());
}

TEST_F(BatchList, AFileGoneSinceItWasSavedKeepsTheFrameShown)
{
    saveThree();
    // Frame 2's file is deleted after it was listed and before the step back reaches it.
    ASSERT_TRUE(QFile::remove(path("frame_2.fits")));
    batch->previousImage();
    // The index still moves to 2, but nothing is shown and the status line names the file that
    // could not be read.
    EXPECT_EQ(batch->index(), 2);
    EXPECT_TRUE(imageWindow.viewed.isEmpty());
    EXPECT_EQ(statusController.lastMessage(), QStringLiteral("Cannot read %1").arg(path("frame_2.fits")));
}

TEST_F(BatchList, TheSegmentsAndMenuItemsBrowse)
{
    saveThree();
    // Segment 0 browses back and segment 2 forward, matching the labels the fixture set.
    browseButtons.button(0)->click();
    EXPECT_EQ(batch->index(), 2);
    previousMenu.trigger();
    EXPECT_EQ(batch->index(), 1);
    browseButtons.button(2)->click();
    nextMenu.trigger();
    EXPECT_EQ(batch->index(), 3);
    EXPECT_EQ(shownNumbers(), (std::vector<int>{2, 1, 2, 3}));
}

} // namespace
