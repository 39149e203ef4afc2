#pragma once

#include <QString>

// An 80-column header card "KEYWORD = value", the value written as given (quotes included).
inline QString fitsCard(const QString &keyword, const QString &value)
{
    return (keyword.leftJustified(8, QLatin1Char(' ')) + QStringLiteral("= ") + value).leftJustified(80, QLatin1Char(' '));
}
