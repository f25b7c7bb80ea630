/*
 * Maps 64-bit keys to values in three parallel arrays whose length is a power of two. Lookup and
 * insertion share one linear probe, and growth reinserts through ordinary insertion. No entry is
 * ever removed singly, so a probe may stop at the first unused slot.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kdtree {

// An open-addressing hash map from geometry index to a small value, for classifications of
// a node's objects: one flat allocation instead of one node per entry.
template <typename Value>
class IndexHashMap {
public:
    // Three expected entries give bit_ceil(8) = 8 slots, which take 4 before growing; the + 2
    // keeps the shift below 64.
    explicit IndexHashMap(std::size_t expected = 0) { rehash(std::bit_ceil(2 * expected + 2)); }

    Value& operator[](std::uint64_t key) {
        std::size_t slot = find(key);
        if (!used[slot]) {
            // At least half the slots stay unused, which ends every probe in find. Growing moves
            // the entries, so earlier references dangle and the slot must be found again.
            if (2 * (count + 1) > keys.size()) {
                rehash(2 * keys.size());
                slot = find(key);
            }
            used[slot] = 1;
            keys[slot] = key;
            values[slot] = Value{};
            ++count;
        }
        return values[slot];
    }
    const Value& at(std::uint64_t key) const {
        const std::size_t slot = find(key);
        if (!used[slot]) throw std::out_of_range("IndexHashMap::at: no such geometry index");
        return values[slot];
    }
    std::size_t size() const { return count; }

private:
    std::size_t find(std::uint64_t key) const {
        // Fibonacci hashing spreads consecutive indices over the table.
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
        while (used[slot] && keys[slot] != key) slot = (slot + 1) & (keys.size() - 1);
        return slot;
    }
    void rehash(std::size_t capacity) {
        std::vector<std::uint64_t> oldKeys = std::move(keys);
        std::vector<Value> oldValues = std::move(values);
        std::vector<std::uint8_t> oldUsed = std::move(used);
        keys.assign(capacity, 0);
        values.assign(capacity, Value{});
        used.assign(capacity, 0);
        // Keeps the product's top bits: 8 slots give shift 61, hence slots 0 to 7.
        shift = 64 - std::countr_zero(capacity);
        // The reinsertions below count every entry again.
        count = 0;
        for (std::size_t i = 0; i < oldKeys.size(); ++i)
            if (oldUsed[i]) (*this)[oldKeys[i]] = oldValues[i];
    }

    std::vector<std::uint64_t> keys;
    std::vector<Value> values;
    std::vector<std::uint8_t> used;
    int shift = 64;
    std::size_t count = 0;
};

}  // namespace kdtree
