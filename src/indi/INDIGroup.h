#pragma once

#include <QList>
#include <QString>

#include <memory>

class INDIDevice;
class INDIProperty;

/// A named group of a device's property vectors. It owns its properties; the device is referred to
/// weakly (none once the device is gone).
class INDIGroup {
public:
    INDIGroup(const std::shared_ptr<INDIDevice> &device, QString name) : device_(device), name_(std::move(name)) {}

    [[nodiscard]] std::shared_ptr<INDIDevice> device() const { return device_.lock(); }
    [[nodiscard]] const QString &name() const { return name_; }
    [[nodiscard]] const QList<std::shared_ptr<INDIProperty>> &properties() const { return properties_; }
    [[nodiscard]] QList<std::shared_ptr<INDIProperty>> &properties() { return properties_; }

    void setDevice(const std::shared_ptr<INDIDevice> &device) { device_ = device; }
    void setName(const QString &name) { name_ = name; }
    void setProperties(const QList<std::shared_ptr<INDIProperty>> &properties) { properties_ = properties; }

private:
    std::weak_ptr<INDIDevice> device_;
    QString name_;
    QList<std::shared_ptr<INDIProperty>> properties_;
};
