#pragma once

#include <cstdint>

/// What the focuser window tells the program's own INDI device, which republishes it to every
/// connected INDI client. Main thread, or the thread of the client write that made the window act.
class FocuserServerService {
public:
    virtual ~FocuserServerService() = default;
    /// Rebuilds FOCUSER from the titles of the focuser list.
    virtual void defFocuser() = 0;
    /// Sends the focuser selection and its connection state, with STEP, MOVE and FOCUSER_INFO.
    virtual void setFocuser() = 0;
    /// Sends STEP from the step field.
    virtual void setStep() = 0;
    /// Sends MOVE: busy while a direction is on.
    virtual void setMoveInward(bool inward, bool outward) = 0;
    /// Sends FOCUSER_INFO with the position in steps.
    virtual void setPosition(int64_t position) = 0;
};
