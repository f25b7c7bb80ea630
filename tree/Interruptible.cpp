#include <kdtree/Immortal.h>
#include <kdtree/Interruptible.h>
#include <kdtree/Log.h>
#include <kdtree/Parallel.h>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kdtree {

namespace {

constexpr std::chrono::milliseconds pollInterval{40};

// The scheduler's state that calls share. oneTBB does not survive fork() once its workers
// exist: a child waits for workers it does not have. So before a fork with no call in flight,
// the arena is terminated and the scheduler finalized (its workers joined); parent and child
// then start workers anew on their next call.
struct Workers {
    std::mutex mutex;  // held across fork() by the at-fork handlers
    std::condition_variable idle;
    std::size_t callsInFlight = 0;
    std::vector<tbb::task_group_context*> contexts;  // of the calls in flight
    bool started = false;
    // In a child forked while a call was in flight: the scheduler still counts the parent's
    // workers, so each call's work runs on a thread of its own, which takes part in its loops.
    bool workersLost = false;
    // Where the address space left no room for a worker (workersWithRoom): each call's work
    // runs likewise, its loops on that thread alone.
    bool noWorkers = false;
    bool finalizedForFork = false;
    std::optional<tbb::global_control> parallelism;
    std::optional<tbb::task_arena> arena;
    std::optional<tbb::task_scheduler_handle> scheduler;
};

// Never destroyed: a daemon thread's call may be in flight when the process exits.
Workers& workers() {
    static Immortal<Workers> instance;
    return instance.value;
}

void prepareFork() {
    Workers& state = workers();
    state.mutex.lock();
    state.finalizedForFork = false;
    if (!state.started || state.callsInFlight > 0) return;
    // Finalizing waits for the workers to leave; with no call in flight that is at once. It
    // fails, and leaves the workers, when another thread has work on the scheduler.
    state.arena->terminate();
    state.finalizedForFork = tbb::finalize(*state.scheduler, std::nothrow);
    state.scheduler.reset();
}

void afterForkInParent() {
    Workers& state = workers();
    if (state.started && !state.scheduler) state.scheduler.emplace(tbb::attach{});
    state.mutex.unlock();
}

void afterForkInChild() {
    Workers& state = workers();
    if (state.started) {
        if (state.finalizedForFork)
            state.scheduler.emplace(tbb::attach{});
        else
            state.workersLost = true;
    }
    // The calls in flight belong to the parent's threads.
    state.callsInFlight = 0;
    state.contexts.clear();
    std::construct_at(&state.idle);
    state.mutex.unlock();
}

// Of `wanted` workers, those the process's address space has room for. Where it is limited
// (RLIMIT_AS, as batch schedulers and `ulimit -v` set it), a worker the system cannot give a
// stack ends the process: the scheduler starts its workers from its workers, where the error has
// no caller to reach. So each worker is counted its stack and the 64 MiB the C library reserves
// for a thread's own heap, against half of the room left, the other half for the call's own
// allocations meanwhile (which fail as a MemoryError, not an end).
std::size_t workersWithRoom(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    std::size_t pagesInUse = 0;
    std::ifstream("/proc/self/statm") >> pagesInUse;
    const std::size_t inUse = pagesInUse * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t room = limit.rlim_cur > inUse ? (limit.rlim_cur - inUse) / 2 : 0;
    const std::size_t perWorker = tbb::global_control::active_value(tbb::global_control::thread_stack_size) + (64u << 20);
    return std::min(wanted, room / perWorker);
}

// The waiting thread does none of the work, so the workers alone must fill every core: an
// arena with no slot kept for it, and one more worker than the scheduler starts by default.
void start(Workers& state) {
    if (state.started) return;
    const auto cores = static_cast<std::size_t>(tbb::info::default_concurrency());
    const std::size_t workerCount = workersWithRoom(cores);
    if (workerCount < cores)
        logWarning("KDTree: the address space left has room for ", workerCount, " worker threads of ", cores);
    state.noWorkers = workerCount == 0;
    state.parallelism.emplace(tbb::global_control::max_allowed_parallelism, workerCount + 1);
    state.arena.emplace(static_cast<int>(std::max<std::size_t>(workerCount, 1)), 0);
    state.scheduler.emplace(tbb::attach{});
    ::pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
    state.started = true;
}

// What the waiting thread and the work share.
struct Call {
    tbb::task_group_context context;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
};

void finishCall(Workers& state, Call& call) {
    {
        std::lock_guard lock(state.mutex);
        state.contexts.erase(std::find(state.contexts.begin(), state.contexts.end(), &call.context));
        if (--state.callsInFlight == 0) state.idle.notify_all();
    }
    // Notified under the lock: once the waiter sees `done`, nothing here touches its frame.
    std::lock_guard lock(call.mutex);
    call.done = true;
    call.finished.notify_all();
}

}  // namespace

void runInterruptibly(const std::function<void()>& work, const std::function<bool()>& interrupted) {
    const LogHold hold;
    Workers& state = workers();
    Call call;
    bool onThreadOfItsOwn = false;
    {
        std::lock_guard lock(state.mutex);
        start(state);
        onThreadOfItsOwn = state.workersLost || state.noWorkers;
        state.contexts.push_back(&call.context);
        ++state.callsInFlight;
    }
    const auto task = [&] {
        try {
            tbb::task_group group(call.context);
            group.run_and_wait(work);
        } catch (...) {
            call.error = std::current_exception();
        }
        finishCall(state, call);
    };
    try {
        if (onThreadOfItsOwn)
            std::thread(task).detach();
        else
            state.arena->enqueue(task);
    } catch (...) {
        finishCall(state, call);
        throw;
    }
    bool cancelled = false;
    std::unique_lock lock(call.mutex);
    while (!call.finished.wait_for(lock, pollInterval, [&] { return call.done; })) {
        if (cancelled) continue;
        lock.unlock();
        // The lines of the work so far, from this thread; a Ctrl-C while they wait for the
        // output cancels the call as one while it works.
        if (!writeHeldLines(interrupted) || interrupted()) {
            call.context.cancel_group_execution();
            cancelled = true;
        }
        lock.lock();
    }
    lock.unlock();
    if (!cancelled && !writeHeldLines(interrupted)) cancelled = true;
    // A call cancelled from outside (cancelCallsInFlight) may have stopped before its work ran.
    cancelled = cancelled || call.context.is_group_execution_cancelled();
    if (cancelled) {
        // As a terminal drops its pending output on Ctrl-C: the lines still waiting, which the
        // next call would otherwise have to write first, are dropped with the call.
        discardHeldLines();
        throw Cancelled{};
    }
    if (call.error) std::rethrow_exception(call.error);
}

// oneTBB sets itself up once a process, at the first arena it makes: it loads its allocator's
// library (looking for others along the way), reads the machine's memory settings, and reads the
// calling thread's stack from /proc/self/maps, hundreds of lines in a Python process. That was
// 0.6-0.9 ms of a fresh process's first call. An arena that is made, set up and dropped does it
// all; its workers are started only for work, and none is given. Only a head start: where it
// fails, the first call sets the scheduler up, or reports why it cannot, as it did before.
void prepareScheduler() noexcept {
    try {
        tbb::task_arena arena;
        arena.initialize();
    } catch (...) {
    }
}

bool cancelCallsInFlight(std::chrono::milliseconds patience) {
    Workers& state = workers();
    std::unique_lock lock(state.mutex);
    for (tbb::task_group_context* context : state.contexts) context->cancel_group_execution();
    return state.idle.wait_for(lock, patience, [&] { return state.callsInFlight == 0; });
}

}  // namespace kdtree
