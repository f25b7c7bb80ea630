#include <kdtree/Interruptible.h>
#include <kdtree/Parallel.h>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace kdtree {

namespace {

constexpr std::chrono::milliseconds pollInterval{40};

// The waiting thread does none of the work, so the workers alone must fill every core: an
// arena with no slot kept for it, and one more worker than the scheduler starts by default.
tbb::task_arena& workerArena() {
    static const int cores = tbb::info::default_concurrency();
    static tbb::global_control workers(tbb::global_control::max_allowed_parallelism,
                                       static_cast<std::size_t>(cores) + 1);
    static tbb::task_arena arena(cores, 0);
    return arena;
}

}  // namespace

void runInterruptibly(const std::function<void()>& work, const std::function<bool()>& interrupted) {
    tbb::task_group_context context;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
    workerArena().enqueue([&] {
        try {
            tbb::task_group group(context);
            group.run_and_wait(work);
        } catch (...) {
            error = std::current_exception();
        }
        // Notified under the lock: once the waiter sees `done`, nothing here touches its frame.
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    });
    bool cancelled = false;
    std::unique_lock lock(mutex);
    while (!finished.wait_for(lock, pollInterval, [&] { return done; })) {
        if (cancelled) continue;
        lock.unlock();
        if (interrupted()) {
            context.cancel_group_execution();
            cancelled = true;
        }
        lock.lock();
    }
    if (cancelled) throw Cancelled{};
    if (error) std::rethrow_exception(error);
}

}  // namespace kdtree
