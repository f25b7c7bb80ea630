#include <kdtree/IndexMarks.h>

#include <algorithm>
#include <exception>

namespace kdtree {

std::vector<std::unique_ptr<std::vector<std::uint8_t>>>& IndexMarks::threadPool() {
    thread_local std::vector<std::unique_ptr<std::vector<std::uint8_t>>> pool;
    return pool;
}

IndexMarks::IndexMarks(std::uint64_t indexLimit) : exceptionsAtStart(std::uncaught_exceptions()) {
    auto& pool = threadPool();
    if (pool.empty()) {
        buffer = std::make_unique<std::vector<std::uint8_t>>();
    } else {
        buffer = std::move(pool.back());
        pool.pop_back();
    }
    if (buffer->size() < indexLimit) buffer->resize(indexLimit, 0);
    marks = buffer->data();
}

IndexMarks::~IndexMarks() {
    // The holder may have stopped half-way through marking or unmarking.
    if (std::uncaught_exceptions() > exceptionsAtStart) std::fill(buffer->begin(), buffer->end(), std::uint8_t{0});
    try {
        threadPool().push_back(std::move(buffer));
    } catch (...) {
        // The buffer is dropped; the next lease makes a new one.
    }
}

}  // namespace kdtree
