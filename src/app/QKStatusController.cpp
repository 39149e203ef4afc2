#include "app/QKStatusController.h"

#include "app/MessageFormat.h"
#include "support/Dispatch.h"

#include <QCoreApplication>
#include <QThread>

QKStatusController::QKStatusController(QLabel *statusText, QObject *parent) : QObject(parent)
{
    setStatusText(statusText);
}

void QKStatusController::setStatusText(QLabel *statusText)
{
    statusText_ = statusText;
    if (statusText_)
        statusText_->setTextFormat(Qt::PlainText);
}

void QKStatusController::postMessage(const QString &format, const QVariantList &arguments)
{
    if (QThread::currentThread() != thread()) {
        // Messages posted from a driver or connection thread must not touch the field there.
        runOnMainQueue([self = QPointer(this), format, arguments] {
            if (self)
                self->show(format, arguments);
        });
        return;
    }
    show(format, arguments);
}

void QKStatusController::show(const QString &format, const QVariantList &arguments)
{
    const QByteArray source = format.toUtf8();
    const QString translated = QCoreApplication::translate("QKStatusController", source.constData());
    const QString message = formatMessage(translated, arguments);
    if (message == lastMessage_)
        return;
    lastMessage_ = message;
    if (statusText_)
        statusText_->setText(message);
    logMessage(format, arguments);
}

void QKStatusController::logMessage(const QString &format, const QVariantList &arguments)
{
    qInfo().noquote() << formatMessage(format, arguments);
}
