/*
 * Converts between text and numbers, angles, paths, form-encoded bodies and log lines. Numbers are
 * read and written in the C locale whatever the user's locale is; only decimalString follows the
 * user's own number style. Angles are split once by splitWithSeconds, which rounds to hundredths
 * of a second, and that split feeds both sexagesimalString and formattedSexagesimal;
 * sexagesimalValue reads angles back through doubleValue. The path helpers work on the strings
 * alone and touch the file system only to find the home folder. writeString pushes the UTF-8 bytes
 * to a descriptor, and useCNumericLocale must run after the application object has set the locale
 * from the environment.
 */
#include "support/TextConversions.h"

#include <QDebug>
#include <QDir>
#include <QLineEdit>
#include <QLocale>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

qsizetype skipSpace(const QString &text, qsizetype i)
{
    while (i < text.size() && text[i].isSpace())
        ++i;
    return i;
}

locale_t cLocale()
{
    // Made once on first use and kept for the life of the process; every strtod_l call shares it,
    // so rounding never depends on LC_NUMERIC.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return locale;
}

bool isSexagesimalSeparator(QChar c)
{
    // Because a blank is a separator, "-12 30" splits into "-12" and "30". Consecutive separators
    // give empty parts, which read as 0.
    return c == u':' || c == u'*' || c == u'\'' || c == u' ';
}

// The magnitude of a finite value split into whole units, minutes and seconds, the seconds rounded
// once to hundredths so that 59.995 seconds carries into the minutes instead of printing as 60.00.
struct SexagesimalParts {
    bool negative;
    qint64 units;
    int minutes;
    double seconds;
};

// Worked example: 12.51 gives round(12.51 × 360000) = 4503600 hundredths, so units 12, minutes 750
// % 60 = 30 and seconds 3600 / 100 = 36.00. None is returned for NaN, infinity or magnitudes whose
// hundredths pass 9e15, which keeps the count within qint64 and within the range where doubles
// hold integers exactly.
std::optional<SexagesimalParts> splitWithSeconds(double value)
{
    const double magnitude = std::fabs(value);
    const double hundredths = std::round(magnitude * 360000.0);
    // The finiteness test comes after the rounding because a NaN compares false with 9e15 and
    // would otherwise slip through.
    if (!std::isfinite(value) || hundredths > 9.0e15)
        return std::nullopt;
    const qint64 total = qint64(hundredths);
    // total / 6000 is the count of whole minutes and % 60 keeps those within the unit; total %
    // 6000 is the hundredths left within the minute.
    return SexagesimalParts{value < 0, total / 360000, int(total / 6000 % 60), double(total % 6000) / 100.0};
}

// QString::asprintf formats numbers in the C locale whatever LC_NUMERIC says. The conversion is
// always one this file composed from checked flags, width and precision.
QString formatNumber(const char *conversion, double value, bool isInteger)
{
    // Integer conversions are always built with "lld", so the value is passed as long long to
    // match the variadic argument.
    if (isInteger)
        return QString::asprintf(conversion, static_cast<long long>(value));
    return QString::asprintf(conversion, value);
}

// Drops trailing slashes but keeps the root "/".
QString withoutTrailingSlashes(QString path)
{
    // For example, "a///" becomes "a" and "///" becomes "/".
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

} // namespace

// Worked example: "  -1.5e3x" scans to "-1.5e3" and gives -1500. A text with no mantissa digits,
// such as "", "+" or ".", gives 0. Only ASCII digits, signs, "." and "e" are scanned, so toLatin1
// loses nothing.
double doubleValue(const QString &text)
{
    // Scan the number ourselves (no "inf", "nan" or hex), then let strtod_l round it in the C locale.
    qsizetype i = skipSpace(text, 0);
    const qsizetype start = i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    int digits = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == u'.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return 0.0;
    // The exponent is taken only when at least one digit follows it, so "5e" and "5e+" both read
    // as 5.
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype e = i + 1;
        if (e < text.size() && (text[e] == u'+' || text[e] == u'-'))
            ++e;
        if (e < text.size() && isDigit(text[e])) {
            while (e < text.size() && isDigit(text[e]))
                ++e;
            i = e;
        }
    }
    const QByteArray number = text.mid(start, i - start).toLatin1();
    return strtod_l(number.constData(), nullptr, cLocale());
}

