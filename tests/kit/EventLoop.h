#pragma once

#include <chrono>
#include <functional>

namespace testkit {

/// Runs the Qt main loop until the condition holds or the deadline passes; true when it held.
[[nodiscard]] bool runUntil(const std::function<bool()> &condition,
                            std::chrono::milliseconds deadline = std::chrono::seconds(10));

/// Runs the Qt main loop for the given time, handling whatever arrives.
void runFor(std::chrono::milliseconds duration);

} // namespace testkit
