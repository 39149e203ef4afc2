#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class INDIDevice;
class INDIItem;

// What the INDI drivers of the device API share: which devices they take, how they read a driver's
// interface, how they trace, and when they report a connection.

/// Bits of "DRIVER_INFO.DRIVER_INTERFACE".
inline constexpr int64_t INDICCDInterface = 2;
inline constexpr int64_t INDIFocuserInterface = 8;

/// The maker's own INDI devices (this program's included) are never offered as devices.
[[nodiscard]] bool isMakersOwnINDIDevice(const QString &alias);

/// The integer part of a server's number; 0 for one that is not finite or does not fit.
[[nodiscard]] int64_t wholeNumber(double value);

/// The integer part of an interface text; 0 for a text that is not a finite number within range.
[[nodiscard]] int64_t driverInterfaceBits(const QString &text);

/// The device an item belongs to, through its property and group; none once one of them is gone.
[[nodiscard]] std::shared_ptr<INDIDevice> deviceOfItem(const INDIItem &item);

/// Whether "debugINDI" asks for trace lines.
[[nodiscard]] bool isTracingINDI();
/// Logs the prefix followed by the text, the text never read as a format.
void traceINDI(const QString &prefix, const QString &text);
/// Logs "<prefix><alias>.<key> = <value> [<state>]" for an item.
void traceINDIItem(const QString &prefix, const QString &alias, const INDIItem &item);

/// A server confirms CONNECT before the driver behind it is ready: the connection is reported this
/// much later, on the main queue.
inline constexpr double INDIConnectionReportDelay = 0.5;
void reportINDIConnectionLater(std::function<void()> report);
