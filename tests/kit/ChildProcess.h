#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;

#include <chrono>
#include <utility>
#include <vector>

namespace testkit {

/// What a test run in a child process left behind.
struct ChildResult {
    bool finished = false;  // false: still running at the deadline (then killed)
    int exitCode = -1;      // -1 when it crashed
    QByteArray output;      // standard output and error together
};

/// How long a child may run before it counts as hung.
constexpr std::chrono::seconds childDeadline{30};

/// True inside the child started by runTestInChild: the test then plays the child's part.
[[nodiscard]] bool inChildProcess();

/// Runs one test of this program (gtest name "Suite.Name") in a fresh process with the extra
/// environment variables, for what needs a process of its own: start-up locale, exit behaviour.
[[nodiscard]] ChildResult runTestInChild(const QString &testName,
                                         const std::vector<std::pair<QString, QString>> &environment = {},
                                         std::chrono::milliseconds deadline = childDeadline);

/// The same, with the child started with only these signals ignored (as nohup or a shell's background job starts a
/// program) and every other signal's action the default one.
[[nodiscard]] ChildResult runTestInChildIgnoring(const std::vector<int> &ignoredSignals, const QString &testName,
                                                 const std::vector<std::pair<QString, QString>> &environment = {});

/// Starts an outside program so that it ends with the test process, also when that is killed (a
/// time-out, a crash): a daemon left behind keeps its port or names and spoils the next runs.
void startDyingWithTest(QProcess &process, const QString &program, const QStringList &arguments);

} // namespace testkit
