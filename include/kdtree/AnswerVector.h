#pragma once

#include <kdtree/HugePages.h>

#include <memory>
#include <utility>
#include <vector>

namespace kdtree {

// An allocator that leaves what it makes uninitialised (resize() default-initialises): a batch's
// answers, written once each by the threads that answer the rays, are then not first written by one
// thread beforehand, which cost a batch of first hits a third of its time on a terrain (80 bytes a ray,
// each page first touched, and cleared by the system, on that thread). Large answers are mapped for
// themselves (MappedBlockAllocator): NumPy frees them long after, into a heap that would keep them.
template <typename Value>
struct DefaultInitAllocator : MappedBlockAllocator<Value> {
    template <typename Other>
    struct rebind {
        using other = DefaultInitAllocator<Other>;
    };
    DefaultInitAllocator() = default;
    template <typename Other>
    DefaultInitAllocator(const DefaultInitAllocator<Other>&) noexcept {}

    template <typename Object>
    void construct(Object* at) noexcept {
        ::new (static_cast<void*>(at)) Object;
    }
    template <typename Object, typename... Arguments>
    void construct(Object* at, Arguments&&... arguments) {
        ::new (static_cast<void*>(at)) Object(std::forward<Arguments>(arguments)...);
    }
};

// Answers of a batch, a value per ray, every value written by the walk that answers its ray.
template <typename Value>
using AnswerVector = std::vector<Value, DefaultInitAllocator<Value>>;

}  // namespace kdtree
