#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

/// One window's status line: shows what the program is doing and writes each new message to the log,
/// so the log keeps the history of what the status lines said.
class QKStatusController : public QObject {
    Q_OBJECT
public:
    explicit QKStatusController(QLabel *statusText = nullptr, QObject *parent = nullptr);

    /// The field that shows the message.
    [[nodiscard]] QLabel *statusText() const { return statusText_; }
    /// Shows messages as plain text on one line: a device's or peer's text is never read as markup, and no
    /// message changes the size of the window that holds the field.
    void setStatusText(QLabel *statusText);
    /// The last message shown, translated, filled and cut to one line; empty before the first.
    [[nodiscard]] QString lastMessage() const { return lastMessage_; }

    /// Translates the English format, fills it with the arguments, cuts the result to one line and, when
    /// that differs from the last message shown, shows it and logs the English format filled likewise.
    /// The field shows a message wider than itself ending in an ellipsis.
    /// From another thread the call hops to the main thread, keeping the order of that thread's posts.
    void postMessage(const QString &format, const QVariantList &arguments = {});
    /// Logs the English format filled with the arguments, cut to one line; the status line is left alone.
    void logMessage(const QString &format, const QVariantList &arguments = {});

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void show(const QString &format, const QVariantList &arguments);
    void showLastMessage();

    QPointer<QLabel> statusText_;
    QString lastMessage_;
};
