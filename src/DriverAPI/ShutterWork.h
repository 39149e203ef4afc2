#pragma once

#include <chrono>
#include <memory>

/// Work of a driver that must end before the program does: a shutter that a background request is
/// still opening, which the request closes once it returns. A process ended meanwhile would leave the
/// shutter open until the camera's battery is flat, so the program waits for it when it quits.
class ShutterWork {
public:
    /// Marks work as running until `end`, or until the last reference goes (a queued closure that
    /// never ran).
    [[nodiscard]] static std::shared_ptr<ShutterWork> begin();
    /// Waits until no work runs, at most `limit`; false (logged) when some still runs then.
    [[nodiscard]] static bool waitForAll(std::chrono::milliseconds limit);

    ~ShutterWork();
    ShutterWork(const ShutterWork &) = delete;
    ShutterWork &operator=(const ShutterWork &) = delete;

    /// The work is over; a second call does nothing.
    void end();

private:
    ShutterWork() = default;

    bool ended_ = false;
};
