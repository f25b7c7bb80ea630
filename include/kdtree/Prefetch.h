#pragma once

#include <cstddef>

namespace kdtree {

// Asks for every cache line of [start, start + bytes): the walks ask a step ahead for what their
// next step reads. The last byte is asked for too, as the range need not start a line.
inline void prefetchLines(const void* start, std::size_t bytes) {
    const auto* first = static_cast<const char*>(start);
    for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(first + line);
    if (bytes > 0) __builtin_prefetch(first + bytes - 1);
}

}  // namespace kdtree
