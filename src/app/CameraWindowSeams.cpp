/*
 * Opens a window-modal folder dialog and reports its outcome through a callback once the dialog
 * closes, without blocking the caller.
 */
#include "app/CameraWindowSeams.h"

#include <QFileDialog>
#include <QPointer>

void DialogFolderChooser::chooseFolder(QWidget *parent, const QString &prompt, const QString &start,
                                       std::function<void(std::optional<QString>)> done)
{
    auto *dialog = new QFileDialog(parent, prompt, start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, prompt);
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog deletes itself after closing, which also disconnects the lambda whose context
    // object it is.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto shared = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, shared](int result) {
        if (result != QDialog::Accepted) {
            (*shared)(std::nullopt);
            return;
        }
        const QStringList files = dialog->selectedFiles();
        (*shared)(files.isEmpty() ? QString() : files.first());
    });
    // open() returns at once; the outcome arrives through finished.
    dialog->open();
}
