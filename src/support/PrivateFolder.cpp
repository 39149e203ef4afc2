#include "support/PrivateFolder.h"

#include <QDebug>
#include <QDir>
#include <QTemporaryDir>

QString privateFolder()
{
    // QTemporaryDir makes the folder with mode 0700 and removes it when the process ends normally.
    static const QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/Queltvor-XXXXXX"));
    static const QString path = [] {
        if (!folder.isValid()) {
            qWarning("privateFolder: cannot make a private temporary folder: %s", qPrintable(folder.errorString()));
            return QString();
        }
        return folder.path();
    }();
    return path;
}