qint64 integerValue(const QString &text)
{
    qsizetype i = skipSpace(text, 0);
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    // Accumulate toward the sign so that the most negative value fits.
    qint64 value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const int digit = text[i].unicode() - u'0';
        if (negative) {
            // The division truncates toward zero, so this bound is the smallest value for which
            // value × 10 − digit stays ≥ LLONG_MIN. "-9223372036854775808" therefore lands exactly
            // on LLONG_MIN, while one more digit saturates without the remaining digits being
            // read.
            if (value < (LLONG_MIN + digit) / 10)
                return LLONG_MIN;
            value = value * 10 - digit;
        } else {
            // Mirrors the negative check: value × 10 + digit must stay ≤ LLONG_MAX. Reading stops
            // at the first non-digit, so "12abc" gives 12.
            if (value > (LLONG_MAX - digit) / 10)
                return LLONG_MAX;
            value = value * 10 + digit;
        }
    }
    return value;
}

// Only the first three parts count, and missing ones read as empty, that is 0. Worked example:
// "12:30:36" gives 12 + 30/60 + 36/3600 = 12.51, and "-12 30" gives −12 − 0.5 = −12.5.
double sexagesimalValue(const QString &text)
{
    QStringList parts;
    qsizetype begin = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isSexagesimalSeparator(text[i])) {
            parts.append(text.mid(begin, i - begin));
            begin = i + 1;
        }
    }
    const double units = doubleValue(parts.value(0));
    const double minutes = doubleValue(parts.value(1));
    const double seconds = doubleValue(parts.value(2));
    const QString first = parts.value(0);
    // The sign is read from the text, not from units, because "-0:30" parses units as −0.0. Adding
    // the fraction to that would give +0.5, but this way the result is −0.5.
    const bool negative = first.size() > skipSpace(first, 0) && first[skipSpace(first, 0)] == u'-';
    const double fraction = minutes / 60.0 + seconds / 3600.0;
    return negative ? units - fraction : units + fraction;
}

// Worked example: "a b/é" becomes "a+b%2Fé", since é is a letter. A character outside the kept set
// is written as the percent-escapes of its UTF-8 bytes, so "😀" becomes "%F0%9F%98%80". Any
// unpaired surrogate makes the result none.
std::optional<QString> urlFormEncoded(const QString &text)
{
    QString encoded;
    encoded.reserve(text.size() * 3);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t codePoint = text[i].unicode();
        qsizetype units = 1;
        if (text[i].isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                return std::nullopt;
            codePoint = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        } else if (text[i].isLowSurrogate()) {
            return std::nullopt;
        }
        const QString character = text.mid(i, units);
        i += units - 1;
        // Letters, marks and digits of any script stay, as in the alphanumeric character set.
        const bool kept = QChar::isLetterOrNumber(codePoint) || QChar::isMark(codePoint)
                          || (codePoint < 128 && std::strchr("-._* ", int(codePoint)) && codePoint != 0);
        if (kept) {
            encoded += codePoint == U' ' ? QStringLiteral("+") : character;
            continue;
        }
        // Each byte becomes "%" and two upper-case hex digits; "/" (byte 0x2F) becomes "%2F".
        for (const char byte : character.toUtf8())
            encoded += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return encoded;
}

