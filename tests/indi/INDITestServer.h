#pragma once

#include "indi/INDIApplicationServer.h"
#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"

#include <memory>

/// A server of one device "Queltest" in group "Main": NAME (text, rw: VALUE "hello"), FOCUS (number, rw:
/// POSITION 1234), TEMPERATURE (number, ro: CELSIUS -5.5) and CONNECTION (switch, rw, OneOfMany: CONNECT off,
/// DISCONNECT on).
class INDITestServer : public INDIApplicationServer {
public:
    /// A listening server with its device built; none when it cannot listen.
    /// With a second device "Queltest2" that serves a FOCUS vector of its own when asked.
    [[nodiscard]] static std::shared_ptr<INDITestServer> make(const QString &name = QStringLiteral("Queltest"),
                                                              bool secondDevice = false)
    {
        auto server = std::make_shared<INDITestServer>();
        server->withModel([&] {
            server->build();
            if (secondDevice)
                server->buildSecond();
        });
        if (!server->initWithName(name))
            return nullptr;
        return server;
    }
    ~INDITestServer() override = default;

    // None once finished: a connection thread may still be handling a request after stop().
    QList<std::shared_ptr<INDIDevice>> devices() const override
    {
        QList<std::shared_ptr<INDIDevice>> served;
        for (const auto &candidate : {device, second})
            if (candidate)
                served.append(candidate);
        return served;
    }

    /// The item of the key ("FOCUS.POSITION"); callers hold the model lock.
    [[nodiscard]] std::shared_ptr<INDIItem> item(const QString &key) const
    {
        for (const auto &property : group->properties())
            for (const auto &candidate : property->items())
                if (candidate->key() == key)
                    return candidate;
        return nullptr;
    }
    [[nodiscard]] std::shared_ptr<INDIProperty> property(const QString &name) const
    {
        for (const auto &candidate : group->properties())
            if (candidate->name() == name)
                return candidate;
        return nullptr;
    }
    /// Ends the listener and every connection and lets go of the device (which refers back to the server).
    void finish()
    {
        stop();
        withModel([&] {
            group.reset();
            device.reset();
            second.reset();
        });
    }

    std::shared_ptr<INDIDevice> device;
    std::shared_ptr<INDIGroup> group;
    std::shared_ptr<INDIDevice> second;

private:
    void buildSecond()
    {
        second = std::make_shared<INDIDevice>(std::static_pointer_cast<INDIApplicationServer>(shared_from_this()),
                                              QStringLiteral("Queltest2"));
        auto optics = std::make_shared<INDIGroup>(second, QStringLiteral("Optics"));
        second->groups().append(optics);
        auto focus = std::make_shared<INDINumberProperty>(optics, "FOCUS", INDIState::IDLE, INDIPermission::RW);
        focus->items().append(std::make_shared<INDINumberItem>(focus, "POSITION", "%6.0f", 0, 100000, 1));
        optics->properties().append(focus);
    }

    void build()
    {
        device = std::make_shared<INDIDevice>(std::static_pointer_cast<INDIApplicationServer>(shared_from_this()),
                                              QStringLiteral("Queltest"));
        group = std::make_shared<INDIGroup>(device, QStringLiteral("Main"));
        device->groups().append(group);

        auto name = std::make_shared<INDITextProperty>(group, "NAME", INDIState::IDLE, INDIPermission::RW);
        auto value = std::make_shared<INDITextItem>(name, "VALUE", "Value");
        value->setValue(QStringLiteral("hello"));
        name->items().append(value);

        auto focus = std::make_shared<INDINumberProperty>(group, "FOCUS", INDIState::IDLE, INDIPermission::RW, "Focus");
        auto position = std::make_shared<INDINumberItem>(focus, "POSITION", "%6.0f", 0, 100000, 1);
        position->setValue(1234);
        focus->items().append(position);

        auto temperature = std::make_shared<INDINumberProperty>(group, "TEMPERATURE", INDIState::OK, INDIPermission::RO);
        auto celsius = std::make_shared<INDINumberItem>(temperature, "CELSIUS", "%5.1f", -50, 50, 0.1);
        celsius->setValue(-5.5);
        temperature->items().append(celsius);

        auto connection = std::make_shared<INDISwitchProperty>(group, "CONNECTION", INDIState::IDLE, INDIPermission::RW,
                                                               INDIRule::ONE_OF_MANY_RULE);
        auto connect = std::make_shared<INDISwitchItem>(connection, "CONNECT");
        auto disconnect = std::make_shared<INDISwitchItem>(connection, "DISCONNECT");
        disconnect->setValue(true);
        connection->items() = {connect, disconnect};

        group->properties() = {name, focus, temperature, connection};
    }
};
