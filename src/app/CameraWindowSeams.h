#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QKCameraDriver;
class QKDriverDelegate;
class QWidget;

/// Asks the user for a folder. Main thread only.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    /// Shows a chooser of folders (which may also create one) as a sheet on `parent`, starting in
    /// `start`, and returns at once. `done` runs once on the main thread: none on Cancel, otherwise
    /// the chosen path (empty when the chooser gave none).
    virtual void chooseFolder(QWidget *parent, const QString &prompt, const QString &start,
                              std::function<void(std::optional<QString>)> done) = 0;
};

/// The program's own chooser: a window-modal folder dialog.
class DialogFolderChooser : public FolderChooser {
public:
    void chooseFolder(QWidget *parent, const QString &prompt, const QString &start,
                      std::function<void(std::optional<QString>)> done) override;
};

/// Makes a camera driver reporting to the delegate; nullptr when the driver is not available.
using CameraDriverFactory = std::function<std::shared_ptr<QKCameraDriver>(QKDriverDelegate &)>;
