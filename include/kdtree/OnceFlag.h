#pragma once

#include <atomic>

namespace kdtree {

// std::call_once's contract (one caller runs the function; the others wait for it; a function
// that throws leaves the flag unset, for the next caller to try again) without its system call.
// glibc's pthread_once, beneath std::call_once, wakes possible waiters with a system call after
// every first call, and a build makes that call once per node and per leaf: some 5 % of a deep
// build's time. Here a caller that finishes wakes only threads that actually wait.
class OnceFlag {
public:
    OnceFlag() = default;
    OnceFlag(const OnceFlag&) = delete;
    OnceFlag& operator=(const OnceFlag&) = delete;

    template <typename Function>
    void call(const Function& function) {
        if (done()) return;
        while (true) {
            int expected = idle;
            if (state.compare_exchange_strong(expected, running, std::memory_order_acquire)) break;
            if (expected == finished) return;
            state.wait(running, std::memory_order_acquire);
        }
        try {
            function();
        } catch (...) {
            finish(idle);
            throw;
        }
        finish(finished);
    }

    // Whether a call has run to its end: what it made is then visible to the caller.
    bool done() const { return state.load(std::memory_order_acquire) == finished; }

private:
    static constexpr int idle = 0;
    static constexpr int running = 1;
    static constexpr int finished = 2;

    void finish(int next) noexcept {
        // Sequentially consistent, not merely a release: notify_all (libstdc++ 12) wakes only where
        // its count of waiters, read next, is not zero, and a waiter counts itself before it reads
        // the state. With a release store the read of the count may be done before the store is
        // seen (x86 lets a load pass an earlier store): the notifier sees no waiter, the waiter
        // sees the flag still running and sleeps, woken by nothing (a lazy batch once stalled
        // eight minutes so). A full fence between the two closes that window.
        state.store(next, std::memory_order_seq_cst);
        state.notify_all();
    }

    // An int: the size the system's futex waits on directly.
    std::atomic<int> state{idle};
};

}  // namespace kdtree
