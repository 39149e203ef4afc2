/*
 * Implements a small printf-like formatter over QVariant arguments. Each '%' is parsed into a
 * Directive and then sent to text, real or integer formatting. All three paths share one padding
 * routine. Numbers use the C locale or the default locale, always without group separators. A
 * directive this code does not know, or one with no argument left, is copied into the result as
 * written.
 */
#include "app/MessageFormat.h"

#include <QLocale>

#include <cmath>

namespace {

// One parsed directive: flags, width, precision and the conversion character. Length letters are
// skipped and not kept.
struct Directive {
    bool leftAlign = false;
    bool zeroPad = false;
    bool plusSign = false;
    bool spaceSign = false;
    int width = 0;
    int precision = -1; // -1: none given
    QChar conversion;
};

// Reads the directive that starts at the '%' at `start`; its length, or 0 when it is not one we know.
qsizetype parseDirective(const QString &format, qsizetype start, Directive &directive)
{
    qsizetype i = start + 1;
    const auto at = [&](qsizetype index) { return index < format.size() ? format.at(index) : QChar(); };
    // Flags may repeat and come in any order, as in "%-+5d".
    for (;; ++i) {
        const QChar c = at(i);
        if (c == u'-')
            directive.leftAlign = true;
        else if (c == u'0')
            directive.zeroPad = true;
        else if (c == u'+')
            directive.plusSign = true;
        else if (c == u' ')
            directive.spaceSign = true;
        else
            break;
    }
    // Widths and precisions beyond three digits are not ours: a text such as "%99999d" stays as it is.
    const auto readNumber = [&](int &value) {
        const qsizetype first = i;
        value = 0;
        // Only ASCII digits count. At most three are read.
        while (at(i).isDigit() && at(i).unicode() < 128 && i - first < 3)
            value = value * 10 + (at(i++).unicode() - u'0');
        // A fourth digit makes this false, so the whole directive is rejected: "%1000d" is copied
        // as text.
        return !at(i).isDigit();
    };
    if (!readNumber(directive.width))
        return 0;
    if (at(i) == u'.') {
        ++i;
        if (!readNumber(directive.precision))
            return 0;
    }
    // Length letters change nothing here, since every integer goes through qlonglong.
    while (at(i) == u'l' || at(i) == u'q' || at(i) == u'z')
        ++i;
    const QChar conversion = at(i);
    static const QString known = QStringLiteral("@diufeg%");
    // "%s" or "%x" give 0, so only the '%' is copied and scanning resumes right after it.
    if (conversion.isNull() || !known.contains(conversion))
        return 0;
    directive.conversion = conversion;
    // The length from '%' through the conversion, so "%03d" gives 4.
    return i + 1 - start;
}

// The digits of a number (without its sign) padded and signed as the directive asks.
QString padded(QString digits, bool negative, const Directive &directive, const QLocale &locale)
{
    QString sign;
    if (negative)
        sign = locale.negativeSign();
    else if (directive.plusSign)
        sign = locale.positiveSign();
    else if (directive.spaceSign)
        sign = QStringLiteral(" ");
    // Width 5 with sign "-" and digits "42" leaves a fill of 2.
    const qsizetype fill = directive.width - (sign.size() + digits.size());
    if (fill <= 0)
        return sign + digits;
    // Left alignment wins over zero padding: "-42  ".
    if (directive.leftAlign)
        return sign + digits + QString(fill, u' ');
    if (directive.zeroPad)
        return sign + QString(fill, locale.zeroDigit().at(0)) + digits;
    // Otherwise spaces go before the sign: "  -42".
    return QString(fill, u' ') + sign + digits;
}

QString formatInteger(const QVariant &argument, const Directive &directive, const QLocale &locale)
{
    const int type = argument.metaType().id();
    const bool isReal = type == QMetaType::Double || type == QMetaType::Float;
    bool isNumber = false;
    qlonglong value = isReal ? 0 : argument.toLongLong(&isNumber);
    if (!isNumber) {
        // A real given for "%d" is cut toward zero, as C's conversion does.
        const double real = argument.toDouble();
        // The 9.2e18 bound keeps the cast within qlonglong. NaN, infinities and larger values
        // print as 0.
        value = std::isfinite(real) && std::fabs(real) < 9.2e18 ? qlonglong(real) : 0;
    }
    // "%u" of -5 prints "5".
    if (directive.conversion == u'u' && value < 0)
        value = -value;
    const bool negative = value < 0;
    // The magnitude of the smallest integer does not fit a signed integer; unsigned does.
    const qulonglong magnitude = negative ? qulonglong(0) - qulonglong(value) : qulonglong(value);
    QString digits = locale.toString(magnitude);
    // The precision sets the minimum digit count: "%.3d" of 7 gives "007".
    if (directive.precision > digits.size())
        digits.prepend(QString(directive.precision - digits.size(), locale.zeroDigit().at(0)));
    Directive integerDirective = directive;
    if (directive.precision >= 0)
        integerDirective.zeroPad = false; // as in C: a precision turns the zero flag off
    return padded(digits, negative, integerDirective, locale);
}

QString formatReal(const QVariant &argument, const Directive &directive, const QLocale &locale)
{
    const double value = argument.toDouble();
    // Without a precision, six digits follow the point, as in "%f".
    const int precision = directive.precision < 0 ? 6 : directive.precision;
    if (std::isnan(value) || std::isinf(value)) {
        Directive plain = directive;
        plain.zeroPad = false;
        // NaN never shows a sign, while -inf gives "-inf". Zero padding is dropped so these words
        // are never padded with zeros.
        return padded(std::isnan(value) ? QStringLiteral("nan") : QStringLiteral("inf"),
                      std::signbit(value) && !std::isnan(value), plain, locale);
    }
    char style = 'f';
    if (directive.conversion == u'e')
        style = 'e';
    else if (directive.conversion == u'g')
        style = 'g';
    // 'g' with precision 0 uses 1. The sign is left out here and added by padded().
    QString digits = locale.toString(std::fabs(value), style, style == 'g' && precision == 0 ? 1 : precision);
    // "-0" when a small negative value rounds to zero, as C prints it.
    return padded(digits, std::signbit(value), directive, locale);
}

} // namespace

