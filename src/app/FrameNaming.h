#pragma once

#include <QString>

#include <optional>

/// The user's own header card for a keyword and value as typed in the preferences; none when either
/// is empty or the keyword holds a character FITS does not allow (logged). The keyword is upper-cased
/// and cut to 8 characters; a keyword beginning with COMMENT gives a comment card. A value that is not
/// already a FITS number, T, F or quoted text is written as quoted text.
[[nodiscard]] std::optional<QString> userHeaderCard(const QString &keyword, const QString &value);

/// "_<seconds>s" when `encode`, else empty.
[[nodiscard]] QString durationPart(double duration, bool encode);
/// "_<whole degrees>C" (or F) when `encode` and a finite temperature is known, else empty. Halves
/// round away from zero.
[[nodiscard]] QString temperaturePart(std::optional<double> celsius, bool encode, bool fahrenheit);
/// The whole degrees shown for a Celsius temperature, in Fahrenheit when asked.
[[nodiscard]] long long roundedTemperature(double celsius, bool fahrenheit);
/// The frame name prefix as one file name piece: "/" and control characters become "_".
[[nodiscard]] QString safeFrameName(const QString &name);
/// "<folder>/<name><duration><temperature>_<nnn>.fits"; the number has at least three digits.
[[nodiscard]] QString batchFileName(const QString &folder, const QString &name, const QString &duration,
                                    const QString &temperature, long long number);
/// "<folder>/<name><temperature>_<nnn>.mp4".
[[nodiscard]] QString movieFileName(const QString &folder, const QString &name, const QString &temperature, long long number);
