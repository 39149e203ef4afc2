#pragma once

/// What the image window uses of the plate solver. Main thread only.
class PlateSolverService {
public:
    virtual ~PlateSolverService() = default;
    /// Enables Solve exactly when the image window holds an image.
    virtual void updateControls() = 0;
    /// Shows the solver's panel in front.
    virtual void showPanel() = 0;
};
