#pragma once

#include <functional>

/// Runs the closure once on the main thread, never inside this call; safe from any thread.
/// A delay of 0 (or less, or not a number) queues it behind what is already posted, in posting order;
/// a positive delay is rounded up to whole milliseconds and counted from the hop to the main thread.
/// Without an application object the closure is dropped.
void runOnMainQueue(std::function<void()> closure, double delaySeconds = 0.0);

/// Runs the closure once on a worker thread of a pool that grows as needed: closures may block for
/// minutes. Workers never hold up the end of the process.
void runInBackground(std::function<void()> closure);

/// Runs the closure on the calling thread while holding the recursive lock that belongs to the object.
void synchronized(const void *object, const std::function<void()> &closure);
