#include "indi/INDIItem.h"

#include "indi/INDIProperty.h"
#include "indi/INDIXML.h"

INDIItem::INDIItem(const std::shared_ptr<INDIProperty> &property, QString name, std::optional<QString> label)
    : property_(property), name_(std::move(name)), label_(std::move(label))
{
}

QString INDIItem::key() const
{
    const auto owner = property();
    return (owner ? owner->name() : QString()) + u'.' + name_;
}

QString INDIItem::valueText() const
{
    return QStringLiteral("Undefined");
}

QString INDIItem::typeName() const
{
    return QStringLiteral("Undefined");
}

QString INDIItem::elementTypeName() const
{
    const auto owner = property();
    return owner ? owner->typeName() : typeName();
}

QString INDIItem::labelAttribute() const
{
    return label_ ? QStringLiteral(" label='") + escapedXML(*label_) + u'\'' : QString();
}

QString INDIItem::defElement() const
{
    const QString type = elementTypeName();
    return QStringLiteral("<def") + type + QStringLiteral(" name='") + escapedXML(name_) + u'\'' + labelAttribute() + u'>' +
           escapedXML(valueText()) + QStringLiteral("</def") + type + QStringLiteral(">\n");
}

QString INDIItem::oneElement() const
{
    const QString type = elementTypeName();
    return QStringLiteral("<one") + type + QStringLiteral(" name='") + escapedXML(name_) + QStringLiteral("'>") +
           escapedXML(valueText()) + QStringLiteral("</one") + type + QStringLiteral(">\n");
}

QString INDITextItem::typeName() const
{
    return toText(INDIType::TEXT);
}

QString INDISwitchItem::valueText() const
{
    return value_ ? QStringLiteral("On") : QStringLiteral("Off");
}
QString INDISwitchItem::typeName() const
{
    return toText(INDIType::SWITCH);
}

INDINumberItem::INDINumberItem(const std::shared_ptr<INDIProperty> &property, QString name, QString format, double min,
                               double max, double step, std::optional<QString> label)
    : INDIItem(property, std::move(name), std::move(label)), format_(std::move(format)), min_(min), max_(max), step_(step)
{
}

QString INDINumberItem::valueText() const
{
    return valueNumberText(value_);
}
QString INDINumberItem::typeName() const
{
    return toText(INDIType::NUMBER);
}

QString INDINumberItem::defElement() const
{
    return QStringLiteral("<defNumber name='") + escapedXML(name()) + QStringLiteral("' format='") + escapedXML(format_) +
           QStringLiteral("' min='") + numberText(min_) + QStringLiteral("' max='") + numberText(max_) +
           QStringLiteral("' step='") + numberText(step_) + u'\'' + labelAttribute() + u'>' + valueText() +
           QStringLiteral("</defNumber>\n");
}

QString INDILightItem::typeName() const
{
    return toText(INDIType::LIGHT);
}

QString INDIBLOBItem::typeName() const
{
    return toText(INDIType::BLOB);
}
