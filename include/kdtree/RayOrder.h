#pragma once

#include <kdtree/Box.h>
#include <kdtree/HugePages.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kdtree {

// Codes of where rays' half-lines enter and leave a box: a Morton code of both points,
// `pathKeyBits` bits a coordinate, so that rays of nearby codes take nearby paths through the
// box. Rays that miss the box get the largest code. Any input gives a code (NaN and infinite
// points fall into the box's end cells): a code only ever orders work, never decides an answer.
class PathKeys {
public:
    static constexpr int pathKeyBits = 4;
    static constexpr int keyBits = 6 * pathKeyBits;
    static constexpr std::uint32_t miss = (std::uint32_t{1} << keyBits) - 1;

    explicit PathKeys(const Box& box);
    std::uint32_t operator()(const Point& origin, const Point& direction) const;
    // The keys of rays first to last (as operator() gives them), rays[i] leaving origins[i] or
    // origins[0] if there is one origin, written to keys[i - first].
    void operator()(std::span<const Point> origins, std::span<const Point> rays, std::size_t first, std::size_t last,
                    std::uint32_t* keys) const;

private:
    // The keys of two rays, as one would give them alone.
    std::array<std::uint32_t, 2> pair(const Point& origin0, const Point& direction0, const Point& origin1,
                                      const Point& direction1) const;

    Box box;
    Point scale;  // cells per unit length along each axis; 0 where the box is flat or overflows
};

// Indices of rays, in the order they are walked: as long as a batch, given back to the system
// once it is answered.
using RayOrder = MappedList<std::size_t>;

// 0, 1, ..., count - 1: rays taken as they come.
RayOrder inputOrder(std::size_t count);

// The rays' indices in the order of their path keys through `box` (ties in index order),
// rays[i] leaving origins[i], or origins[0] if there is one origin. Answering many rays in
// this order finds the nodes, leaves and vertices the previous rays loaded still in the caches.
// Fewer than a hundred rays keep their own order, and so do rays that come in such an order
// already (most neighbours of one key, as a camera's rows), unless `keepCoherent` is false.
RayOrder coherentOrder(std::span<const Point> origins, std::span<const Point> rays, const Box& box,
                       bool keepCoherent = true);

}  // namespace kdtree
