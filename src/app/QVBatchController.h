#pragma once

#include "app/BatchListService.h"
#include "app/ControllerService.h"

#include <QObject>
#include <QStringList>

class ImageWindowService;
class QAction;
class QKSegmentedControl;
class QKStatusController;

/// The batch list: saves each frame of the running batch without overwriting and keeps the files
/// written, so that the user can step through them in the image window and show one in the file
/// browser. Main thread only.
class QVBatchController : public QObject, public ControllerService, public BatchListService {
    Q_OBJECT
public:
    /// The controls and neighbours the list works; none owned, every one required.
    struct Outlets {
        QKSegmentedControl *browseButtons = nullptr;   // previous, show in file browser, next
        ImageWindowService *imageController = nullptr;
        QKStatusController *statusController = nullptr;
        QAction *previousImageMenu = nullptr;
        QAction *showInFinderMenu = nullptr;
        QAction *nextImageMenu = nullptr;
    };

    /// Ties the controls' user actions to the operations below.
    explicit QVBatchController(const Outlets &outlets, QObject *parent = nullptr);

    /// The files written in the current batch, in the order of saving.
    [[nodiscard]] const QStringList &batch() const { return batch_; }
    /// 1-based position of the frame the browser stands at; 0 while the list is empty.
    [[nodiscard]] int index() const { return index_; }

    // ControllerService
    void initialize() override;
    void loadPreferences() override {}
    void savePreferences() override {}

    // BatchListService
    void reset() override;
    void save(std::shared_ptr<FITSImage> image, const QString &name) override;

    /// Enables the controls from the list and the browser's position.
    void updateBrowser();
    /// Steps back (or stays at the first frame) and shows that frame read anew from its file.
    void previousImage();
    /// Steps on (or stays at the last frame) and shows that frame read anew from its file.
    void nextImage();
    /// Shows the current frame's file selected in the file browser.
    void showInFinder();
    /// By the browse control's selected segment: previous, show in file browser, next.
    void browser();

private:
    void showCurrent();

    Outlets o_;
    QStringList batch_;
    int index_ = 0;
};
