/*
 * Helpers the INDI device drivers share: leaving out the maker's own devices, turning an interface
 * text into bits, finding an item's device, tracing, and delayed connection reports.
 */
#include "indi/devices/INDIDriverSupport.h"

#include "indi/INDIDevice.h"
#include "indi/INDIGroup.h"
#include "indi/INDIItem.h"
#include "indi/INDIProperty.h"
#include "support/Defaults.h"
#include "support/Dispatch.h"

#include <QDebug>

#include <cmath>
#include <limits>

// A case-sensitive test of the alias against a fixed prefix.
bool isMakersOwnINDIDevice(const QString &alias) { return alias.startsWith(QStringLiteral("Quelt")); }

int64_t driverInterfaceBits(const QString &text)
{
    bool ok = false;
    // Surrounding spaces are dropped: " 10 " gives 10, "10.7" gives 10, and a text that is no
    // number gives 0.
    const double value = text.trimmed().toDouble(&ok);
    return ok ? wholeNumber(value) : 0;
}

int64_t wholeNumber(double value)
{
    if (!std::isfinite(value))
        return 0;
    // trunc goes toward zero, so -2.7 becomes -2.
    const double whole = std::trunc(value);
    // 2^63 itself is out of range; the first double below it is not.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0)
        return 0;
    return static_cast<int64_t>(whole);
}

std::shared_ptr<INDIDevice> deviceOfItem(const INDIItem &item)
{
    const auto property = item.property();
    // A null property or group stops the walk and yields none.
    const auto group = property ? property->group() : nullptr;
    return group ? group->device() : nullptr;
}

// Read from the defaults on each call, so a change takes effect at once.
bool isTracingINDI() { return defaults().boolForKey(QStringLiteral("debugINDI")); }

void traceINDI(const QString &prefix, const QString &text) { qInfo().noquote() << prefix + text; }

void traceINDIItem(const QString &prefix, const QString &alias, const INDIItem &item)
{
    const auto property = item.property();
    const QString state = property ? toText(property->state()) : QString();
    traceINDI(prefix, alias + u'.' + item.key() + QStringLiteral(" = ") + item.valueText() + QStringLiteral(" [") + state +
                          u']');
}

void reportINDIConnectionLater(std::function<void()> report)
{
    runOnMainQueue(std::move(report), INDIConnectionReportDelay);
}
