#include <kdtree/IndexMarks.h>

namespace kdtree {

std::vector<std::unique_ptr<IndexMarks::Buffer>>& IndexMarks::threadPool() {
    thread_local std::vector<std::unique_ptr<Buffer>> pool;
    return pool;
}

IndexMarks::IndexMarks() {
    auto& pool = threadPool();
    if (pool.empty()) {
        buffer = std::make_unique<Buffer>();
    } else {
        buffer = std::move(pool.back());
        pool.pop_back();
    }
}

IndexMarks::~IndexMarks() {
    for (const std::uint64_t index : buffer->marked) buffer->marks[index] = 0;
    buffer->marked.clear();
    threadPool().push_back(std::move(buffer));
}

}  // namespace kdtree
