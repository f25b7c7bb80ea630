#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kdtree {

// Byte marks indexed by geometry index, on a zeroed buffer leased from the calling thread.
// Every node deduplicates or classifies its objects by index several times; a dense array
// beats a hash set by far. The holder unmarks what it marked before the lease ends (it
// always has the list it marked from), so no list of marked indices is kept; a lease that
// ends by an exception zeroes its whole buffer instead. Leases nest: each takes its own
// buffer, and the buffers stay with the thread for the next node.
class IndexMarks {
public:
    // Room for every index below `indexLimit`.
    explicit IndexMarks(std::uint64_t indexLimit);
    ~IndexMarks();
    IndexMarks(const IndexMarks&) = delete;
    IndexMarks& operator=(const IndexMarks&) = delete;

    // 0 for an unmarked index; `index` must be below the limit.
    std::uint8_t& operator[](std::uint64_t index) { return marks[index]; }

private:
    static std::vector<std::unique_ptr<std::vector<std::uint8_t>>>& threadPool();
    std::unique_ptr<std::vector<std::uint8_t>> buffer;
    std::uint8_t* marks = nullptr;
    int exceptionsAtStart;
};

}  // namespace kdtree
