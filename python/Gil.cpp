#include "Gil.h"

#include <kdtree/Interruptible.h>

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace nb = nanobind;

namespace quarvex {

namespace {

std::atomic<bool> exiting{false};
// Exit handlers run on the main thread, which must never stop: its calls are not cancelled.
std::atomic<unsigned long> mainThread{0};

[[noreturn]] void stopForGood() {
    while (true) ::pause();
}

// PyEval_RestoreThread ends a thread that may not run any more (the interpreter is shutting
// down) by unwinding it; the unwinding stops here, and the thread with it.
void takeLock(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        stopForGood();
    }
}

}  // namespace

ReleasedGil::ReleasedGil() : state(PyEval_SaveThread()) {}

ReleasedGil::~ReleasedGil() { takeLock(state); }

bool interruptPending() {
    PyGILState_STATE held{};
    try {
        held = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        stopForGood();
    }
    const bool pending = PyErr_CheckSignals() != 0;
    PyGILState_Release(held);
    return pending;
}

void stopIfExiting() {
    if (exiting.load() && PyThread_get_thread_ident() != mainThread.load()) stopForGood();
}

void cancelCallsAtExit() {
    static bool registered = false;
    if (registered) return;
    mainThread.store(nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident")));
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        // The main thread runs this after joining the other non-daemon threads; the calls still
        // in flight are daemon threads', whose threads stop once their call is cancelled.
        exiting.store(true);
        // Daemon threads never return, so what they hold is never released: nanobind would
        // report it as leaked at the end of the exit, as if it were a reference counting bug.
        if (nb::len(nb::module_::import_("threading").attr("enumerate")()) > 1) nb::set_leak_warnings(false);
        ReleasedGil release;
        kdtree::cancelCallsInFlight(std::chrono::seconds(10));
    }));
    registered = true;
}

}  // namespace quarvex
