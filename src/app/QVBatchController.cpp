/*
 * Keeps the list of files written in the current batch and a 1-based cursor into it, and drives
 * the previous / show in file browser / next controls from them. save appends each written path
 * and moves the cursor to the newest entry, and reset empties the list. Both end in updateBrowser,
 * so the controls' enabled state follows the list and cursor. Stepping moves the cursor and calls
 * showCurrent, which reads the frame again from its file and hands it to the image window.
 */
#include "app/QVBatchController.h"

#include "app/FileBrowser.h"
#include "app/ImageWindowService.h"
#include "app/QKSegmentedControl.h"
#include "app/QKStatusController.h"
#include "image/FITSImage.h"

#include <QAction>

QVBatchController::QVBatchController(const Outlets &outlets, QObject *parent) : QObject(parent), o_(outlets)
{
    // Each control's user action goes to its operation; browser picks the operation from the
    // segment that was clicked.
    connect(o_.browseButtons, &QKSegmentedControl::clicked, this, &QVBatchController::browser);
    connect(o_.previousImageMenu, &QAction::triggered, this, &QVBatchController::previousImage);
    connect(o_.showInFinderMenu, &QAction::triggered, this, &QVBatchController::showInFinder);
    connect(o_.nextImageMenu, &QAction::triggered, this, &QVBatchController::nextImage);
}

void QVBatchController::initialize()
{
    updateBrowser();
}

void QVBatchController::reset()
{
    batch_.clear();
    index_ = 0;
    updateBrowser();
}

void QVBatchController::save(std::shared_ptr<FITSImage> image, const QString &name)
{
    // A null image and a failed write both give nullopt, and then nothing is added to the list.
    const std::optional<QString> written = image ? image->saveTo(name, false) : std::nullopt;
    if (!written) {
        o_.statusController->postMessage(QStringLiteral("Failed to save image"));
        return;
    }
    batch_ << *written;
    // The cursor jumps to the newest file: after the third save index_ is 3, so next is disabled
    // and previous enabled.
    index_ = int(batch_.size());
    updateBrowser();
    o_.statusController->postMessage(QStringLiteral("Image %@ saved"), {*written});
}

void QVBatchController::updateBrowser()
{
    const bool holding = !batch_.isEmpty();
    o_.browseButtons->setEnabled(holding);
    o_.showInFinderMenu->setEnabled(holding);
    if (!holding) {
        o_.previousImageMenu->setEnabled(false);
        o_.nextImageMenu->setEnabled(false);
        return;
    }
    // With a 1-based cursor, previous needs index_ of 2 or more. For a list of 3 at index 1,
    // previous is false and next is true (1 < 3).
    const bool previous = index_ >= 2;
    const bool next = index_ < batch_.size();
    o_.browseButtons->setSegmentEnabled(0, previous);
    o_.previousImageMenu->setEnabled(previous);
    o_.browseButtons->setSegmentEnabled(2, next);
    o_.nextImageMenu->setEnabled(next);
}

void QVBatchController::previousImage()
{
    if (batch_.isEmpty())
        return;
    if (index_ >= 2)
        --index_;
    updateBrowser();
    showCurrent();
}

void QVBatchController::nextImage()
{
    if (batch_.isEmpty())
        return;
    if (index_ < batch_.size())
        ++index_;
    updateBrowser();
    showCurrent();
}

void QVBatchController::showCurrent()
{
    // index_ is at least 1 here: callers return on an empty list, and save and the steps keep it
    // between 1 and the list size.
    const QString &path = batch_[index_ - 1];
    o_.statusController->postMessage(QStringLiteral("Image %@"), {path});
    std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
    if (!image) {
        // Moved or deleted since it was saved: the frame shown stays.
        o_.statusController->postMessage(QStringLiteral("Cannot read %@"), {path});
        return;
    }
    o_.imageController->view(image);
}

void QVBatchController::showInFinder()
{
    if (batch_.isEmpty())
        return;
    // index_ - 1 turns the 1-based cursor into the list position.
    showInFileBrowser(batch_[index_ - 1]);
}

void QVBatchController::browser()
{
    switch (o_.browseButtons->selectedSegment()) {
    case 0:
        previousImage();
        break;
    case 1:
        showInFinder();
        break;
    case 2:
        nextImage();
        break;
    default:
        break;
    }
}
