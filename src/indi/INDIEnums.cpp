#include "indi/INDIEnums.h"

#include <array>

namespace {

template <typename Enum, size_t Count>
std::optional<Enum> fromText(const std::array<const char *, Count> &texts, const QString &text)
{
    for (size_t i = 0; i < Count; ++i)
        if (text == QLatin1String(texts[i]))
            return static_cast<Enum>(i);
    return std::nullopt;
}

constexpr std::array<const char *, 4> stateTexts{"Idle", "Ok", "Busy", "Alert"};
constexpr std::array<const char *, 5> typeTexts{"Switch", "Text", "Number", "Light", "BLOB"};
constexpr std::array<const char *, 3> permissionTexts{"ro", "wo", "rw"};
constexpr std::array<const char *, 3> ruleTexts{"OneOfMany", "AtMostOne", "AnyOfMany"};

} // namespace

QString toText(INDIState state)
{
    return QString::fromLatin1(stateTexts.at(size_t(state)));
}
QString toText(INDIType type)
{
    return QString::fromLatin1(typeTexts.at(size_t(type)));
}
QString toText(INDIPermission permission)
{
    return QString::fromLatin1(permissionTexts.at(size_t(permission)));
}
QString toText(INDIRule rule)
{
    return QString::fromLatin1(ruleTexts.at(size_t(rule)));
}

std::optional<INDIState> stateFromText(const QString &text)
{
    return fromText<INDIState>(stateTexts, text);
}
std::optional<INDIType> typeFromText(const QString &text)
{
    return fromText<INDIType>(typeTexts, text);
}
std::optional<INDIPermission> permissionFromText(const QString &text)
{
    return fromText<INDIPermission>(permissionTexts, text);
}
std::optional<INDIRule> ruleFromText(const QString &text)
{
    return fromText<INDIRule>(ruleTexts, text);
}
