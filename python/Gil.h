#pragma once

#include <nanobind/nanobind.h>

namespace quarvex {

// The interpreter lock, released while native code runs. A thread that takes it back while the
// interpreter shuts down (a daemon thread whose call outlived the main thread) stops there for
// good, holding nothing, as CPython 3.14 stops such threads; CPython 3.13 ends them with
// pthread_exit, whose unwinding aborts the process at the first C++ frame that may not be
// unwound (nanobind's dispatch, any noexcept function).
class ReleasedGil {
public:
    ReleasedGil();
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state;
};

// Whether Ctrl-C was pressed, asked by a thread that released the interpreter lock; the
// KeyboardInterrupt is then pending.
bool interruptPending();

// Called when a call of this thread was cancelled: a thread whose call the interpreter's exit
// cancelled never returns to Python (its exceptions would be printed over the exit), and stops
// here for good.
void stopIfExiting();

// Registers, once a process, the exit handler that cancels the calls still in flight when the
// interpreter exits (daemon threads' calls), so that no worker runs while the process's static
// objects are destroyed.
void cancelCallsAtExit();

}  // namespace quarvex
