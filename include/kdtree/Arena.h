#pragma once

#include <kdtree/HugePages.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace kdtree {

// Storage that lives as long as a tree and is handed out once, never given back piece by piece:
// the arrays of the tree's leaf indices. A query of a large mesh reads a few lines of each of
// many leaves; from the heap those lie on a different 4 KiB page each, and on a large tree
// nearly every line then costs a page walk as well as a load. Here they lie one after another,
// in blocks that grow to 2 MiB and are backed by huge pages where the system grants them.
// Blocks start small, so that a tree of a few objects holds a few kilobytes, not a huge page.
//
// Thread-safe: leaves are prepared on every core. Under AddressSanitizer every piece is a heap
// block of its own, so that the sanitizer sees each one's bounds.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (void* block : blocks) std::free(block);
    }

    // `bytes` aligned to `alignment` (a power of two, at most a cache line).
    void* allocate(std::size_t bytes, std::size_t alignment) {
        if (passesThrough) return ::operator new(bytes, std::align_val_t{alignment});
        std::lock_guard lock(mutex);
        auto at = (cursor + alignment - 1) & ~(alignment - 1);
        if (at + bytes > end) {
            // A piece larger than a quarter of the next block gets a block of its own, so that
            // the current block's room is not given up for it.
            const std::size_t size = std::min(nextBlock, largestBlock);
            if (bytes > size / 4) return newBlock(bytes, alignment);
            nextBlock = size * 2;
            auto* fresh = static_cast<std::byte*>(newBlock(size, alignment));
            cursor = reinterpret_cast<std::uintptr_t>(fresh);
            end = cursor + size;
            at = cursor;
        }
        cursor = at + bytes;
        return reinterpret_cast<void*>(at);
    }
    // Gives nothing back (the tree's end does), except where pieces are heap blocks.
    void deallocate(void* piece, std::size_t alignment) noexcept {
        if (passesThrough) ::operator delete(piece, std::align_val_t{alignment});
    }

#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool passesThrough = true;
#else
    static constexpr bool passesThrough = false;
#endif

private:
    static constexpr std::size_t firstBlock = std::size_t{16} << 10;
    static constexpr std::size_t largestBlock = std::size_t{2} << 20;

    // A block aligned to its own size up to a huge page, so that a 2 MiB block is exactly one.
    void* newBlock(std::size_t bytes, std::size_t alignment) {
        const std::size_t blockAlignment =
            std::max(alignment, bytes >= largestBlock ? largestBlock : alignof(std::max_align_t));
        const std::size_t rounded = (bytes + blockAlignment - 1) & ~(blockAlignment - 1);
        blocks.reserve(blocks.size() + 1);
        void* start = std::aligned_alloc(blockAlignment, rounded);
        if (start == nullptr) throw std::bad_alloc();
        blocks.push_back(start);
        adviseHugePages(start, rounded);
        return start;
    }

    std::mutex mutex;
    std::vector<void*> blocks;
    std::uintptr_t cursor = 0;
    std::uintptr_t end = 0;
    std::size_t nextBlock = firstBlock;
};

// The standard allocator, or an arena's: a list made with an arena keeps it as it is moved,
// swapped or assigned, and never frees into the heap what the arena handed out.
template <typename T>
struct ArenaAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using propagate_on_container_copy_assignment = std::true_type;

    ArenaAllocator() = default;
    explicit ArenaAllocator(Arena* owner) noexcept : arena(owner) {}
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}

    T* allocate(std::size_t count) {
        if (arena == nullptr) return std::allocator<T>{}.allocate(count);
        return static_cast<T*>(arena->allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (arena == nullptr)
            std::allocator<T>{}.deallocate(block, count);
        else
            arena->deallocate(block, alignof(T));
    }
    friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) { return a.arena == b.arena; }

    Arena* arena = nullptr;
};

template <typename T>
using ArenaVector = std::vector<T, ArenaAllocator<T>>;

// Moves the list's elements into the arena, exactly as many as it holds.
template <typename T>
void settleIn(ArenaVector<T>& list, Arena& arena) {
    if (list.get_allocator().arena == &arena) return;
    ArenaVector<T> settled{ArenaAllocator<T>(&arena)};
    settled.reserve(list.size());
    settled.assign(list.begin(), list.end());
    list = std::move(settled);
}

}  // namespace kdtree
