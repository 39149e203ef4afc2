/*
 * Builds the user's FITS header cards and the file names of batch frames and movies. Cards stay
 * within the 80-character FITS card. File names join the folder, a cleaned name, optional duration
 * and temperature pieces, and a zero-padded number.
 */
#include "app/FrameNaming.h"

#include "DriverAPI/CameraAPI.h"
#include "support/Defaults.h"

#include <QDebug>
#include <QRegularExpression>

#include <cmath>

namespace {

constexpr qsizetype CARD_LENGTH = 80;

// Empty text counts as printable.
bool isPrintableAscii(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    return true;
}

bool isFitsValue(const QString &value)
{
    // Accepts FITS integers and reals with E or D exponents, such as "-12", ".5", "3.0D+2".
    static const QRegularExpression number(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([EeDd][+-]?\\d+)?$"));
    // Single-quoted text whose inner quotes are doubled, such as 'O''Neil'.
    static const QRegularExpression quoted(QStringLiteral("^'([^']|'')*'$"));
    return value == u"T" || value == u"F" || number.match(value).hasMatch() ||
           (quoted.match(value).hasMatch() && isPrintableAscii(value));
}

} // namespace

std::optional<QString> userHeaderCard(const QString &keyword, const QString &value)
{
    if (keyword.isEmpty() || value.isEmpty())
        return std::nullopt;
    const QString upper = keyword.toUpper();
    static const QRegularExpression allowed(QStringLiteral("^[A-Z0-9_-]+$"));
    // For example, "DATE OBS" holds a space and is rejected. The logged name shows non-printable
    // characters as "?".
    if (!allowed.match(upper).hasMatch()) {
        qWarning().noquote() << QStringLiteral("FITS keyword %1 holds characters FITS does not allow; card skipped")
                                    .arg(QString(keyword).replace(QRegularExpression(QStringLiteral("[^ -~]")),
                                                                  QStringLiteral("?")));
        return std::nullopt;
    }
    // Any keyword starting with COMMENT gives a comment card. Characters outside printable ASCII
    // become "?" and the card is cut to 80.
    if (upper.startsWith(QStringLiteral("COMMENT"))) {
        QString text;
        for (const QChar c : value)
            text += c.unicode() >= 0x20 && c.unicode() <= 0x7e ? c : QChar(u'?');
        return (QStringLiteral("COMMENT   ") + text).left(CARD_LENGTH);
    }
    // The keyword is padded with SPACES and cut to eight columns, then "= " follows, so "observer"
    // gives "OBSERVER= ".
    const QString prefix = (upper.left(8) + SPACES).left(8) + QStringLiteral("= ");
    // "3.5" fits and is kept as written. "John", or a value too long for the card, goes to
    // quotedCard.
    if (isFitsValue(value) && prefix.size() + value.size() <= CARD_LENGTH)
        return prefix + value;
    return quotedCard(prefix, value, {});
}

QString durationPart(double duration, bool encode)
{
    // Width 1 and precision 0: 30.4 seconds gives "_30s".
    return encode ? QString::asprintf("_%1.0fs", duration) : QString();
}

long long roundedTemperature(double celsius, bool fahrenheit)
{
    // Fahrenheit is C*1.8+32. llround rounds halves away from zero, so 20.5 gives 21 and -0.5
    // gives -1.
    return std::llround(fahrenheit ? celsius * 1.8 + 32.0 : celsius);
}

QString temperaturePart(std::optional<double> celsius, bool encode, bool fahrenheit)
{
    // Magnitudes above 1e15 give no piece, keeping llround within range.
    if (!encode || !celsius || !std::isfinite(*celsius) || std::fabs(fahrenheit ? *celsius * 1.8 + 32.0 : *celsius) > 1e15)
        return {};
    return u'_' + QString::number(roundedTemperature(*celsius, fahrenheit)) + (fahrenheit ? u'F' : u'C');
}

QString safeFrameName(const QString &name)
{
    QString safe = name;
    for (QChar &c : safe)
        if (c == u'/' || c.category() == QChar::Other_Control)
            c = u'_';
    return safe;
}

QString batchFileName(const QString &folder, const QString &name, const QString &duration, const QString &temperature,
                      long long number)
{
    // "%03lld" pads to three digits: ("/data", "M31", "_30s", "_-10C", 7) gives
    // "/data/M31_30s_-10C_007.fits", while 1234 stays "1234".
    return folder + u'/' + safeFrameName(name) + duration + temperature + QString::asprintf("_%03lld.fits", number);
}

QString movieFileName(const QString &folder, const QString &name, const QString &temperature, long long number)
{
    return folder + u'/' + safeFrameName(name) + temperature + QString::asprintf("_%03lld.mp4", number);
}
