#include "app/QKStatusController.h"

#include "app/MessageFormat.h"
#include "support/Dispatch.h"
#include "support/TextConversions.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace {

// Outside texts (a device's message or name, a peer's text) can be megabytes long or hold many lines, and
// laying one out holds the main thread. The program's own messages, a file's path included, stay far below
// this, and even a line across a 4K screen shows fewer characters.
constexpr qsizetype messageLength = 1024;

} // namespace

QKStatusController::QKStatusController(QLabel *statusText, QObject *parent) : QObject(parent)
{
    setStatusText(statusText);
}

void QKStatusController::setStatusText(QLabel *statusText)
{
    if (statusText_)
        statusText_->removeEventFilter(this);
    statusText_ = statusText;
    if (!statusText_)
        return;
    statusText_->setTextFormat(Qt::PlainText);
    // The field never asks for its text's width, so no message widens its window.
    statusText_->setWordWrap(false);
    QSizePolicy policy = statusText_->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    statusText_->setSizePolicy(policy);
    statusText_->installEventFilter(this);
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
    const QString message = boundedLine(formatMessage(translated, arguments), messageLength);
    if (message == lastMessage_)
        return;
    lastMessage_ = message;
    showLastMessage();
    logMessage(format, arguments);
}

void QKStatusController::showLastMessage()
{
    if (!statusText_)
        return;
    // A hidden field's width means nothing yet; it is fitted when shown.
    const QFontMetrics metrics = statusText_->fontMetrics();
    const int width = statusText_->contentsRect().width();
    statusText_->setText(statusText_->isVisible() ? metrics.elidedText(lastMessage_, Qt::ElideRight, width) : lastMessage_);
}

bool QKStatusController::eventFilter(QObject *watched, QEvent *event)
{
    // Fitted again from the whole message whenever the field's width may have changed.
    if (watched == statusText_ && !lastMessage_.isEmpty() && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
        showLastMessage();
    return QObject::eventFilter(watched, event);
}

void QKStatusController::logMessage(const QString &format, const QVariantList &arguments)
{
    qInfo().noquote() << boundedLine(formatMessage(format, arguments), messageLength);
}
