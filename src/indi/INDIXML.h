#pragma once

#include <QString>

/// A real as protocol text: printf's "%.15g" in the C locale, then ".0" when the text holds none of
/// ".", "e" and "n" (0 gives "0.0", 1e-05 stays "1e-05", NaN gives "nan").
[[nodiscard]] QString numberText(double value);

/// A real as a number member's value text: "%.15g" in the C locale (1234567 stays "1234567").
[[nodiscard]] QString valueNumberText(double value);

/// The text with "&", "<", ">", "'" and '"' replaced by their entities, so that it stays one XML
/// attribute value or element text (the parser decodes all five), and without the characters XML forbids
/// (controls other than tab, LF and CR, lone surrogates, U+FFFE, U+FFFF).
[[nodiscard]] QString escapedXML(const QString &text);

/// A number text of the protocol as a real: one holding ":" or ";" is sexagesimal ("12:30:00" is 12.5),
/// any other the leading decimal number (0 when none).
[[nodiscard]] double numberValue(const QString &text);