// Every doubled slash is collapsed, including ones already inside path: "/a/" and "b" join as
// "/a//b" and then become "/a/b". An empty component leaves the path, minus trailing slashes, as
// it was.
QString stringByAppendingPathComponent(const QString &path, const QString &component)
{
    QString joined = path.isEmpty() ? component : path + u'/' + component;
    while (joined.contains(QStringLiteral("//")))
        joined.replace(QStringLiteral("//"), QStringLiteral("/"));
    return withoutTrailingSlashes(joined);
}

// "a/" trims to "a", has no slash and gives "". "/a//b" cuts at its last slash to "/a/", and the
// second trim turns that into "/a".
QString stringByDeletingLastPathComponent(const QString &path)
{
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    if (slash < 0)
        return QString(QStringLiteral(""));
    if (slash == 0)
        return QStringLiteral("/");
    return withoutTrailingSlashes(trimmed.left(slash));
}

// Worked examples: "/a/b.tar.gz" gives "/a/b.tar". "/a.b/c" stays as it is, because the only dot
// lies in an earlier component (dot 2 ≤ componentStart 5). "a." gives "a".
QString stringByDeletingPathExtension(const QString &path)
{
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype componentStart = trimmed.lastIndexOf(u'/') + 1;
    const qsizetype dot = trimmed.lastIndexOf(u'.');
    // A leading dot names a hidden file, not an extension.
    if (dot <= componentStart)
        return trimmed;
    return trimmed.left(dot);
}

