#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QKCamera;

/// What the program's INDI device reads and works of the camera window. Main thread only.
class ServedCameraWindow {
public:
    virtual ~ServedCameraWindow() = default;

    /// The titles of the camera pop-up; entry 0 names no camera.
    [[nodiscard]] virtual QStringList cameraTitles() const = 0;
    /// The selected entry of the camera pop-up; -1 when none is.
    [[nodiscard]] virtual int selectedCamera() const = 0;
    /// False while a batch, preview or sequence keeps the camera choice fixed.
    [[nodiscard]] virtual bool isCameraChoiceEnabled() const = 0;
    /// Selects the pop-up entry of the title, as a person would, without applying it.
    virtual void selectCamera(const QString &title) = 0;

    /// Exposure duration, time lapse (seconds) and frame count of a batch, read and set as reals.
    [[nodiscard]] virtual double duration() const = 0;
    [[nodiscard]] virtual double timeLapse() const = 0;
    [[nodiscard]] virtual double count() const = 0;
    virtual void setDuration(double seconds) = 0;
    virtual void setTimeLapse(double seconds) = 0;
    virtual void setCount(double count) = 0;
    /// The frame name prefix as typed.
    [[nodiscard]] virtual QString name() const = 0;
    virtual void setName(const QString &name) = 0;
    /// The remaining exposure time the progress bar shows, in seconds.
    [[nodiscard]] virtual double progress() const = 0;

    /// The connected camera; none when no camera is connected.
    [[nodiscard]] virtual std::shared_ptr<QKCamera> device() const = 0;
    [[nodiscard]] virtual bool cameraConnected() const = 0;
    [[nodiscard]] virtual qint64 imageIndex() const = 0;
    /// Frames left in the batch; 0 when none runs, negative while previews are taken.
    [[nodiscard]] virtual qint64 remainingCount() const = 0;

    /// The window's own actions on its controls' current values.
    virtual void cameraSelected() = 0;
    virtual void durationChanged() = 0;
    virtual void timeLapseChanged() = 0;
    virtual void countChanged() = 0;
    virtual void nameChanged() = 0;
    /// Starts a batch into the window's folder; false when the window refuses (no camera, busy).
    virtual bool captureBatch() = 0;
    virtual void abortAction() = 0;
};

/// What the program's INDI device reads and works of the focuser window. Main thread only.
class ServedFocuserWindow {
public:
    virtual ~ServedFocuserWindow() = default;

    /// The titles of the focuser pop-up; entry 0 names no focuser.
    [[nodiscard]] virtual QStringList focuserTitles() const = 0;
    /// The selected entry of the focuser pop-up; -1 when none is.
    [[nodiscard]] virtual int selectedFocuser() const = 0;
    /// Selects the pop-up entry of the title, without applying it.
    virtual void selectFocuser(const QString &title) = 0;
    /// The step field as a real (0 when it holds no number).
    [[nodiscard]] virtual double step() const = 0;
    virtual void setStep(double step) = 0;
    [[nodiscard]] virtual bool focuserConnected() const = 0;

    virtual void focuserSelected() = 0;
    virtual void stepChanged() = 0;
    /// One step move inward or outward.
    virtual void moveIn() = 0;
    virtual void moveOut() = 0;
};
