#pragma once

#include "indi/INDIEnums.h"

#include <QString>

#include <memory>
#include <optional>

class INDIProperty;

/// One member of a property vector. The property is referred to weakly: an item held beyond the life of
/// its property sees none, never a dangling one.
class INDIItem {
public:
    INDIItem(const std::shared_ptr<INDIProperty> &property, QString name, std::optional<QString> label = std::nullopt);
    virtual ~INDIItem() = default;

    /// The vector holding the item; none once that vector is gone.
    [[nodiscard]] std::shared_ptr<INDIProperty> property() const { return property_.lock(); }
    [[nodiscard]] const QString &name() const { return name_; }
    [[nodiscard]] const std::optional<QString> &label() const { return label_; }
    /// The property's name, "." and the item's name ("CCD_INFO.CCD_MAX_X"); the property part is empty
    /// once the property is gone.
    [[nodiscard]] QString key() const;
    /// The value as protocol text.
    [[nodiscard]] virtual QString valueText() const;
    /// The kind word of the item itself ("Text", ...); "Undefined" in the base.
    [[nodiscard]] virtual QString typeName() const;
    /// The member's definition element, ending in a line end.
    [[nodiscard]] virtual QString defElement() const;
    /// The member's value element, ending in a line end.
    [[nodiscard]] virtual QString oneElement() const;

    void setProperty(const std::shared_ptr<INDIProperty> &property) { property_ = property; }
    void setName(const QString &name) { name_ = name; }
    void setLabel(const std::optional<QString> &label) { label_ = label; }

protected:
    /// The kind word used in element names: the vector's, or the item's own once the vector is gone.
    [[nodiscard]] QString elementTypeName() const;
    /// " label='...'" or nothing.
    [[nodiscard]] QString labelAttribute() const;

private:
    std::weak_ptr<INDIProperty> property_;
    QString name_;
    std::optional<QString> label_;
};

class INDITextItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    [[nodiscard]] const QString &value() const { return value_; }
    void setValue(const QString &value) { value_ = value; }
    [[nodiscard]] QString valueText() const override { return value_; }
    [[nodiscard]] QString typeName() const override;

private:
    QString value_;
};

class INDISwitchItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    [[nodiscard]] bool value() const { return value_; }
    void setValue(bool value) { value_ = value; }
    /// "On" or "Off".
    [[nodiscard]] QString valueText() const override;
    [[nodiscard]] QString typeName() const override;

private:
    bool value_ = false;
};

class INDINumberItem : public INDIItem {
public:
    /// The format is the peer's printf-style format, kept and sent back unchanged.
    INDINumberItem(const std::shared_ptr<INDIProperty> &property, QString name, QString format, double min, double max,
                   double step, std::optional<QString> label = std::nullopt);

    [[nodiscard]] const QString &format() const { return format_; }
    [[nodiscard]] double min() const { return min_; }
    [[nodiscard]] double max() const { return max_; }
    [[nodiscard]] double step() const { return step_; }
    [[nodiscard]] double value() const { return value_; }
    void setFormat(const QString &format) { format_ = format; }
    void setMin(double min) { min_ = min; }
    void setMax(double max) { max_ = max; }
    void setStep(double step) { step_ = step; }
    void setValue(double value) { value_ = value; }

    /// "%.15g" in the C locale.
    [[nodiscard]] QString valueText() const override;
    [[nodiscard]] QString typeName() const override;
    [[nodiscard]] QString defElement() const override;

private:
    QString format_;
    double min_;
    double max_;
    double step_;
    double value_ = 0;
};

class INDILightItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    [[nodiscard]] INDIState value() const { return value_; }
    void setValue(INDIState value) { value_ = value; }
    [[nodiscard]] QString valueText() const override { return toText(value_); }
    [[nodiscard]] QString typeName() const override;

private:
    INDIState value_ = INDIState::IDLE;
};

class INDIBLOBItem : public INDIItem {
public:
    using INDIItem::INDIItem;
    /// The file suffix the sender declared; one ending in ".z" marks a compressed payload.
    [[nodiscard]] const QString &format() const { return format_; }
    /// The announced length in bytes.
    [[nodiscard]] qint64 size() const { return size_; }
    [[nodiscard]] bool downloading() const { return downloading_; }
    /// On the client side, the path of the file holding the decoded payload.
    [[nodiscard]] const std::optional<QString> &value() const { return value_; }
    void setFormat(const QString &format) { format_ = format; }
    void setSize(qint64 size) { size_ = size; }
    void setDownloading(bool downloading) { downloading_ = downloading; }
    void setValue(const std::optional<QString> &value) { value_ = value; }

    /// Empty: the payload itself is never written.
    [[nodiscard]] QString valueText() const override { return {}; }
    [[nodiscard]] QString typeName() const override;

private:
    QString format_;
    qint64 size_ = 0;
    bool downloading_ = false;
    std::optional<QString> value_;
};
