#pragma once

#include "support/Defaults.h"

#include <QString>

/// A flag of the settings store with the value it has before anyone stores one.
struct FlagPreference {
    const char *key;
    bool defaultValue;
    [[nodiscard]] bool read() const { return defaults().boolForKey(QString::fromLatin1(key), defaultValue); }
};

/// A real of the settings store with the value it has before anyone stores one.
struct RealPreference {
    const char *key;
    double defaultValue;
    [[nodiscard]] double read() const { return defaults().doubleForKey(QString::fromLatin1(key), defaultValue); }
};

/// A number of the settings store with the value it has before anyone stores one.
struct IntegerPreference {
    const char *key;
    qint64 defaultValue;
    [[nodiscard]] qint64 read() const { return defaults().integerForKey(QString::fromLatin1(key), defaultValue); }
};

/// The keys the preferences sheet edits and the windows read, with their defaults.
namespace preferences {
inline constexpr FlagPreference useSimulator{"useSimulator", true};
inline constexpr FlagPreference useCanon{"useCanon", true};
inline constexpr FlagPreference useNikon{"useNikon", true};
// Off unless chosen: the sheet never lets it run beside a vendor driver.
inline constexpr FlagPreference useICA{"useICA", false};
inline constexpr FlagPreference encodeDuration{"encodeDuration", true};
inline constexpr FlagPreference encodeTemperature{"encodeTemperature", true};
inline constexpr FlagPreference useFahrenheit{"useFahrenheit", false};
inline constexpr FlagPreference liveViewPreview{"liveViewPreview", true};
inline constexpr FlagPreference resetImageIndex{"resetImageIndex", true};
inline constexpr FlagPreference useDefaultFolder{"useDefaultFolder", false};
inline constexpr IntegerPreference dither{"dither", 0};
inline constexpr IntegerPreference suspendGuiding{"suspendGuiding", 0};
inline constexpr IntegerPreference liveViewRecordingFramerate{"liveViewRecordingFramerate", 30};
inline constexpr FlagPreference crosshair{"crosshair", false};
inline constexpr FlagPreference saveOriginalFormat{"saveOriginalFormat", false};
inline constexpr FlagPreference hidePanels{"hidePanels", true};
inline constexpr RealPreference speedMin{"speedMin", 0.0};
inline constexpr RealPreference speedMax{"speedMax", 100.0};
inline constexpr IntegerPreference backlash{"backlash", 0};
inline constexpr FlagPreference useStepperMode{"useStepperMode", false};
inline constexpr IntegerPreference nikonModuleType{"nikonModuleType", 0};
// "defaultFolder" ("~", standardised when read) is read by defaultFolderPath().
/// The keyword and value keys of the user's header card n (1 to 9); both empty until set.
[[nodiscard]] inline QString fitsHeaderKey(int n)
{
    return QStringLiteral("fitsHeader%1").arg(n);
}
[[nodiscard]] inline QString fitsHeaderValueKey(int n)
{
    return QStringLiteral("fitsHeaderValue%1").arg(n);
}
} // namespace preferences

/// The per-camera batch fields: the camera's title followed by the suffix, with their defaults.
struct CameraFieldPreference {
    const char *suffix;
    const char *defaultValue;
    [[nodiscard]] QString key(const QString &cameraTitle) const { return cameraTitle + QString::fromLatin1(suffix); }
    [[nodiscard]] QString read(const QString &cameraTitle) const
    {
        return defaults().stringForKey(key(cameraTitle), QString::fromLatin1(defaultValue));
    }
};

namespace preferences {
inline constexpr CameraFieldPreference duration{".duration", "1"};
inline constexpr CameraFieldPreference timeLapse{".timelapse", "0"};
inline constexpr CameraFieldPreference count{".count", "1"};
inline constexpr CameraFieldPreference name{".name", "IMG"};
} // namespace preferences
