#pragma once

#include <functional>

namespace kdtree {

// Runs `work` on the scheduler's worker threads while the calling thread waits, asking
// `interrupted()` every few tens of milliseconds. When it answers true, the work's task group
// is cancelled (its loops stop, and builds throw Cancelled before keeping anything), the call
// waits for the workers to stop, and throws Cancelled. Otherwise it returns when the work is
// done, rethrowing the work's exception if it failed.
//
// For callers whose thread must stay free while the work runs: a Python call polls for
// Ctrl-C, which only that thread can see.
void runInterruptibly(const std::function<void()>& work, const std::function<bool()>& interrupted);

}  // namespace kdtree
