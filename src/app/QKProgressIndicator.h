#pragma once

#include <QProgressBar>

/// A progress bar whose value and maximum are reals (seconds), kept exactly as set; the bar shows
/// them in thousandths.
class QKProgressIndicator : public QProgressBar {
    Q_OBJECT
public:
    explicit QKProgressIndicator(QWidget *parent = nullptr);

    [[nodiscard]] double doubleValue() const { return value_; }
    [[nodiscard]] double maxValue() const { return maximum_; }
    void setDoubleValue(double value);
    void setMaxValue(double maximum);

private:
    void redraw();

    double value_ = 0.0;
    double maximum_ = 0.0;
};
