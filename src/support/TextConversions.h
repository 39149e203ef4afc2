#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class QLineEdit;

// Number texts here never follow the user's locale: they are read and written as in the C locale.

/// The real number the text begins with (leading white space skipped; 0 when none).
[[nodiscard]] double doubleValue(const QString &text);
/// The integer the text begins with (leading white space skipped; 0 when none; saturates).
[[nodiscard]] qint64 integerValue(const QString &text);
/// The angle of a text such as "12:30:36", "-12 30" or "5" (":", "*", "'" and blank separate).
[[nodiscard]] double sexagesimalValue(const QString &text);
/// The text percent-encoded for a form body (letters, digits and "-._*" kept, blanks as "+");
/// none when the text holds a broken surrogate pair.
[[nodiscard]] std::optional<QString> urlFormEncoded(const QString &text);

/// The path with the component appended, one slash between them.
[[nodiscard]] QString stringByAppendingPathComponent(const QString &path, const QString &component);
/// The path without its last component ("/a/b" gives "/a", "/a" gives "/", "a" gives "").
[[nodiscard]] QString stringByDeletingLastPathComponent(const QString &path);
/// The path without the extension of its last component; unchanged when it has none.
[[nodiscard]] QString stringByDeletingPathExtension(const QString &path);
/// The path with a leading "~" expanded, "." and empty components removed and, in absolute paths, ".." resolved.
[[nodiscard]] QString stringByStandardizingPath(const QString &path);
/// The text from the given index (UTF-16 units) on; empty past the end.
[[nodiscard]] QString substringFromIndex(const QString &text, qsizetype index);

/// The value as "D<separator>MM" or, with a second separator, "D<separator>MM<second>SS.ss";
/// a negative value keeps its minus sign also when its whole part is 0, and seconds carry into minutes.
[[nodiscard]] QString sexagesimalString(double value, const QString &separator,
                                        const std::optional<QString> &secondSeparator = std::nullopt);
/// The format (two integer and one real conversion, such as "%d:%02d:%05.2f") filled with the whole
/// part, the whole minutes and the seconds of the value. The format is read by this function, never
/// handed to printf; conversions it does not know are copied as they are.
[[nodiscard]] QString formattedSexagesimal(double value, const QString &format);
/// A real as the program writes it into its own number fields and combo boxes, to be read back: C locale,
/// up to 15 significant digits, no needless ones ("30", "0.5").
[[nodiscard]] QString fieldNumberText(double value);
/// The value in the user's locale, at most five fraction digits; "NaN" for a value that is not a number.
[[nodiscard]] QString decimalString(double value);

/// The angle in the field's text.
[[nodiscard]] double sexagesimalValue(const QLineEdit *field);
/// Shows the angle in the field with ":" as both separators.
void setSexagesimalValue(QLineEdit *field, double value);

/// The name as a pop-up title that none of `taken` has: the name itself, else "<name> (2)", "(3)"...
/// Devices of one model share a name, and a client of the program's INDI device chooses by title.
[[nodiscard]] QString distinctTitle(const QString &name, const QStringList &taken);

/// The text as one line of at most `maximum` characters (UTF-16 units, at least 2): leading blanks and breaks
/// skipped, its part before the next line or paragraph separator and, when that is longer, its first
/// maximum - 1 characters and "…", never half a surrogate pair. Reads no further than character maximum + 1
/// after the leading blanks, so a text of megabytes costs nothing.
[[nodiscard]] QString boundedLine(const QString &text, qsizetype maximum);

/// Long enough for an ordinary reply of a service, whole.
constexpr qsizetype loggedLineLength = 65536;

/// Outside text (a service's reply, a device's name, a path a server names) for a log line: boundedLine() at
/// loggedLineLength.
[[nodiscard]] QString loggedLine(const QString &text);

/// Appends the text's UTF-8 bytes.
void appendString(QByteArray &buffer, const QString &text);

/// The host of a DNS-SD service: its resolved host name (a trailing dot dropped); before it is
/// resolved, "localhost" for a service of that name, otherwise "<name>.<domain>".
[[nodiscard]] QString serviceHost(const QString &resolvedHostName, const QString &name, const QString &domain);

/// Writes the text's UTF-8 bytes (no terminator) to the descriptor, all of them; false on an error
/// (logged). Interrupted writes are retried; a socket never raises SIGPIPE.
[[nodiscard]] bool writeString(int fd, const QString &text);

/// Sets LC_NUMERIC back to "C"; call right after the application object is made (Qt sets the locale
/// from the environment), so C library number texts keep a decimal point.
void useCNumericLocale();
