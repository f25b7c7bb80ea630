#pragma once

#include <thrust/execution_policy.h>
#include <thrust/for_each.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/system/tbb/execution_policy.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <vector>

namespace kdtree {

// Thrown where work stops because its task group was cancelled (an interrupted call). Nothing
// half-built is kept: it is thrown before a node or a leaf's index is stored, and a later call
// builds that part again.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "KDTree: interrupted"; }
};

// A cancelled group's parallel loops return early without an error, so code that runs in one
// checks here before it keeps what those loops made.
inline void throwIfCancelled() {
    if (tbb::is_current_task_group_canceling()) throw Cancelled{};
}

// Thrust's for-each on its oneTBB back end (blocked range, grain size 1, automatic
// partitioning, a task group context of its own); an exception in a task cancels the
// loop and is rethrown here. Isolation keeps a thread that waits for this loop from
// picking up tasks of an unrelated loop while it may hold a node's once-flag.
// Short ranges run on the calling thread: waking the workers costs more than the work, and
// most nodes of a deep tree are small.
inline constexpr std::ptrdiff_t parallelCutoff = 256;

template <typename Iterator, typename Function>
void parallelForEach(Iterator first, Iterator last, const Function& function) {
    if (first == last) return;
    if (std::distance(first, last) < parallelCutoff) {
        std::for_each(first, last, function);
        return;
    }
    tbb::this_task_arena::isolate([&] { thrust::for_each(thrust::tbb::par, first, last, function); });
}

// Runs `first` in a task and `second` on the caller, concurrently; returns when both have
// finished. The first exception (the caller's, if both throw) is rethrown, but only after
// the other half has finished, so neither outlives what it refers to.
template <typename First, typename Second>
void runBoth(const First& first, const Second& second) {
    tbb::task_group group;
    group.run(first);
    try {
        second();
    } catch (...) {
        try {
            group.wait();
        } catch (...) {
        }
        throw;
    }
    group.wait();
}

}  // namespace kdtree
