#pragma once

#include <QString>

#include <memory>

class INDIClient;
class INDIDevice;
class INDIGroup;
class INDIItem;
class INDIProperty;

/// A listener of INDI clients: what the devices of the connected servers do. Every entry is called on
/// the parser thread of the client's server while the controller's lock is held, so a listener must not
/// wait for anything that needs that lock on another thread; window work is re-posted to the main queue.
class INDIClientDelegate {
public:
    virtual ~INDIClientDelegate() = default;

    /// The client has started reading its server's stream.
    virtual void connected(const std::shared_ptr<INDIClient> &client) = 0;
    /// An element carried a "message" attribute; the device is none when the element named none.
    virtual void messageReceived(const std::shared_ptr<INDIDevice> &device, const QString &message) = 0;
    virtual void deviceAdded(const std::shared_ptr<INDIDevice> &device) = 0;
    virtual void groupAdded(const std::shared_ptr<INDIGroup> &group) = 0;
    /// At the end of every definition of the property, new or known.
    virtual void propertyDefined(const std::shared_ptr<INDIProperty> &property) = 0;
    /// At the end of every definition of the item, after its value was set.
    virtual void itemDefined(const std::shared_ptr<INDIItem> &item) = 0;
    /// After an update set the item's value (for a binary payload: after its file was written, or not).
    virtual void itemUpdated(const std::shared_ptr<INDIItem> &item) = 0;
    /// The property's state changed; the new state is stored.
    virtual void propertyUpdated(const std::shared_ptr<INDIProperty> &property) = 0;
    /// The device was deleted, or its server's stream ended.
    virtual void deviceRemoved(const std::shared_ptr<INDIDevice> &device) = 0;
    virtual void groupRemoved(const std::shared_ptr<INDIGroup> &group) = 0;
    virtual void propertyRemoved(const std::shared_ptr<INDIProperty> &property) = 0;
    /// The stream ended, before its devices are removed; the message begins with a blank.
    virtual void disconnected(const std::shared_ptr<INDIClient> &client, const QString &message) = 0;
};