// "~user" is not expanded. In a relative path, ".." is kept because there is nothing to resolve it
// against: "a/../b" stays as it is. In an absolute path, ".." at the root is dropped, so "/../a"
// gives "/a". "./" gives "." and "" stays "".
QString stringByStandardizingPath(const QString &path)
{
    QString expanded = path;
    if (expanded == QStringLiteral("~") || expanded.startsWith(QStringLiteral("~/")))
        expanded = QDir::homePath() + expanded.mid(1);
    const bool absolute = expanded.startsWith(u'/');
    QStringList kept;
    for (const QString &component : expanded.split(u'/', Qt::SkipEmptyParts)) {
        if (component == QStringLiteral("."))
            continue;
        if (component == QStringLiteral("..") && absolute) {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(component);
    }
    const QString joined = kept.join(u'/');
    if (absolute)
        return u'/' + joined;
    return joined.isEmpty() && !expanded.isEmpty() ? QStringLiteral(".") : joined;
}

QString substringFromIndex(const QString &text, qsizetype index)
{
    if (index >= text.size())
        return QString(QStringLiteral(""));
    // A negative index is clamped to 0, so the whole text comes back.
    return text.mid(std::max<qsizetype>(index, 0));
}

// Worked examples with seconds: −0.5 splits into negative, 0, 30 and 0.00, giving "-0:30:00.00".
// Without seconds, 12.75 gives "12:45" and −0.25 gives "-0:15". Both forms take the sign from the
// value, not from the whole part.
QString sexagesimalString(double value, const QString &separator, const std::optional<QString> &secondSeparator)
{
    if (!std::isfinite(value))
        return QString::number(value);
    if (secondSeparator) {
        const std::optional<SexagesimalParts> parts = splitWithSeconds(value);
        if (!parts)
            return QString::number(value);
        return (parts->negative ? QStringLiteral("-") : QString()) + QString::number(parts->units) + separator
               + formatNumber("%02lld", parts->minutes, true) + *secondSeparator
               + formatNumber("%05.2f", parts->seconds, false);
    }
    const double magnitude = std::fabs(value);
    // The same 9e15 bound as splitWithSeconds, checked before the cast to qint64.
    if (magnitude > 9.0e15)
        return QString::number(value);
    const qint64 units = qint64(magnitude);
    // Minutes are cut, never rounded, so they cannot reach 60.
    const int minutes = std::min(59, int((magnitude - std::floor(magnitude)) * 60.0));
    return (value < 0 ? QStringLiteral("-") : QString()) + QString::number(units) + separator
           + formatNumber("%02lld", minutes, true);
}

// Worked example: 12.51 with "%d:%02d:%05.2f" gives "12:30:36.00". The first d or i conversion
// receives the whole part, the second receives the minutes and the first f, g or e receives the
// seconds. A further one, or any other conversion such as "%s", is copied literally, so only
// conversions matched to their argument type ever reach asprintf.
QString formattedSexagesimal(double value, const QString &format)
{
    const std::optional<SexagesimalParts> parts = splitWithSeconds(value);
    if (!parts)
        return QString::number(value);
    // The conversions are copied out one at a time and given only the argument of their own kind.
    QString result;
    int integerArguments = 0;
    bool realUsed = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            result += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == u'%') {
            result += u'%';
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < format.size() && QStringLiteral("-+ 0#").contains(format[end]))
            ++end;
        const qsizetype widthStart = end;
        while (end < format.size() && isDigit(format[end]))
            ++end;
        // Two digits of width or precision are plenty for an angle; more would only allocate.
        bool sensible = end - widthStart <= 2;
        if (end < format.size() && format[end] == u'.') {
            const qsizetype precisionStart = ++end;
            while (end < format.size() && isDigit(format[end]))
                ++end;
            sensible = sensible && end - precisionStart <= 2;
        }
        const QString spec = format.mid(i, end - i);
        // A "%" at the very end of the format has no conversion, which is null here, and is copied
        // as it stands.
        const QChar conversion = end < format.size() ? format[end] : QChar();
        if (!sensible) {
            result += format.mid(i, end - i + (conversion.isNull() ? 0 : 1));
            i = conversion.isNull() ? end - 1 : end;
            continue;
        }
        if ((conversion == u'd' || conversion == u'i') && integerArguments < 2) {
            const bool units = integerArguments++ == 0;
            const qint64 number = units ? parts->units : parts->minutes;
            QString field = formatNumber((spec + QStringLiteral("lld")).toLatin1().constData(), double(number), true);
            // A whole part of 0 cannot carry the sign; write it in front of the digits.
            if (units && parts->negative && number == 0) {
                const qsizetype firstDigit = field.indexOf(u'0');
                field.insert(firstDigit, u'-');
            } else if (units && parts->negative) {
                field = formatNumber((spec + QStringLiteral("lld")).toLatin1().constData(), -double(number), true);
            }
            result += field;
        } else if ((conversion == u'f' || conversion == u'g' || conversion == u'e') && !realUsed) {
            realUsed = true;
            result += formatNumber((spec + conversion).toLatin1().constData(), parts->seconds, false);
        } else {
            result += format.mid(i, end - i + (conversion.isNull() ? 0 : 1));
        }
        // end points at the conversion character, so the loop's ++i moves past it. When there is
        // no conversion, end − 1 makes the loop stop at the format's end.
        i = conversion.isNull() ? end - 1 : end;
    }
    return result;
}

QString fieldNumberText(double value)
{
    // QString::number ignores the locale. With 'g' at 15 digits, 30 gives "30" and 0.1 gives
    // "0.1".
    return QString::number(value, 'g', 15);
}

QString decimalString(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    // The user's own number style, as the environment names it (LC_NUMERIC of the C library is "C").
    static const QLocale locale = QLocale::system();
    // Worked example: 2.5 is first written as "2.50000" (or "2,50000" in a decimal-comma locale)
    // and trimmed to "2.5". −0.000001 gives "-0.00000", which trims to "-0" and is then replaced
    // by "0".
    QString text = locale.toString(value, 'f', 5);
    const QString point = locale.decimalPoint();
    // Zeros are stripped only when a decimal point is present; otherwise "100" would lose its own
    // zeros.
    if (text.contains(point)) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(point))
            text.chop(point.size());
    }
    if (text == QStringLiteral("-0"))
        text = QStringLiteral("0");
    return text;
}

double sexagesimalValue(const QLineEdit *field)
{
    return field ? sexagesimalValue(field->text()) : 0.0;
}

