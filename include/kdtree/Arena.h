#pragma once

#include <kdtree/HugePages.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kdtree {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
#else
inline constexpr bool underAddressSanitizer = false;
#endif

// Storage that lives as long as a tree and is handed out once, never given back piece by piece:
// the arrays of the tree's leaf indices. A query of a large mesh reads a few lines of each of
// many leaves; from the heap those lie on a different 4 KiB page each, and on a large tree
// nearly every line then costs a page walk as well as a load. Here they lie one after another,
// in blocks that grow to 2 MiB and are backed by huge pages where the system grants them.
// Blocks start small, so that a tree of a few objects holds a few kilobytes, not a huge page.
//
// Leaves are prepared on every core, so pieces are handed out without a lock: a lock held by a
// thread that a fork leaves behind would stay held in the child for good. Under AddressSanitizer
// every piece is a heap block of its own, so that the sanitizer sees each one's bounds.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (Block* block = current.load(); block != nullptr;) std::free(std::exchange(block, block->next));
        for (Block* block = large.load(); block != nullptr;) std::free(std::exchange(block, block->next));
    }

    // `bytes` aligned to `alignment` (a power of two, at most a cache line).
    void* allocate(std::size_t bytes, std::size_t alignment) {
        if (passesThrough) return ::operator new(bytes, std::align_val_t{alignment});
        const std::size_t claim = bytes + alignment - 1;
        Block* block = current.load(std::memory_order_acquire);
        while (true) {
            const std::size_t size = block == nullptr ? firstBlock : std::min(2 * block->bytes(), largestBlock);
            // A piece larger than a quarter of the next block gets a block of its own, so that
            // the current block's room is not given up for it.
            if (claim > size / 4) return push(large, newBlock(sizeof(Block) + claim))->data();
            if (block != nullptr) {
                // Claims that overrun the block are lost room, never handed out.
                const std::size_t at = block->used.fetch_add(claim, std::memory_order_relaxed);
                if (at + claim <= block->size) {
                    const auto address = reinterpret_cast<std::uintptr_t>(block->data()) + at;
                    return reinterpret_cast<void*>((address + alignment - 1) & ~(alignment - 1));
                }
            }
            Block* fresh = newBlock(size);
            fresh->next = block;
            // Another thread may have put a block in first: this one is then given back, and
            // the claim tried again in that one.
            if (current.compare_exchange_strong(block, fresh, std::memory_order_acq_rel))
                block = fresh;
            else
                std::free(fresh);
        }
    }
    // Gives nothing back (the tree's end does), except where pieces are heap blocks.
    void deallocate(void* piece, std::size_t alignment) noexcept {
        if (passesThrough) ::operator delete(piece, std::align_val_t{alignment});
    }

    static constexpr bool passesThrough = underAddressSanitizer;

private:
    static constexpr std::size_t firstBlock = std::size_t{16} << 10;
    static constexpr std::size_t largestBlock = std::size_t{2} << 20;

    // A block's header, a cache line, then its `size` bytes of room.
    struct alignas(64) Block {
        Block* next = nullptr;
        std::size_t size = 0;
        std::atomic<std::size_t> used{0};
        std::byte* data() { return reinterpret_cast<std::byte*>(this) + sizeof(Block); }
        std::size_t bytes() const { return sizeof(Block) + size; }
    };

    // A block of `bytes`, header included. From 2 MiB on they are aligned to 2 MiB and rounded up
    // to it: whole huge pages.
    static Block* newBlock(std::size_t bytes) {
        const std::size_t alignment = bytes >= largestBlock ? largestBlock : alignof(Block);
        const std::size_t rounded = (bytes + alignment - 1) & ~(alignment - 1);
        void* start = std::aligned_alloc(alignment, rounded);
        if (start == nullptr) throw std::bad_alloc();
        adviseHugePages(start, rounded);
        Block* block = ::new (start) Block;
        block->size = rounded - sizeof(Block);
        return block;
    }
    static Block* push(std::atomic<Block*>& list, Block* block) {
        block->next = list.load(std::memory_order_relaxed);
        while (!list.compare_exchange_weak(block->next, block, std::memory_order_acq_rel)) {
        }
        return block;
    }

    std::atomic<Block*> current{nullptr};
    std::atomic<Block*> large{nullptr};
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
