#pragma once

/// What the plate solver and the program's own INDI device ask of the telescope-control application.
/// Each request is dropped while that application is not connected. Any thread; none waits on the peer.
class TelescopeService {
public:
    virtual ~TelescopeService() = default;
    /// Tells the telescope that it points at the position (hours, degrees).
    virtual void sync(double ra, double dec) = 0;
    /// Sends the telescope to the position (hours, degrees).
    virtual void slew(double ra, double dec) = 0;
    /// The camera's field of view (degrees), without an angle.
    virtual void setFOV(double width, double height) = 0;
    /// The frame's field of view (degrees) and its angle (degrees).
    virtual void setFOV(double width, double height, double angle) = 0;
};
