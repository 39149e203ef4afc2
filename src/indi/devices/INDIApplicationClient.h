#pragma once

#include "platform/dnssd/DNSSDService.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class DNSSDBrowser;
class DNSSDResolver;
class QKStream;

/// Sends short INDI requests to a companion application that serves a device named after itself and
/// publishes it as the "_indi._tcp" service of the same name in "local.".
///
/// The service is browsed for from creation on; once found it is resolved and connected to off the main
/// thread, and the peer's replies are read and dropped there. Requests are queued whole on the
/// connection and never wait for the peer: any thread may make them. The DNS-SD notifications and the
/// hooks run on the main thread.
class INDIApplicationClient : public QObject {
public:
    /// Item names with their numbers or switch states, written in this order.
    using NumberValues = QList<QPair<QString, double>>;
    using SwitchValues = QList<QPair<QString, QString>>;

    /// Starts browsing for the application's service. Main thread.
    explicit INDIApplicationClient(const QString &application, QObject *parent = nullptr);
    ~INDIApplicationClient() override;

    INDIApplicationClient(const INDIApplicationClient &) = delete;
    INDIApplicationClient &operator=(const INDIApplicationClient &) = delete;

    /// The peer's service name, also the device named in every request.
    [[nodiscard]] const QString &application() const { return application_; }
    /// True while a connection to the peer is up and takes requests.
    [[nodiscard]] bool isOpened() const;

    /// Queues one "newNumberVector" request for the peer's device; false (nothing sent) while no
    /// connection is up or when the connection refuses it.
    [[nodiscard]] bool newNumberVector(const QString &property, const NumberValues &values,
                                       const std::optional<QString> &message = std::nullopt);
    /// The same for a "newSwitchVector" request.
    [[nodiscard]] bool newSwitchVector(const QString &property, const SwitchValues &values,
                                       const std::optional<QString> &message = std::nullopt);

    /// The request texts, one line each, ending in a line feed.
    [[nodiscard]] static QString numberVectorText(const QString &device, const QString &property,
                                                  const NumberValues &values, const std::optional<QString> &message);
    [[nodiscard]] static QString switchVectorText(const QString &device, const QString &property,
                                                  const SwitchValues &values, const std::optional<QString> &message);

    /// DNS-SD found a service of the type: the peer's, when its name is exactly the application's.
    void netServiceBrowserDidFindService(const DNSSDService &service, bool moreComing);
    /// The peer's service was resolved: connects to the address it gave, off the main thread.
    void netServiceDidResolveAddress(const DNSSDService &service);
    /// DNS-SD lost a service: when it is the peer's, the connection ends.
    void netServiceBrowserDidRemoveService(const DNSSDService &service, bool moreComing);

protected:
    /// Runs on the main thread once the connection to the peer is up.
    virtual void connected() {}
    /// Runs on the main thread when the peer's service has disappeared.
    virtual void disconnected() {}

private:
    void streamOpened(quint64 appearance, const std::shared_ptr<QKStream> &stream);
    [[nodiscard]] bool send(const QString &text);
    [[nodiscard]] std::shared_ptr<QKStream> takeStream();

    const QString application_;
    std::shared_ptr<DNSSDBrowser> browser_;
    std::shared_ptr<DNSSDResolver> resolver_;  // main thread
    std::optional<DNSSDService> netService_;   // main thread
    quint64 appearance_ = 0;  // main thread; a connection made for an earlier appearance is dropped

    mutable std::mutex streamMutex_;
    std::shared_ptr<QKStream> stream_;  // guarded by streamMutex_
};
