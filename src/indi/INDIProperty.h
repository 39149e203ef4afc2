#pragma once

#include "indi/INDIEnums.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class INDIGroup;
class INDIItem;

/// One property vector: named members of one kind with a state and a permission. It owns its items; the
/// group is referred to weakly (none once the group is gone).
class INDIProperty {
public:
    INDIProperty(const std::shared_ptr<INDIGroup> &group, QString name, INDIState state, INDIPermission permission,
                 std::optional<QString> label = std::nullopt);
    virtual ~INDIProperty() = default;

    [[nodiscard]] std::shared_ptr<INDIGroup> group() const { return group_.lock(); }
    [[nodiscard]] const QString &name() const { return name_; }
    [[nodiscard]] INDIPermission permission() const { return permission_; }
    [[nodiscard]] INDIState state() const { return state_; }
    [[nodiscard]] const std::optional<QString> &label() const { return label_; }
    /// The members in the order they were added.
    [[nodiscard]] const QList<std::shared_ptr<INDIItem>> &items() const { return items_; }
    [[nodiscard]] QList<std::shared_ptr<INDIItem>> &items() { return items_; }

    /// The kind word: "Text", "Switch", "Number", "Light" or "BLOB"; "Undefined" in the base.
    [[nodiscard]] virtual QString typeName() const;
    /// The attribute text shared by the "def" and "set" elements (device, name, group, label, state, perm).
    [[nodiscard]] virtual QString attributes() const;
    /// The whole definition: the def vector with every member's definition.
    [[nodiscard]] virtual QString defVector() const;
    /// The whole update: the set vector with every member's value.
    [[nodiscard]] virtual QString setVector() const;
    /// The message that makes clients forget the vector, so that a definition with other members which
    /// follows it replaces the old one rather than being merged into it.
    [[nodiscard]] QString delProperty() const;

    void setGroup(const std::shared_ptr<INDIGroup> &group) { group_ = group; }
    void setName(const QString &name) { name_ = name; }
    void setPermission(INDIPermission permission) { permission_ = permission; }
    void setState(INDIState state) { state_ = state; }
    void setLabel(const std::optional<QString> &label) { label_ = label; }
    void setItems(const QList<std::shared_ptr<INDIItem>> &items) { items_ = items; }

private:
    [[nodiscard]] QString vector(const QString &prefix, QString (INDIItem::*element)() const) const;

    std::weak_ptr<INDIGroup> group_;
    QString name_;
    INDIPermission permission_;
    INDIState state_;
    std::optional<QString> label_;
    QList<std::shared_ptr<INDIItem>> items_;
};

class INDITextProperty : public INDIProperty {
public:
    using INDIProperty::INDIProperty;
    [[nodiscard]] QString typeName() const override;
};

class INDINumberProperty : public INDIProperty {
public:
    using INDIProperty::INDIProperty;
    [[nodiscard]] QString typeName() const override;
};

class INDILightProperty : public INDIProperty {
public:
    using INDIProperty::INDIProperty;
    [[nodiscard]] QString typeName() const override;
};

class INDIBLOBProperty : public INDIProperty {
public:
    using INDIProperty::INDIProperty;
    [[nodiscard]] QString typeName() const override;
};

class INDISwitchProperty : public INDIProperty {
public:
    INDISwitchProperty(const std::shared_ptr<INDIGroup> &group, QString name, INDIState state, INDIPermission permission,
                       INDIRule rule, std::optional<QString> label = std::nullopt);

    [[nodiscard]] INDIRule rule() const { return rule_; }
    void setRule(INDIRule rule) { rule_ = rule; }

    [[nodiscard]] QString typeName() const override;
    /// The base attributes followed by the rule.
    [[nodiscard]] QString attributes() const override;

private:
    INDIRule rule_;
};
