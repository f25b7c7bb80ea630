#pragma once

#include <utility>

namespace kdtree {

// A value made in place and never destroyed. For process-wide state that threads still running
// at exit use (a daemon thread's call, the scheduler's workers): the static destructors that
// run in exit() must not pull it from under them.
template <typename T>
union Immortal {
    T value;

    template <typename... Arguments>
    explicit Immortal(Arguments&&... arguments) : value(std::forward<Arguments>(arguments)...) {}
    ~Immortal() {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
};

}  // namespace kdtree
