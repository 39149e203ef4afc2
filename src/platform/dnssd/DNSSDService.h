#pragma once

#include <QHashFunctions>
#include <QString>

/// One DNS-SD service record: published, found by browsing, resolved, or made locally for a server that
/// the user adds by hand. Two records are the same service when name, type and domain are equal.
/// Domains and host names are kept with their trailing dot ("local.", "observatory.local.").
class DNSSDService {
public:
    DNSSDService() = default;
    DNSSDService(const QString &name, const QString &type, const QString &domain, int port = -1);

    const QString &name() const { return name_; }
    const QString &type() const { return type_; }
    /// The empty text for the default domains.
    const QString &domain() const { return domain_; }
    /// -1 until resolved, for a found service.
    int port() const { return port_; }
    /// The resolved host name; empty until resolved.
    const QString &hostName() const { return hostName_; }
    /// The resolved IPv4 address as text; empty until resolved.
    const QString &address() const { return address_; }
    /// The network interface it was found on; 0 for any.
    int interfaceIndex() const { return interfaceIndex_; }
    /// The host to connect to: the resolved host name without its dot, else the name and the domain.
    QString host() const;

    void setName(const QString &name) { name_ = name; }
    void setPort(int port) { port_ = port; }
    void setHostName(const QString &hostName) { hostName_ = hostName; }
    void setAddress(const QString &address) { address_ = address; }
    void setInterfaceIndex(int index) { interfaceIndex_ = index; }

    bool operator==(const DNSSDService &other) const
    {
        return name_ == other.name_ && type_ == other.type_ && domain_ == other.domain_;
    }

private:
    QString name_;
    QString type_;
    QString domain_;
    int port_ = -1;
    QString hostName_;
    QString address_;
    int interfaceIndex_ = 0;
};

inline size_t qHash(const DNSSDService &service, size_t seed = 0)
{
    return qHashMulti(seed, service.name(), service.type(), service.domain());
}

/// The text with a trailing dot, unless it is empty or has one.
QString withTrailingDot(const QString &text);
/// The text without a trailing dot (as Avahi takes domains).
QString withoutTrailingDot(const QString &text);
