/*
 * Runs a single test of this program again in a fresh child process, chosen with a gtest filter,
 * and collects its merged output and exit code. The child knows its part through an environment
 * variable that inChildProcess checks. runChild does the work for both public entry points; the
 * second also resets the child's signal actions before exec. startDyingWithTest launches another
 * program through setpriv, so that the program gets SIGTERM when its parent ends.
 */
#include "ChildProcess.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

namespace testkit {

namespace {

const char childVariable[] = "QUELTVOR_TEST_CHILD";

ChildResult runChild(const QString &testName, const std::vector<std::pair<QString, QString>> &environment,
                     std::chrono::milliseconds deadline, const std::vector<int> *ignoredSignals)
{
    // The child inherits this process's whole environment plus the marker. Extra variables are
    // inserted after it, so they override inherited ones of the same name, the marker included.
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    childEnvironment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    for (const auto &[name, value] : environment)
        childEnvironment.insert(name, value);

    QProcess child;
    child.setProcessEnvironment(childEnvironment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    if (ignoredSignals) {
        // Runs between fork and exec, where only async-signal-safe calls are allowed. Signals this process was
        // started with ignored (a nohup run, a background job) would be the child's too.
        child.setChildProcessModifier([ignoredSignals] {
            // Real-time signals from SIGRTMIN up are left as inherited.
            for (int signal = 1; signal < SIGRTMIN; ++signal)
                ::signal(signal, SIG_DFL);
            for (const int signal : *ignoredSignals)
                ::signal(signal, SIG_IGN);
        });
    }
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testName});
    ChildResult result;
    // waitForFinished takes whole milliseconds as an int, so the default 30-second deadline
    // becomes 30000.
    result.finished = child.waitForFinished(int(deadline.count()));
    if (!result.finished) {
        // A hung child is killed and then reaped, so its output so far can still be read and it
        // does not outlive the test.
        child.kill();
        child.waitForFinished();
    }
    result.output = child.readAll();
    // exitCode stays -1 after a crash or a kill; only a normal exit reports a code.
    if (result.finished && child.exitStatus() == QProcess::NormalExit)
        result.exitCode = child.exitCode();
    return result;
}

} // namespace

bool inChildProcess()
{
    return qEnvironmentVariableIsSet(childVariable);
}

ChildResult runTestInChild(const QString &testName, const std::vector<std::pair<QString, QString>> &environment,
                           std::chrono::milliseconds deadline)
{
    return runChild(testName, environment, deadline, nullptr);
}

ChildResult runTestInChildIgnoring(const std::vector<int> &ignoredSignals, const QString &testName,
                                   const std::vector<std::pair<QString, QString>> &environment)
{
    return runChild(testName, environment, childDeadline, &ignoredSignals);
}

void startDyingWithTest(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--pdeathsig"), QStringLiteral("TERM"), program} + arguments);
}

} // namespace testkit
