#include <kdtree/HugePages.h>
#include <kdtree/Immortal.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace kdtree::pooledBlocks {

namespace {

using Blocks = std::map<std::uintptr_t, std::size_t>;

// Free blocks by address, each as long as it is: neighbours are joined, so that a long list
// can reuse what two shorter ones freed side by side.
struct Pool {
    std::mutex mutex;
    Blocks freeBlocks;
    std::size_t freeBytes = 0;
    std::size_t takenBytes = 0;
    // Counted outside the lock: every node a build makes opens a scope, on every core.
    std::atomic<std::size_t> openBuilds{0};
};

// Fork copies the pool with the rest of memory but no other thread: it must not be caught in
// the middle of a change, and the builds of the threads left behind never end in the child.
void lockForFork();
void unlockInParent();
void resetInChild();

Pool& pool() {
    static Immortal<Pool> instance;
    static const int forkHandlers = ::pthread_atfork(lockForFork, unlockInParent, resetInChild);
    (void)forkHandlers;
    return instance.value;
}

void lockForFork() { pool().mutex.lock(); }
void unlockInParent() { pool().mutex.unlock(); }
void resetInChild() {
    pool().openBuilds.store(0);
    pool().mutex.unlock();
}

std::size_t roundedUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

std::size_t inPages(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return roundedUp(bytes, page);
}

void unmap(std::uintptr_t start, std::size_t bytes) noexcept { munmap(reinterpret_cast<void*>(start), bytes); }

void unmap(const Blocks& blocks) noexcept {
    for (const auto& [start, bytes] : blocks) unmap(start, bytes);
}

}  // namespace

void* take(std::size_t bytes) {
    bytes = inPages(bytes);
    Pool& blocks = pool();
    {
        std::lock_guard lock(blocks.mutex);
        // The shortest free block that holds it, cut from its front: the rest stays free.
        auto fit = blocks.freeBlocks.end();
        for (auto block = blocks.freeBlocks.begin(); block != blocks.freeBlocks.end(); ++block)
            if (block->second >= bytes && (fit == blocks.freeBlocks.end() || block->second < fit->second)) fit = block;
        if (fit != blocks.freeBlocks.end()) {
            const std::uintptr_t start = fit->first;
            const std::size_t rest = fit->second - bytes;
            // The rest's record first: should it find no memory, the pool is as it was.
            if (rest > 0) blocks.freeBlocks.emplace_hint(std::next(fit), start + bytes, rest);
            blocks.freeBlocks.erase(fit);
            blocks.freeBytes -= bytes;
            blocks.takenBytes += bytes;
            return reinterpret_cast<void*>(start);
        }
    }
    // Whole huge pages, which Linux places on their boundaries: a small tree's lists, of a few
    // hundred kilobytes to a few megabytes, then share faults of a huge page each, where they took
    // most of its first answer's 4 KiB faults (a 20k-triangle sphere's first answer 9.9 -> 6.7 ms).
    // What the list leaves is free for the next ones.
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    const std::size_t mapped = roundedUp(bytes, hugePage);
    void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    adviseHugePages(block, mapped);
    {
        std::lock_guard lock(blocks.mutex);
        blocks.takenBytes += mapped;
    }
    if (mapped > bytes) give(static_cast<char*>(block) + bytes, mapped - bytes);
    return block;
}

void give(void* block, std::size_t bytes) noexcept {
    bytes = inPages(bytes);
    auto start = reinterpret_cast<std::uintptr_t>(block);
    Pool& blocks = pool();
    {
        std::lock_guard lock(blocks.mutex);
        blocks.takenBytes -= bytes;
        // No more kept than is in use, and a few huge pages: a build's lists shrink as it goes
        // down, and what the large ones freed would sit idle beside the small ones, where the
        // heap would have served them. The few pages are a small tree's: its root frees as much
        // as its two children hold, and its grandchildren's lists fit in what the root freed.
        constexpr std::size_t keptBeyondUse = std::size_t{4} << 20;
        if (blocks.openBuilds > 0 && blocks.freeBytes + bytes <= blocks.takenBytes + keptBeyondUse) {
            const std::size_t given = bytes;
            auto next = blocks.freeBlocks.lower_bound(start);
            if (next != blocks.freeBlocks.begin()) {
                const auto previous = std::prev(next);
                if (previous->first + previous->second == start) {
                    start = previous->first;
                    bytes += previous->second;
                    blocks.freeBlocks.erase(previous);
                }
            }
            if (next != blocks.freeBlocks.end() && start + bytes == next->first) {
                bytes += next->second;
                next = blocks.freeBlocks.erase(next);
            }
            try {
                blocks.freeBlocks.emplace_hint(next, start, bytes);
                blocks.freeBytes += given;
                return;
            } catch (...) {
                // No memory for the record: the block, with the free neighbours joined to it,
                // goes back to the system at once.
                blocks.freeBytes -= bytes - given;
            }
        }
    }
    unmap(start, bytes);
}

BuildScope::BuildScope(Reach reach) {
    std::atomic<std::size_t>& open = pool().openBuilds;
    // A read of a line every core holds: the many nodes of a build open no scope of their own.
    counted = reach == Reach::Build || open.load(std::memory_order_relaxed) == 0;
    if (counted) open.fetch_add(1);
}

BuildScope::~BuildScope() {
    if (!counted) return;
    Pool& blocks = pool();
    // Saturating: in a forked child, a scope the forking thread had open closes after the reset.
    std::size_t open = blocks.openBuilds.load();
    while (open > 0 && !blocks.openBuilds.compare_exchange_weak(open, open - 1)) {
    }
    if (open > 1) return;
    Blocks released;
    {
        std::lock_guard lock(blocks.mutex);
        // A build opened since keeps what is free.
        if (blocks.openBuilds.load() > 0) return;
        released.swap(blocks.freeBlocks);
        blocks.freeBytes = 0;
    }
    unmap(released);
}

}  // namespace kdtree::pooledBlocks
