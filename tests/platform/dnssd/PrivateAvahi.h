#pragma once

// A D-Bus system bus and an Avahi daemon of the test's own, limited to the loopback interface.
// The bus lives in a temporary folder; the daemon runs in a private mount namespace with a fresh /run,
// so its pid file and socket never meet a system daemon's; a host name of its own keeps two such daemons
// (tests running side by side) from colliding on the loopback interface. Needs root (as tests and CI run).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "ChildProcess.h"

#include <gtest/gtest.h>

namespace dnssdtest {

class PrivateAvahi {
public:
    /// Starts the bus and points this process's system-bus address at it.
    PrivateAvahi()
    {
        const QString socket = folder_.filePath(QStringLiteral("system_bus_socket"));
        writeFile(QStringLiteral("bus.conf"),
                  QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>\n"
                                 "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n")
                      .arg(socket));
        writeFile(QStringLiteral("avahi.conf"),
                  QStringLiteral("[server]\nhost-name=queltvor-test-%1\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                                 "enable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                 "[wide-area]\nenable-wide-area=no\n"
                                 "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n")
                      .arg(QCoreApplication::applicationPid()));
        bus_.setProcessChannelMode(QProcess::MergedChannels);
        testkit::startDyingWithTest(bus_, QStringLiteral("dbus-daemon"),
                           {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + folder_.filePath(QStringLiteral("bus.conf"))});
        busAddress_ = QStringLiteral("unix:path=") + socket;
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.toUtf8());
        const QDeadlineTimer deadline(10000);
        while (!QFile::exists(socket) && !deadline.hasExpired() && bus_.state() != QProcess::NotRunning)
            QThread::msleep(10);
        busRunning_ = QFile::exists(socket);
    }

    ~PrivateAvahi()
    {
        stopAvahi();
        bus_.terminate();
        bus_.waitForFinished(5000);
    }

    bool busRunning() const { return busRunning_; }

    /// Starts the daemon and waits until it serves; true when it does.
    bool startAvahi()
    {
        if (avahi_.state() != QProcess::NotRunning)
            return true;
        avahiLog_.clear();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress_);
        avahi_.setProcessEnvironment(environment);
        avahi_.setProcessChannelMode(QProcess::MergedChannels);
        const QString command = QStringLiteral("mount -t tmpfs tmpfs /run && exec avahi-daemon -f %1 --no-drop-root "
                                               "--no-chroot --no-rlimits --no-proc-title")
                                    .arg(folder_.filePath(QStringLiteral("avahi.conf")));
        testkit::startDyingWithTest(avahi_, QStringLiteral("unshare"),
                           {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                            QStringLiteral("-c"), command});
        const QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            avahi_.waitForReadyRead(50);
            avahiLog_ += QString::fromUtf8(avahi_.readAll());
            if (avahiLog_.contains(QLatin1String("Server startup complete")))
                return true;
            if (avahi_.state() == QProcess::NotRunning)
                break;
        }
        ADD_FAILURE() << "avahi-daemon did not start:\n" << avahiLog_.toStdString();
        return false;
    }

    void stopAvahi()
    {
        if (avahi_.state() == QProcess::NotRunning)
            return;
        avahi_.terminate();
        avahi_.waitForFinished(5000);
        avahiLog_ += QString::fromUtf8(avahi_.readAll());
    }

    /// What the daemon has written so far.
    QString avahiLog()
    {
        avahiLog_ += QString::fromUtf8(avahi_.readAll());
        return avahiLog_;
    }

private:
    void writeFile(const QString &name, const QString &text)
    {
        QFile file(folder_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    QTemporaryDir folder_;
    QProcess bus_;
    QProcess avahi_;
    QString busAddress_;
    QString avahiLog_;
    bool busRunning_ = false;
};

/// One bus for a whole test program, since the process's DNS-SD connection is made once. Register it with
/// ::testing::AddGlobalTestEnvironment(new dnssdtest::PeersEnvironment); tests start the daemon themselves.
class PeersEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        instance() = new PrivateAvahi;
        ASSERT_TRUE(instance()->busRunning()) << "dbus-daemon did not start";
    }
    void TearDown() override
    {
        delete instance();
        instance() = nullptr;
    }
    static PrivateAvahi &peers() { return *instance(); }

private:
    static PrivateAvahi *&instance()
    {
        static PrivateAvahi *peers = nullptr;
        return peers;
    }
};

} // namespace dnssdtest
