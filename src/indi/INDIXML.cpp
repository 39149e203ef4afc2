#include "indi/INDIXML.h"

#include "support/TextConversions.h"

#include <charconv>

QString valueNumberText(double value)
{
    // to_chars is the C-locale printf conversion whatever the process locale is.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

QString numberText(double value)
{
    QString text = valueNumberText(value);
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n'))
        text += QStringLiteral(".0");
    return text;
}

QString escapedXML(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            escaped += QStringLiteral("&amp;");
            break;
        case '<':
            escaped += QStringLiteral("&lt;");
            break;
        case '>':
            escaped += QStringLiteral("&gt;");
            break;
        case '\'':
            escaped += QStringLiteral("&apos;");
            break;
        case '"':
            escaped += QStringLiteral("&quot;");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

double numberValue(const QString &text)
{
    if (text.contains(u':') || text.contains(u';')) {
        QString separated = text;
        return sexagesimalValue(separated.replace(u';', u':'));
    }
    return doubleValue(text);
}
