/*
 * Builds one tool button per label in a tight horizontal row and maps button clicks back to
 * segment indices. In SelectOne and SelectAny modes the buttons' checked states hold the
 * selection. In Momentary mode the buttons are not checkable and momentarySegment_ alone records
 * the selected segment. setLabels rebuilds the buttons and setTrackingMode clears every selection.
 */
#include "app/QKSegmentedControl.h"

#include <QHBoxLayout>
#include <QToolButton>

QKSegmentedControl::QKSegmentedControl(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QStringList QKSegmentedControl::labels() const
{
    QStringList labels;
    for (const QToolButton *button : buttons_)
        labels << button->text();
    return labels;
}

bool QKSegmentedControl::isSegmentEnabled(int segment) const
{
    const QToolButton *b = button(segment);
    return b && b->isEnabled();
}

bool QKSegmentedControl::isSelectedForSegment(int segment) const
{
    const QToolButton *b = button(segment);
    if (!b)
        return false;
    return mode_ == Momentary ? segment == momentarySegment_ : b->isChecked();
}

int QKSegmentedControl::selectedSegment() const
{
    if (mode_ == Momentary)
        return momentarySegment_;
    // Scans from the end, so in SelectAny with segments 1 and 3 checked the result is 3.
    for (int segment = int(buttons_.size()) - 1; segment >= 0; --segment)
        if (buttons_[segment]->isChecked())
            return segment;
    return -1;
}

QToolButton *QKSegmentedControl::button(int segment) const
{
    return segment >= 0 && segment < buttons_.size() ? buttons_[segment] : nullptr;
}

void QKSegmentedControl::setLabels(const QStringList &labels)
{
    // The old buttons are deleted before new ones are made, so any pointer previously returned by
    // button() is invalid after this call.
    qDeleteAll(buttons_);
    buttons_.clear();
    momentarySegment_ = -1;
    for (const QString &label : labels) {
        auto *b = new QToolButton(this);
        b->setText(label);
        b->setCheckable(mode_ != Momentary);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        const int segment = int(buttons_.size());
        // Each lambda captures its index by value; the index matches the button's position because
        // it is taken before the append.
        connect(b, &QToolButton::clicked, this, [this, segment] { segmentClicked(segment); });
        layout()->addWidget(b);
        buttons_ << b;
    }
}

void QKSegmentedControl::setLabel(int segment, const QString &label)
{
    if (QToolButton *b = button(segment))
        b->setText(label);
}

void QKSegmentedControl::setToolTip(int segment, const QString &toolTip)
{
    if (QToolButton *b = button(segment))
        b->setToolTip(toolTip);
}

void QKSegmentedControl::setTrackingMode(TrackingMode mode)
{
    mode_ = mode;
    momentarySegment_ = -1;
    for (QToolButton *b : buttons_) {
        // Every selection is cleared on any mode change, so no checked state carries over into the
        // new mode.
        b->setChecked(false);
        b->setCheckable(mode != Momentary);
    }
}

void QKSegmentedControl::setSegmentEnabled(int segment, bool enabled)
{
    if (QToolButton *b = button(segment))
        b->setEnabled(enabled);
}

void QKSegmentedControl::setSelected(int segment, bool selected)
{
    QToolButton *b = button(segment);
    if (!b)
        return;
    if (mode_ == Momentary) {
        if (selected)
            momentarySegment_ = segment;
        else if (momentarySegment_ == segment)
            momentarySegment_ = -1;
        return;
    }
    // Every button is unchecked first, the target included, so afterwards only this segment is
    // checked.
    if (selected && mode_ == SelectOne)
        for (QToolButton *other : buttons_)
            other->setChecked(false);
    b->setChecked(selected);
}

void QKSegmentedControl::segmentClicked(int segment)
{
    // In SelectAny the button's own toggle has already changed its state, so only the other modes
    // need work before the signal.
    if (mode_ == Momentary)
        momentarySegment_ = segment;
    else if (mode_ == SelectOne)
        setSelected(segment, true); // a click on the selected segment keeps it selected
    emit clicked(segment);
}
