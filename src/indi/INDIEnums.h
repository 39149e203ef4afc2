#pragma once

#include <QString>

#include <optional>

// The protocol's enumerations. Each converts to its protocol text and back; the conversion from text is
// exact and case-sensitive and gives none for any other text.

enum class INDIState { IDLE, OK, BUSY, ALERT };
enum class INDIType { SWITCH, TEXT, NUMBER, LIGHT, BLOB };
enum class INDIPermission { RO, WO, RW };
enum class INDIRule { ONE_OF_MANY_RULE, AT_MOST_ONE_RULE, ANY_OF_MANY_RULE };

/// "Idle", "Ok", "Busy", "Alert".
[[nodiscard]] QString toText(INDIState state);
/// "Switch", "Text", "Number", "Light", "BLOB".
[[nodiscard]] QString toText(INDIType type);
/// "ro", "wo", "rw".
[[nodiscard]] QString toText(INDIPermission permission);
/// "OneOfMany", "AtMostOne", "AnyOfMany".
[[nodiscard]] QString toText(INDIRule rule);

[[nodiscard]] std::optional<INDIState> stateFromText(const QString &text);
[[nodiscard]] std::optional<INDIType> typeFromText(const QString &text);
[[nodiscard]] std::optional<INDIPermission> permissionFromText(const QString &text);
[[nodiscard]] std::optional<INDIRule> ruleFromText(const QString &text);
