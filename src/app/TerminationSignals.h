#pragma once

#include <chrono>

/// Lets the system's requests to end the program (SIGTERM at logout or shut-down, SIGINT from Ctrl+C in
/// its terminal, SIGHUP when that terminal closes) quit it the way the Quit command does, so that the
/// camera is shut down before the process ends. Signals that come within signalsJoiningTheQuit of the first
/// join its quit; one that comes later ends the process at once, so a quit that hangs can still be ended.
/// A signal that was ignored when the program started (nohup, a shell's background job) stays ignored.
/// Call once, after the application object is made; false (logged) when the signals cannot be caught.
[[nodiscard]] bool quitOnTerminationSignals();

/// How long after the first signal others count as the same request to quit.
constexpr std::chrono::milliseconds signalsJoiningTheQuit{1000};
