#pragma once

#include <QList>
#include <QStringList>
#include <QWidget>

class QToolButton;

/// A row of joined buttons, each segment with its own label, enabled and selected state.
class QKSegmentedControl : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QStringList labels READ labels WRITE setLabels)
    Q_PROPERTY(TrackingMode trackingMode READ trackingMode WRITE setTrackingMode)
public:
    enum TrackingMode {
        Momentary, // a segment is selected only while its click is reported
        SelectOne, // one segment at a time stays selected
        SelectAny, // each segment toggles on its own
    };
    Q_ENUM(TrackingMode)

    explicit QKSegmentedControl(QWidget *parent = nullptr);

    [[nodiscard]] int segmentCount() const { return int(buttons_.size()); }
    [[nodiscard]] QStringList labels() const;
    [[nodiscard]] TrackingMode trackingMode() const { return mode_; }
    [[nodiscard]] bool isSegmentEnabled(int segment) const;
    [[nodiscard]] bool isSelectedForSegment(int segment) const;
    /// The last segment the user clicked or code selected; -1 when none is selected.
    [[nodiscard]] int selectedSegment() const;
    /// The button that stands for the segment (tests click it); nullptr outside the range.
    [[nodiscard]] QToolButton *button(int segment) const;

    /// One segment per label; states start enabled and not selected.
    void setLabels(const QStringList &labels);
    void setLabel(int segment, const QString &label);
    void setToolTip(int segment, const QString &toolTip);
    void setTrackingMode(TrackingMode mode);
    void setSegmentEnabled(int segment, bool enabled);
    /// In SelectOne mode selecting one segment deselects the others.
    void setSelected(int segment, bool selected);

signals:
    /// The user clicked an enabled segment; the selection is already updated.
    void clicked(int segment);

private:
    void segmentClicked(int segment);

    QList<QToolButton *> buttons_;
    TrackingMode mode_ = Momentary;
    int momentarySegment_ = -1;
};
