#include <kdtree/IndexMarks.h>

#include <algorithm>
#include <exception>

namespace kdtree {

std::vector<std::unique_ptr<std::vector<std::uint8_t>>>& MarkBuffer::threadPool() {
    thread_local std::vector<std::unique_ptr<std::vector<std::uint8_t>>> pool;
    return pool;
}

MarkBuffer::MarkBuffer(std::size_t size) : exceptionsAtStart(std::uncaught_exceptions()) {
    auto& pool = threadPool();
    if (pool.empty()) {
        buffer = std::make_unique<std::vector<std::uint8_t>>();
    } else {
        buffer = std::move(pool.back());
        pool.pop_back();
    }
    if (buffer->size() < size) buffer->resize(size, 0);
    bytes = buffer->data();
}

MarkBuffer::~MarkBuffer() {
    // The holder may have stopped half-way through marking or unmarking.
    if (std::uncaught_exceptions() > exceptionsAtStart) std::fill(buffer->begin(), buffer->end(), std::uint8_t{0});
    try {
        threadPool().push_back(std::move(buffer));
    } catch (...) {
        // The buffer is dropped; the next lease makes a new one.
    }
}

}  // namespace kdtree
