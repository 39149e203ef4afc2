#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testkit {

/// Collects every log line written while it lives, from any thread; the log handler before it is
/// put back when it ends. One recorder at a time.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    [[nodiscard]] QStringList lines() const;
    /// The lines that hold the text.
    [[nodiscard]] QStringList linesContaining(const QString &text) const;
    /// How many lines begin with the prefix.
    [[nodiscard]] int count(const QString &prefix) const;
    [[nodiscard]] bool contains(const QString &text) const { return !linesContaining(text).isEmpty(); }
    void clear();

private:
    QtMessageHandler previous_ = nullptr;
};

} // namespace testkit
