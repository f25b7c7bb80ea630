#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace kdtree {

// A zeroed byte buffer leased from the calling thread. Leases nest: each takes its own
// buffer, and the buffers stay with the thread for the next node. The holder leaves the
// buffer zeroed again (it always has the list it marked from); a lease that ends by an
// exception zeroes all of it instead.
class MarkBuffer {
public:
    explicit MarkBuffer(std::size_t bytes);
    ~MarkBuffer();
    MarkBuffer(const MarkBuffer&) = delete;
    MarkBuffer& operator=(const MarkBuffer&) = delete;

    std::uint8_t* marks() { return bytes; }

private:
    static std::vector<std::unique_ptr<std::vector<std::uint8_t>>>& threadPool();
    std::unique_ptr<std::vector<std::uint8_t>> buffer;
    std::uint8_t* bytes = nullptr;
    int exceptionsAtStart;
};

// Small marks indexed by geometry index, `Bits` (1, 2, 4 or 8) per index. Every node
// deduplicates or classifies its objects by index; a dense array beats a hash set by far,
// and packing the marks keeps a whole mesh's of them in cache while a node's events stream by.
template <unsigned Bits>
class IndexMarks {
    static_assert(Bits == 1 || Bits == 2 || Bits == 4 || Bits == 8);
    static constexpr unsigned perByte = 8 / Bits;
    static constexpr std::uint8_t mask = static_cast<std::uint8_t>((1u << Bits) - 1);

public:
    // Room for every index below `indexLimit`.
    explicit IndexMarks(std::uint64_t indexLimit)
        : bytes((indexLimit + perByte - 1) / perByte), buffer(bytes) {}

    // 0 for an unmarked index; `index` must be below the limit.
    std::uint8_t get(std::uint64_t index) { return static_cast<std::uint8_t>((byte(index) >> shift(index)) & mask); }
    // Zeroes every mark below the limit at once.
    void clear() { std::fill_n(buffer.marks(), bytes, std::uint8_t{0}); }
    // Returns the previous mark.
    std::uint8_t set(std::uint64_t index, std::uint8_t value) {
        std::uint8_t& target = byte(index);
        const auto previous = static_cast<std::uint8_t>((target >> shift(index)) & mask);
        target = static_cast<std::uint8_t>((target & ~(mask << shift(index))) | (value << shift(index)));
        return previous;
    }

private:
    std::uint8_t& byte(std::uint64_t index) { return buffer.marks()[index / perByte]; }
    static unsigned shift(std::uint64_t index) { return static_cast<unsigned>(index % perByte) * Bits; }
    std::size_t bytes;
    MarkBuffer buffer;
};

}  // namespace kdtree
