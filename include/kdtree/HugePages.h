#pragma once

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kdtree {

// Asks the system to back the whole 2 MiB pages of [start, start + bytes) with huge pages, before
// anything is written there: the blocks a build maps for its middling lists and a batch's arrays,
// whose megabytes would otherwise take hundreds of 4 KiB faults each. Only advice: where the
// system declines (transparent huge pages off), the pages stay small.
inline void adviseHugePages(void* start, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t hugePage = std::uintptr_t{1} << 21;
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + hugePage - 1) & ~(hugePage - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(hugePage - 1);
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

// The mapped blocks that a build's middling lists come from (LargeBlockAllocator). glibc serves
// lists of up to 32 MiB from the arena of the thread that asks, and keeps what is freed at the
// top of a worker's arena resident for good (malloc_trim gives back the main arena's top alone):
// whether workers or the caller's thread made those lists changes from process to process, and
// with it a built 1.31M-triangle tree's process held 166 or 184 bytes a triangle. A block freed
// while a build runs (BuildScope) is kept for the lists that follow, as a heap would keep it (a
// fresh page costs a fault and its clearing), up to as much as is in use; once no build runs,
// every free block goes back to the system. Thread-safe, and safe across fork.
namespace pooledBlocks {
// A block of at least `bytes` from a free block or a fresh mapping; std::bad_alloc where the
// system has no more. give takes the same `bytes` back.
void* take(std::size_t bytes);
void give(void* block, std::size_t bytes) noexcept;

// Open while a build runs, on any thread; builds nest. A scope of one node (a node that a walk
// makes) counts only where no build is open: it is then the whole build.
class BuildScope {
public:
    enum class Reach { Build, Node };
    explicit BuildScope(Reach reach = Reach::Build);
    ~BuildScope();
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;

private:
    bool counted;
};
}  // namespace pooledBlocks

// Hands the heap's free pages back to the system. A build frees its event lists in pieces
// between the objects and leaves it keeps, where the allocator would hold them for good: after
// a whole tree is built, a third of the process's memory. Only glibc offers it.
inline void releaseFreedHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Whether the calling thread is inside resizeForOverwrite.
inline thread_local bool sizingForOverwrite = false;

// Blocks from 256 KiB to 32 MiB from the pooled blocks, others from the standard allocator
// (which maps the larger ones for themselves and unmaps them when freed). Only the pooled blocks
// are on huge pages: a larger list's fresh memory is, on a virtual machine that reports its free
// memory to its host, mostly memory the host has taken back, and a huge page of it took longer to
// fault in than its 512 small pages, which the guest finds among the pages freed lately (the 1M
// soup's first answer from arrays, processes seconds apart: 0.59 -> 0.37 s).
template <typename T>
struct LargeBlockAllocator {
    using value_type = T;
    static constexpr std::size_t pooledBytes = std::size_t{256} << 10;
    // From here on glibc maps a block for itself, however far its threshold has grown, and unmaps
    // it when freed.
    static constexpr std::size_t heapLimitBytes = std::size_t{32} << 20;

    LargeBlockAllocator() = default;
    template <typename U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (pooled(count)) return static_cast<T*>(pooledBlocks::take(count * sizeof(T)));
        return std::allocator<T>{}.allocate(count);
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (pooled(count))
            pooledBlocks::give(block, count * sizeof(T));
        else
            std::allocator<T>{}.deallocate(block, count);
    }
    static bool pooled(std::size_t count) {
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer guards the heap's blocks, not mappings: under it, the lists' overruns
        // are caught. The pool's own tests run there too.
        (void)count;
        return false;
#else
        return count >= pooledBytes / sizeof(T) && count < heapLimitBytes / sizeof(T);
#endif
    }
    // Value-initialises as std::allocator does, except for the elements resizeForOverwrite adds.
    template <typename U, typename... Arguments>
    void construct(U* element, Arguments&&... arguments) {
        if constexpr (sizeof...(Arguments) == 0 && std::is_trivially_copyable_v<U> && std::is_aggregate_v<U>) {
            if (sizingForOverwrite) return;
        }
        ::new (static_cast<void*>(element)) U(std::forward<Arguments>(arguments)...);
    }
    friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }
};

// Grows a list to `count` elements and leaves the new ones unwritten (records of plain data,
// alive once their storage is): the caller writes every one of them, on every core. Written
// here, a list of hundreds of megabytes would be written twice, the first time on one core.
template <typename T>
void resizeForOverwrite(std::vector<T, LargeBlockAllocator<T>>& list, std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_aggregate_v<T>);
    struct Scope {
        Scope() { sizingForOverwrite = true; }
        ~Scope() { sizingForOverwrite = false; }
    } scope;
    list.resize(count);
}

// Blocks of a huge page and more mapped from the system for themselves, and given back to it when
// freed, on huge pages where granted; smaller ones from the standard allocator. For what a batch
// keeps a few bytes a ray of while it runs (its order, its answers by slot) and the answers it
// returns: the heap would keep those tens of megabytes once freed, and a warm tree's process would
// hold them for good (25 bytes a triangle of a large tree, a sixth again of its own, for the lists
// alone). Mapping them afresh costs a batch of a million rays a millisecond or two.
template <typename T>
struct MappedBlockAllocator {
    using value_type = T;
    static constexpr std::size_t mappedBytes = std::size_t{2} << 20;

    MappedBlockAllocator() = default;
    template <typename U>
    MappedBlockAllocator(const MappedBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count * sizeof(T) < mappedBytes) return std::allocator<T>{}.allocate(count);
        void* block = mmap(nullptr, mappedSize(count), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        adviseHugePages(block, mappedSize(count));
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (count * sizeof(T) < mappedBytes)
            std::allocator<T>{}.deallocate(block, count);
        else
            munmap(block, mappedSize(count));
    }
    // Whole huge pages: Linux places a mapping of such a length on their boundaries, where all of
    // it can be a huge page each (what is never touched costs no memory).
    static std::size_t mappedSize(std::size_t count) { return (count * sizeof(T) + mappedBytes - 1) & ~(mappedBytes - 1); }
    friend bool operator==(const MappedBlockAllocator&, const MappedBlockAllocator&) { return true; }
};

template <typename T>
using MappedList = std::vector<T, MappedBlockAllocator<T>>;

}  // namespace kdtree
