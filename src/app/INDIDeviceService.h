#pragma once

#include <QStringList>

/// What the camera window uses of the program's own INDI device: it republishes the window's state
/// to every connected INDI client and supplies header cards. Main thread only.
class INDIDeviceService {
public:
    virtual ~INDIDeviceService() = default;
    /// Rebuilds and sends CAMERA from the camera list.
    virtual void defCamera() = 0;
    /// Sends the camera selection and connection state, with CAPTURE, BATCH, NAME and CCD_INFO.
    virtual void setCamera() = 0;
    /// Sends BATCH from the duration, time-lapse and count fields.
    virtual void setBatch() = 0;
    /// Sends NAME from the name field.
    virtual void setName() = 0;
    /// Sends CAPTURE from the remaining count, when a camera is connected.
    virtual void setCapture() = 0;
    /// Sends CAPTURE_INFO: the frame being taken and the remaining exposure time.
    virtual void setCaptureInfo() = 0;
    /// The FITS cards of the header values INDI clients set (non-zero ones, in order); empty when none.
    [[nodiscard]] virtual QStringList fitsHeader() = 0;
};
