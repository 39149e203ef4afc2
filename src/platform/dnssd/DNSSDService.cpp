/*
 * Holds the service record's constructor, its host(), which passes the resolved host name, the
 * instance name and the domain to serviceHost, and the helpers that switch between the dotted form
 * records keep and Avahi's dotless form.
 */
#include "platform/dnssd/DNSSDService.h"

#include "support/TextConversions.h"

DNSSDService::DNSSDService(const QString &name, const QString &type, const QString &domain, int port)
    : name_(name), type_(type), domain_(domain), port_(port)
{
}

QString DNSSDService::host() const
{
    return serviceHost(hostName_, name_, domain_);
}

QString withTrailingDot(const QString &text)
{
    // "local" becomes "local.", "local." stays as it is, and "" stays empty, so the default domain
    // remains the empty text.
    return text.isEmpty() || text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

QString withoutTrailingDot(const QString &text)
{
    // Only one dot is removed: "local." becomes "local".
    return text.endsWith(QLatin1Char('.')) ? text.chopped(1) : text;
}