void setSexagesimalValue(QLineEdit *field, double value)
{
    if (field)
        field->setText(sexagesimalString(value, QStringLiteral(":"), QStringLiteral(":")));
}

QString distinctTitle(const QString &name, const QStringList &taken)
{
    QString title = name;
    // Every candidate is built from the original name, never from the previous candidate. Example:
    // with "Cam" and "Cam (2)" taken, the result is "Cam (3)".
    for (int n = 2; taken.contains(title); ++n)
        title = QStringLiteral("%1 (%2)").arg(name).arg(n);
    return title;
}

QString boundedLine(const QString &text, qsizetype maximum)
{
    // Every character that starts a new line in a label: LF, VT, FF, CR, NEL, LINE and PARAGRAPH SEPARATOR.
    const auto endsLine = [](QChar c) {
        // The range 0x0A–0x0D covers LF, VT, FF and CR.
        return (c >= u'\n' && c <= u'\r') || c == u'\u0085' || c == u'\u2028' || c == u'\u2029';
    };
    // A reason after a leading break is still the message's reason.
    qsizetype start = 0;
    while (start < text.size() && text[start].isSpace())
        ++start;
    qsizetype end = start;
    // The scan stops once maximum + 1 characters have been read. Worked example: with maximum 5, "
    // hello world" reads 6 characters, "hello " counting as one too many, and returns "hell…".
    // "hi\nthere" returns "hi".
    while (end < text.size() && end - start <= maximum && !endsLine(text[end]))
        ++end;
    if (end - start <= maximum)
        return text.sliced(start, end - start);
    qsizetype kept = maximum - 1;
    // If the last kept unit opens a surrogate pair, it is dropped along with its partner, and the
    // result is one unit shorter before "…".
    if (kept > 0 && text[start + kept - 1].isHighSurrogate())
        --kept;
    return text.sliced(start, kept) + QStringLiteral("…");
}

QString loggedLine(const QString &text)
{
    return boundedLine(text, loggedLineLength);
}

void appendString(QByteArray &buffer, const QString &text)
{
    buffer.append(text.toUtf8());
}

QString serviceHost(const QString &resolvedHostName, const QString &name, const QString &domain)
{
    auto withoutTrailingDot = [](const QString &text) { return text.endsWith(u'.') ? text.chopped(1) : text; };
    if (!resolvedHostName.isEmpty())
        return withoutTrailingDot(resolvedHostName);
    if (name == QStringLiteral("localhost"))
        return name;
    const QString bareDomain = withoutTrailingDot(domain);
    return bareDomain.isEmpty() ? name : name + u'.' + bareDomain;
}

bool writeString(int fd, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    const char *data = bytes.constData();
    size_t remaining = size_t(bytes.size());
    bool socket = true;
    while (remaining > 0) {
        // send with MSG_NOSIGNAL makes a closed peer report EPIPE instead of raising SIGPIPE. On
        // ENOTSOCK the descriptor is a file or pipe, and write is used for the rest of the call.
        ssize_t written = socket ? ::send(fd, data, remaining, MSG_NOSIGNAL) : -1;
        if (written < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket)
            written = ::write(fd, data, remaining);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd waiting{fd, POLLOUT, 0};
                // A non-blocking descriptor waits here, with no timeout, until it accepts more.
                // When poll itself fails for a reason other than EINTR, that failure's errno is
                // what gets logged.
                if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR)
                    continue;
            }
            qWarning("writeString: write failed: %s", std::strerror(errno));
            return false;
        }
        // Partial writes advance through the buffer, so the loop always resumes after the last
        // byte accepted.
        data += written;
        remaining -= size_t(written);
    }
    return true;
}

void useCNumericLocale()
{
    // Changes only LC_NUMERIC, for the whole process. Other categories, and the QLocale::system()
    // used by decimalString, are left untouched.
    std::setlocale(LC_NUMERIC, "C");
}
