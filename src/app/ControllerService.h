#pragma once

/// What the application delegate asks of every top-level controller of the windows and panels
/// (camera window, focuser window, plate solver, sequencer, batch list, image window, INDI window).
/// Main thread only; a controller with nothing to do keeps an operation empty.
class ControllerService {
public:
    virtual ~ControllerService() = default;
    /// Once, when launching has finished.
    virtual void initialize() = 0;
    /// When the preferences sheet opens.
    virtual void loadPreferences() = 0;
    /// After the preferences sheet has stored its values.
    virtual void savePreferences() = 0;
};

/// The camera window as the application delegate sees it.
class CameraWindowService : public ControllerService {
public:
    /// Once, when the program quits: disconnects the camera, waits (20 s at most) for a shutter that a
    /// camera still opens in the background to be closed, and asks the guider to resume.
    virtual void shutdown() = 0;
};