QString formatMessage(const QString &format, const QVariantList &arguments, NumberLocale numbers)
{
    // NumberLocale::User takes the default QLocale, so a German default prints 1,5 for 1.5.
    QLocale locale = numbers == NumberLocale::C ? QLocale::c() : QLocale();
    // 12345 stays "12345" in either locale.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString result;
    result.reserve(format.size());
    qsizetype next = 0; // the next argument to use
    qsizetype i = 0;
    while (i < format.size()) {
        const qsizetype percent = format.indexOf(u'%', i);
        if (percent < 0) {
            result += QStringView(format).mid(i);
            break;
        }
        result += QStringView(format).mid(i, percent - i);
        Directive directive;
        const qsizetype length = parseDirective(format, percent, directive);
        if (length == 0) {
            // An unknown directive keeps its '%' and the following text is copied as ordinary
            // text.
            result += u'%';
            i = percent + 1;
            continue;
        }
        i = percent + length;
        // "%%" consumes no argument.
        if (directive.conversion == u'%') {
            result += u'%';
            continue;
        }
        if (next >= arguments.size()) {
            // A directive with no argument left is copied as written, such as "%d" in "%d of %d"
            // given one argument.
            result += QStringView(format).mid(percent, length);
            continue;
        }
        const QVariant &argument = arguments.at(next++);
        // "%@" keeps width and left alignment but ignores the zero and sign flags.
        if (directive.conversion == u'@') {
            Directive text = directive;
            text.zeroPad = false;
            text.plusSign = text.spaceSign = false;
            result += padded(argument.toString(), false, text, locale);
        } else if (directive.conversion == u'f' || directive.conversion == u'e' || directive.conversion == u'g') {
            result += formatReal(argument, directive, locale);
        } else {
            result += formatInteger(argument, directive, locale);
        }
    }
    return result;
}
