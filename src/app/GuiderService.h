#pragma once

/// What the camera window asks of the guiding application. Each request is dropped while the
/// guider is not connected. Main thread only.
class GuiderService {
public:
    virtual ~GuiderService() = default;
    virtual void resume() = 0;
    virtual void dither() = 0;
    virtual void suspend() = 0;
};
