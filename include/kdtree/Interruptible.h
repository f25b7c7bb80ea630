#pragma once

#include <chrono>
#include <functional>

namespace kdtree {

// Runs `work` on the scheduler's worker threads while the calling thread waits, asking
// `interrupted()` every few tens of milliseconds. When it answers true, the work's task group
// is cancelled (its loops stop, and builds throw Cancelled before keeping anything), the call
// waits for the workers to stop, and throws Cancelled. Otherwise it returns when the work is
// done, rethrowing the work's exception if it failed.
//
// For callers whose thread must stay free while the work runs: a Python call polls for
// Ctrl-C, which only that thread can see. The log is held while the work runs: the calling
// thread writes the lines of the work as it waits (see LogHold), and a Ctrl-C while they wait
// for the output cancels the call as well.
//
// Survives fork(): a child forked while no call was in flight gets a scheduler of its own,
// with workers of its own. One forked while a call was in flight (whose workers it does not
// have) runs each call's work on a thread started for it. So does a process whose address space
// (RLIMIT_AS) left no room for a worker when the first call came; one with room for a few starts
// only those.
void runInterruptibly(const std::function<void()>& work, const std::function<bool()>& interrupted);

// Makes the scheduler's one-time set-up now, and starts no worker: for a module's load, so that
// its first call does not wait for it. What a fork needs is unchanged (no worker exists yet).
void prepareScheduler() noexcept;

// Cancels every call in flight and waits, at most `patience`, until their workers have
// stopped; true if they did. For a process about to exit: calls of threads that will never
// return must not go on running while the process's static objects are destroyed.
bool cancelCallsInFlight(std::chrono::milliseconds patience);

}  // namespace kdtree
