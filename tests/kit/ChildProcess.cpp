#include "ChildProcess.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

namespace testkit {

namespace {
const char childVariable[] = "QUELTVOR_TEST_CHILD";
}

bool inChildProcess()
{
    return qEnvironmentVariableIsSet(childVariable);
}

ChildResult runTestInChild(const QString &testName, const std::vector<std::pair<QString, QString>> &environment,
                           std::chrono::milliseconds deadline)
{
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    childEnvironment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    for (const auto &[name, value] : environment)
        childEnvironment.insert(name, value);

    QProcess child;
    child.setProcessEnvironment(childEnvironment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testName});
    ChildResult result;
    result.finished = child.waitForFinished(int(deadline.count()));
    if (!result.finished) {
        child.kill();
        child.waitForFinished();
    }
    result.output = child.readAll();
    if (result.finished && child.exitStatus() == QProcess::NormalExit)
        result.exitCode = child.exitCode();
    return result;
}

void startDyingWithTest(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--pdeathsig"), QStringLiteral("TERM"), program} + arguments);
}

} // namespace testkit
