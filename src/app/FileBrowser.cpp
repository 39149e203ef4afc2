/*
 * Shows a file in the desktop's file manager through an asynchronous D-Bus ShowItems call. When
 * the session bus is not connected or the call fails, it opens the file's folder through
 * QDesktopServices instead. The reply is handled in the event loop by a watcher that deletes
 * itself.
 */
#include "app/FileBrowser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace {

constexpr int answerTimeout = 5000;   // ms: a file manager being started may take a moment

void openFolder(const QString &path)
{
    // absolutePath() is the folder holding the file, so "/data/M31_001.fits" opens "/data".
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    if (!QDesktopServices::openUrl(folder))
        qWarning("FileBrowser: the desktop cannot open %s", qUtf8Printable(folder.toString()));
}

} // namespace

void showInFileBrowser(const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, which is left empty.
    call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)} << QString();
    // A call with no answer within answerTimeout also ends in an error reply, so the folder still
    // opens.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, answerTimeout));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [path](QDBusPendingCallWatcher *answered) {
        const QDBusPendingReply<> reply = *answered;
        if (reply.isError()) {
            qInfo("FileBrowser: no file manager shows the file (%s); opening its folder",
                  qUtf8Printable(reply.error().name()));
            openFolder(path);
        }
        // The watcher lives only for this one answer.
        answered->deleteLater();
    });
}
