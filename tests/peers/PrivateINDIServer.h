#pragma once

#include "../indi/NetTestSupport.h"
#include "ChildProcess.h"
#include "indi/QKStream.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

// indiserver with the given drivers on a private loopback port and local socket path.
class PrivateINDIServer {
public:
    /// Port 0 takes a port that nobody listens on. A device name given is taken by the (one) driver in
    /// place of its own.
    explicit PrivateINDIServer(const QStringList &drivers, int port = 0, const QString &deviceName = QString())
        : drivers_(drivers), port_(port > 0 ? port : nettest::unusedPort())
    {
        if (!deviceName.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("INDIDEV"), deviceName);
            process_.setProcessEnvironment(environment);
        }
        start();
    }
    ~PrivateINDIServer() { stop(); }

    /// Starts the server (again) on its port and waits until it accepts; false when it does not.
    bool start()
    {
        if (process_.state() != QProcess::NotRunning)
            return running_;
        running_ = false;
        process_.setProcessChannelMode(QProcess::MergedChannels);
        testkit::startDyingWithTest(process_, QStringLiteral("indiserver"),
                                    QStringList{QStringLiteral("-p"), QString::number(port_), QStringLiteral("-u"),
                                                folder_.filePath(QStringLiteral("indiserver")), QStringLiteral("-r"), QStringLiteral("0")}
                                        + drivers_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline && process_.state() != QProcess::NotRunning) {
            if (QKStream::initWithHost(QStringLiteral("127.0.0.1"), port_)) {
                running_ = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool isRunning() const { return running_; }
    int port() const { return port_; }
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        running_ = false;
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(5000);
    }

    /// Every "property.item" of the device with the value indi_getprop reads for it.
    QMap<QString, QString> allValues(const QString &device) const
    {
        QProcess getprop;
        getprop.start(QStringLiteral("indi_getprop"), {QStringLiteral("-p"), QString::number(port_), QStringLiteral("-t"),
                                                       QStringLiteral("3"), device + QStringLiteral(".*.*")});
        getprop.waitForFinished(15000);
        QMap<QString, QString> values;
        for (const QString &line : QString::fromUtf8(getprop.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const qsizetype equals = line.indexOf(QLatin1Char('='));
            if (line.startsWith(device + QLatin1Char('.')) && equals > 0)
                values.insert(line.mid(device.size() + 1, equals - device.size() - 1), line.mid(equals + 1));
        }
        return values;
    }

    /// The value indi_getprop reads for "device.property.item", or empty.
    QString getprop(const QString &key) const
    {
        QProcess getprop;
        getprop.start(QStringLiteral("indi_getprop"), {QStringLiteral("-p"), QString::number(port_), QStringLiteral("-t"),
                                                       QStringLiteral("5"), key});
        getprop.waitForFinished(15000);
        const QString line = QString::fromUtf8(getprop.readAllStandardOutput()).trimmed();
        return line.startsWith(key + QLatin1Char('=')) ? line.mid(key.size() + 1) : QString();
    }

private:
    const QStringList drivers_;
    QTemporaryDir folder_;
    QProcess process_;
    int port_ = 0;
    bool running_ = false;
};

