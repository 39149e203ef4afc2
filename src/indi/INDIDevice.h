#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <memory>

class INDIGroup;
class INDIProperty;
class INDIWriter;

/// One INDI device of a server or of this application. It owns its groups and holds its writer, through
/// which all its XML goes.
class INDIDevice {
public:
    /// Takes its local flag and alias from the writer's host and the local host names of this moment.
    INDIDevice(std::shared_ptr<INDIWriter> client, QString name);
    virtual ~INDIDevice() = default;

    [[nodiscard]] const std::shared_ptr<INDIWriter> &client() const { return client_; }
    [[nodiscard]] const QString &name() const { return name_; }
    /// The name followed by " [local]" on this machine, else by the writer's host in brackets.
    [[nodiscard]] const QString &alias() const { return alias_; }
    [[nodiscard]] bool isLocal() const { return isLocal_; }
    [[nodiscard]] const QList<std::shared_ptr<INDIGroup>> &groups() const { return groups_; }
    [[nodiscard]] QList<std::shared_ptr<INDIGroup>> &groups() { return groups_; }

    void setClient(const std::shared_ptr<INDIWriter> &client) { client_ = client; }
    void setName(const QString &name) { name_ = name; }
    void setAlias(const QString &alias) { alias_ = alias; }
    void setIsLocal(bool isLocal) { isLocal_ = isLocal; }
    void setGroups(const QList<std::shared_ptr<INDIGroup>> &groups) { groups_ = groups; }

    /// Writes the definition of every vector of every group, one write each.
    virtual void defineProperties() const;
    /// Writes the vector's update.
    virtual void updateProperty(const INDIProperty &property) const;
    /// Requests new values of a vector of this device. Each request goes out as one write, so that
    /// other writers of the same connection cannot come between its pieces.
    virtual void newTextVector(const QString &property, const QMap<QString, QString> &values) const;
    virtual void newSwitchVector(const QString &property, const QMap<QString, bool> &values) const;
    virtual void newNumberVector(const QString &property, const QMap<QString, double> &values) const;

private:
    void writeRequest(const QString &type, const QString &property, const QString &members) const;

    std::shared_ptr<INDIWriter> client_;
    QString name_;
    QString alias_;
    bool isLocal_ = false;
    QList<std::shared_ptr<INDIGroup>> groups_;
};
