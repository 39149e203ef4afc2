#pragma once

#include <QString>
#include <QVariantList>

/// Which conventions the numbers of a formatted message follow.
enum class NumberLocale {
    C,    // decimal point, no grouping: log lines, file names
    User, // the default locale (the user's unless the program set one): readouts shown in windows
};

/// The message format filled with the arguments, in order. The format knows "%@" (any value as text),
/// the integer conversions "%d", "%i", "%u" (with "l", "ll", "q" or "z" length), the real conversions
/// "%f", "%e", "%g", each with the flags "-+ 0", a width and a precision ("%03d", "%.2f", "%1.0f"), and
/// "%%". A directive without an argument left, or one this function does not know, stays in the text
/// as written; an argument's text is never read as a format.
[[nodiscard]] QString formatMessage(const QString &format, const QVariantList &arguments, NumberLocale numbers = NumberLocale::C);
