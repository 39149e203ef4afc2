#include "indi/INDIDevice.h"

#include "indi/INDIGroup.h"
#include "indi/INDIProperty.h"
#include "indi/INDIWriter.h"
#include "indi/INDIXML.h"
#include "support/Defaults.h"

INDIDevice::INDIDevice(std::shared_ptr<INDIWriter> client, QString name) : client_(std::move(client)), name_(std::move(name))
{
    const QString host = client_ ? client_->host() : QString();
    isLocal_ = localHosts().contains(host);
    alias_ = isLocal_ ? name_ + QStringLiteral(" [local]") : name_ + QStringLiteral(" [") + host + u']';
}

void INDIDevice::defineProperties() const
{
    if (!client_)
        return;
    for (const auto &group : groups_)
        for (const auto &property : group->properties())
            client_->write(property->defVector());
}

void INDIDevice::updateProperty(const INDIProperty &property) const
{
    if (client_)
        client_->write(property.setVector());
}

void INDIDevice::writeRequest(const QString &type, const QString &property, const QString &members) const
{
    if (!client_)
        return;
    client_->write(QStringLiteral("<new") + type + QStringLiteral("Vector device='") + escapedXML(name_) +
                   QStringLiteral("' name='") + escapedXML(property) + QStringLiteral("'>") + members + QStringLiteral("</new") +
                   type + QStringLiteral("Vector>"));
}

namespace {

QString oneElement(const QString &type, const QString &name, const QString &value)
{
    return QStringLiteral("<one") + type + QStringLiteral(" name='") + escapedXML(name) + QStringLiteral("'>") + value +
           QStringLiteral("</one") + type + u'>';
}

} // namespace

void INDIDevice::newTextVector(const QString &property, const QMap<QString, QString> &values) const
{
    QString members;
    for (auto it = values.begin(); it != values.end(); ++it)
        members += oneElement(QStringLiteral("Text"), it.key(), escapedXML(it.value()));
    writeRequest(QStringLiteral("Text"), property, members);
}

void INDIDevice::newSwitchVector(const QString &property, const QMap<QString, bool> &values) const
{
    QString members;
    for (auto it = values.begin(); it != values.end(); ++it)
        members += oneElement(QStringLiteral("Switch"), it.key(), it.value() ? QStringLiteral("On") : QStringLiteral("Off"));
    writeRequest(QStringLiteral("Switch"), property, members);
}

void INDIDevice::newNumberVector(const QString &property, const QMap<QString, double> &values) const
{
    QString members;
    for (auto it = values.begin(); it != values.end(); ++it)
        members += oneElement(QStringLiteral("Number"), it.key(), numberText(it.value()));
    writeRequest(QStringLiteral("Number"), property, members);
}
