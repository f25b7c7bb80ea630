#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kdtree {

// Byte marks indexed by geometry index, on a buffer leased from the calling thread.
// Every node deduplicates or classifies its objects by index several times; a dense array
// that is cleared in O(marked) beats a hash set by far. Leases nest: each takes its own
// buffer, and the buffers stay with the thread for the next node.
class IndexMarks {
public:
    IndexMarks();
    ~IndexMarks();
    IndexMarks(const IndexMarks&) = delete;
    IndexMarks& operator=(const IndexMarks&) = delete;

    // 0 for an index never marked.
    std::uint8_t get(std::uint64_t index) const {
        return index < buffer->marks.size() ? buffer->marks[index] : std::uint8_t{0};
    }
    // `value` must not be 0; returns whether the index was unmarked before.
    bool set(std::uint64_t index, std::uint8_t value) {
        if (index >= buffer->marks.size()) buffer->marks.resize(2 * index + 64, 0);
        std::uint8_t& mark = buffer->marks[index];
        const bool fresh = mark == 0;
        if (fresh) buffer->marked.push_back(index);
        mark = value;
        return fresh;
    }
    std::size_t markedCount() const { return buffer->marked.size(); }

private:
    struct Buffer {
        std::vector<std::uint8_t> marks;
        std::vector<std::uint64_t> marked;
    };
    static std::vector<std::unique_ptr<Buffer>>& threadPool();
    std::unique_ptr<Buffer> buffer;
};

}  // namespace kdtree
