/*
 * Stands in for the sequencer's camera window in tests. Its pop-ups, combos and name field are
 * plain public widgets that the test fills. Its read-only state is fixed: connected, image index
 * 1, nothing remaining and no device. Each value notification, capture, abort, selectFolder change
 * or control refresh appends a line to a mutex-guarded log, which the test reads with calls or
 * callsOf and empties with clear. onCapture and onAbort let the test react while the sequencer
 * drives the window.
 */
#pragma once

#include "panels/SequencerCameraWindow.h"

#include <QComboBox>
#include <QLineEdit>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>

/// A camera window that records what the sequencer does to it: each action as "<action> <value of
/// its control>", each capture as "capture" and each change of selectFolder as "selectFolder 0/1".
/// A capture runs `onCapture`, which the test sets to end the batch as it likes.
class RecordingCameraWindow : public SequencerCameraWindow {
public:
    RecordingCameraWindow()
    {
        // Only these three become editable, so a test can put values that are not among their
        // items with setEditText; the exposure pop-ups stay plain.
        for (QComboBox *combo : {&duration, &timeLapse, &count})
            combo->setEditable(true);
    }

    QComboBox *isoPopup() const override { return &iso; }
    QComboBox *shutterPopup() const override { return &shutter; }
    QComboBox *aperturePopup() const override { return &aperture; }
    QComboBox *durationCombo() const override { return &duration; }
    QComboBox *timeLapseCombo() const override { return &timeLapse; }
    QComboBox *countCombo() const override { return &count; }
    QLineEdit *nameText() const override { return &name; }
    std::shared_ptr<QKCamera> device() const override { return nullptr; }
    bool cameraConnected() const override { return true; }
    qint64 imageIndex() const override { return 1; }
    qint64 remainingCount() const override { return 0; }
    // Kept atomic so the sequencer can read it while the test changes it; it starts true.
    bool selectFolder() const override { return selectFolder_.load(); }
    void setSelectFolder(bool select) override
    {
        selectFolder_ = select;
        record(QStringLiteral("selectFolder %1").arg(int(select)));
    }

    void isoChanged() override { record(QStringLiteral("iso ") + iso.currentText()); }
    void shutterChanged() override { record(QStringLiteral("shutter ") + shutter.currentText()); }
    void apertureChanged() override { record(QStringLiteral("aperture ") + aperture.currentText()); }
    void durationChanged() override { record(QStringLiteral("duration ") + duration.currentText()); }
    void timeLapseChanged() override { record(QStringLiteral("timeLapse ") + timeLapse.currentText()); }
    void countChanged() override { record(QStringLiteral("count ") + count.currentText()); }
    void captureAction() override
    {
        // The entry carries the name field's text, so with the name "M 42" it reads "capture M
        // 42".
        record(QStringLiteral("capture ") + name.text());
        // Runs after the entry is logged, so the callback already finds this capture in calls().
        if (onCapture)
            onCapture();
    }
    void abort() override
    {
        record(QStringLiteral("abort"));
        if (onAbort)
            onAbort();
    }
    void updateControls() override { record(QStringLiteral("updateControls")); }

    // Hands back a copy taken under the lock, so the caller can inspect it while records keep
    // arriving.
    QStringList calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    /// The calls that begin with the word.
    QStringList callsOf(const QString &word) const { return calls().filter(QRegularExpression(QLatin1Char('^') + word)); }
    void clear()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // Mutable so the const accessor overrides can return non-const pointers to them.
    mutable QComboBox iso, shutter, aperture, duration, timeLapse, count;
    mutable QLineEdit name;
    std::function<void()> onCapture;
    std::function<void()> onAbort;

private:
    void record(const QString &call)
    {
        std::lock_guard lock(mutex_);
        calls_ << call;
    }

    std::atomic<bool> selectFolder_ = true;
    mutable std::mutex mutex_;
    QStringList calls_;
};
