#pragma once
// fitsverify as the judge of saved frames.

#include <QProcess>
#include <QString>

/// fitsverify's quiet verdict ("verification OK: <file>"), or why it did not run or failed.
inline QString fitsverify(const QString &path)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("fitsverify"), {QStringLiteral("-q"), path});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("fitsverify did not run: ") + process.errorString();
    const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return process.exitCode() == 0 ? output : QStringLiteral("exit code %1: ").arg(process.exitCode()) + output;
}
