/*
 * Keeps real-valued seconds and mirrors them onto the integer progress bar as thousandths,
 * refreshing its range and value after every change.
 */
#include "app/QKProgressIndicator.h"

#include <algorithm>
#include <cmath>

namespace {

int thousandths(double seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    // NaN and infinities give 0; 1.5 s gives 1500, and the clamp keeps the result inside int.
    return int(std::clamp(seconds * 1000.0, 0.0, 2.0e9));
}

} // namespace

QKProgressIndicator::QKProgressIndicator(QWidget *parent) : QProgressBar(parent)
{
    setTextVisible(false);
    redraw();
}

void QKProgressIndicator::setDoubleValue(double value)
{
    value_ = value;
    redraw();
}

void QKProgressIndicator::setMaxValue(double maximum)
{
    maximum_ = maximum;
    redraw();
}

void QKProgressIndicator::redraw()
{
    // A maximum of 0 would make the bar busy-animated; show it as empty instead.
    const int maximum = std::max(thousandths(maximum_), 1);
    setRange(0, maximum);
    setValue(std::min(thousandths(value_), maximum));
}
