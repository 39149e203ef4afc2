/*
 * Replaces the Qt message handler with one that appends each message's text to a process-wide
 * list, under a mutex, while recording is on. There is only one list, so a new recorder clears
 * what an earlier one kept.
 */
#include "LogRecorder.h"

#include <mutex>

namespace testkit {
namespace {

std::mutex recorderMutex;
QStringList recordedLines;
bool recording = false;

void record(QtMsgType, const QMessageLogContext &, const QString &text)
{
    std::lock_guard lock(recorderMutex);
    if (recording)
        recordedLines << text;
}

} // namespace

LogRecorder::LogRecorder()
{
    {
        std::lock_guard lock(recorderMutex);
        recordedLines.clear();
        recording = true;
    }
    previous_ = qInstallMessageHandler(&record);
}

LogRecorder::~LogRecorder()
{
    qInstallMessageHandler(previous_);
    std::lock_guard lock(recorderMutex);
    // The flag goes off after the old handler is back, so a message that record is still handling
    // on another thread is dropped.
    recording = false;
}

QStringList LogRecorder::lines() const
{
    std::lock_guard lock(recorderMutex);
    return recordedLines;
}

QStringList LogRecorder::linesContaining(const QString &text) const
{
    return lines().filter(text);
}

int LogRecorder::count(const QString &prefix) const
{
    int n = 0;
    // lines() returns a copy taken under the lock, so counting runs without holding it.
    for (const QString &line : lines())
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

void LogRecorder::clear()
{
    std::lock_guard lock(recorderMutex);
    recordedLines.clear();
}

} // namespace testkit
