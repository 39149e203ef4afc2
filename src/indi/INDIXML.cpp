/*
 * Converts between doubles and protocol text, and escapes text for XML. Numbers are written in the
 * C locale with 15 significant digits. They are read back as sexagesimal or plain decimal through
 * the text conversion helpers.
 */
#include "indi/INDIXML.h"

#include "support/TextConversions.h"

#include <charconv>

QString valueNumberText(double value)
{
    // to_chars is the C-locale printf conversion whatever the process locale is.
    char buffer[64];
    // general format with precision 15 matches "%.15g"; 64 characters hold any double at that
    // precision, so result.ptr marks the end of the text.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

QString numberText(double value)
{
    QString text = valueNumberText(value);
    // The 'n' test covers both "nan" and "inf", which get no suffix; e.g. 42 becomes "42.0" and
    // 1.5 stays "1.5".
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n'))
        text += QStringLiteral(".0");
    return text;
}

QString escapedXML(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        switch (c) {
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
            // A character XML forbids would make every peer's parser give up on the stream: it is dropped.
            if (QChar::isHighSurrogate(c)) {
                // A high surrogate is kept only together with the low surrogate after it; a lone
                // one is dropped.
                if (i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                    escaped += text.at(i);
                    escaped += text.at(++i);
                }
            } else if ((c >= 0x20 && !QChar::isLowSurrogate(c) && c != 0xFFFE && c != 0xFFFF) || c == 0x9 || c == 0xA ||
                       c == 0xD) {
                escaped += QChar(c);
            }
        }
    }
    return escaped;
}

double numberValue(const QString &text)
{
    // ';' is accepted as a separator too and is rewritten to ':' on a copy, because the argument
    // is const.
    if (text.contains(u':') || text.contains(u';')) {
        QString separated = text;
        return sexagesimalValue(separated.replace(u';', u':'));
    }
    return doubleValue(text);
}
