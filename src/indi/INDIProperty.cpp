/*
 * Builds the XML text that describes a property vector. defVector and setVector wrap one element
 * per item in a vector element named from a prefix and typeName(); the item's text comes from
 * defElement or oneElement. The vector's attributes come from the property and from its group and
 * device, each of which may be missing. delProperty gives a self-closing element with only device
 * and name. Each subclass overrides typeName, and the switch vector also appends its rule to the
 * shared attributes.
 */
#include "indi/INDIProperty.h"

#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIXML.h"

INDIProperty::INDIProperty(const std::shared_ptr<INDIGroup> &group, QString name, INDIState state, INDIPermission permission,
                           std::optional<QString> label)
    : group_(group), name_(std::move(name)), permission_(permission), state_(state), label_(std::move(label))
{
}

// With the base type the element names read as "defUndefinedVector" and "setUndefinedVector",
// because vector() puts this word between the prefix and "Vector".
QString INDIProperty::typeName() const
{
    return QStringLiteral("Undefined");
}

QString INDIProperty::attributes() const
{
    // When the group is gone, or has no device, the device and group attributes are written as
    // empty values instead of failing.
    const auto owner = group();
    const auto device = owner ? owner->device() : nullptr;
    QString text = QStringLiteral("device='") + escapedXML(device ? device->name() : QString()) + QStringLiteral("' name='") +
                   escapedXML(name_) + QStringLiteral("' group='") + escapedXML(owner ? owner->name() : QString());
    // Without a label the attribute is left out entirely, not written empty.
    if (label_)
        text += QStringLiteral("' label='") + escapedXML(*label_);
    // Each piece opens with the quote that closes the previous value, and this final quote closes
    // perm. The text therefore ends in a quote with no space after it, which is what
    // INDISwitchProperty::attributes relies on.
    return text + QStringLiteral("' state='") + toText(state_) + QStringLiteral("' perm='") + toText(permission_) + u'\'';
}

// The member pointer chooses which item text fills the body. Items follow the order of items_,
// each indented by two spaces. With no items only the opening and closing tags remain. For
// example, prefix "set" and a number vector give "<setNumberVector …>" through to
// "</setNumberVector>".
QString INDIProperty::vector(const QString &prefix, QString (INDIItem::*element)() const) const
{
    const QString type = typeName();
    QString text = u'<' + prefix + type + QStringLiteral("Vector ") + attributes() + QStringLiteral(">\n");
    for (const auto &item : items_)
        text += QStringLiteral("  ") + ((*item).*element)();
    return text + QStringLiteral("</") + prefix + type + QStringLiteral("Vector>\n");
}

QString INDIProperty::defVector() const
{
    return vector(QStringLiteral("def"), &INDIItem::defElement);
}

QString INDIProperty::setVector() const
{
    return vector(QStringLiteral("set"), &INDIItem::oneElement);
}

QString INDIProperty::delProperty() const
{
    const auto owner = group();
    const auto device = owner ? owner->device() : nullptr;
    return QStringLiteral("<delProperty device='") + escapedXML(device ? device->name() : QString()) +
           QStringLiteral("' name='") + escapedXML(name_) + QStringLiteral("'/>\n");
}

QString INDITextProperty::typeName() const
{
    return toText(INDIType::TEXT);
}
QString INDINumberProperty::typeName() const
{
    return toText(INDIType::NUMBER);
}
QString INDILightProperty::typeName() const
{
    return toText(INDIType::LIGHT);
}
QString INDIBLOBProperty::typeName() const
{
    return toText(INDIType::BLOB);
}

INDISwitchProperty::INDISwitchProperty(const std::shared_ptr<INDIGroup> &group, QString name, INDIState state,
                                       INDIPermission permission, INDIRule rule, std::optional<QString> label)
    : INDIProperty(group, std::move(name), state, permission, std::move(label)), rule_(rule)
{
}

QString INDISwitchProperty::typeName() const
{
    return toText(INDIType::SWITCH);
}

QString INDISwitchProperty::attributes() const
{
    // The base text ends right after a closing quote, so the rule attribute needs its own leading
    // space.
    return INDIProperty::attributes() + QStringLiteral(" rule='") + toText(rule_) + u'\'';
}
