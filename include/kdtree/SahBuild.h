#pragma once

#include <kdtree/Box.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kdtree {

// A node of a binary hierarchy over a list of boxes: an inner node has count 0 and its children in
// nodes[offset] and nodes[offset + 1]; a leaf holds the positions [offset, offset + count) of the
// order the build writes.
struct SahNode {
    Box box;
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
};

// How a binned surface area build trades a leaf against a split.
struct SahSettings {
    // Nodes of at most this many boxes are leaves, without a split tried.
    std::uint32_t smallestSplit = 4;
    // Nodes of more than this many boxes are always split.
    std::uint32_t largestLeaf = 16;
    // Boxes a leaf tests at once (its cost is that of ceil(count / testWidth) tests); a step down
    // the hierarchy costs one.
    std::uint32_t testWidth = 1;
};

// The binary hierarchy of a binned surface area heuristic over `boxes` (the root is nodes[0]),
// with `order` set so that position i holds boxes[order[i]]. Its depth stays below 28 plus the
// binary logarithm of the count: past depth 28 only median splits, which halve the count, are made.
std::vector<SahNode> buildSahHierarchy(std::span<const Box> boxes, std::vector<std::uint32_t>& order,
                                       const SahSettings& settings);

// The binary levels a hierarchy spans at most: deeper than any buildSahHierarchy makes.
inline constexpr std::size_t sahMaxDepth = 60;

// The children of a node of up to Width lanes made from the binary node `top` (as the best binary
// trees are made wide): `top` itself, then while lanes are left the inner child of largest area
// replaced by its own two children, so that nodes are full and a walk meets fewer of them. Writes
// the binary nodes of the lanes to `children` and returns how many there are (1 where `top` is a leaf).
template <std::size_t Width>
std::size_t wideChildren(std::span<const SahNode> binary, std::uint32_t top, std::array<std::uint32_t, Width>& children) {
    children[0] = top;
    std::size_t lanes = 1;
    while (lanes < Width) {
        std::size_t widest = lanes;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const SahNode& child = binary[children[lane]];
            if (child.count == 0 &&
                (widest == lanes || child.box.surfaceArea() > binary[children[widest]].box.surfaceArea()))
                widest = lane;
        }
        if (widest == lanes) break;
        const std::uint32_t expanded = binary[children[widest]].offset;
        children[widest] = expanded;
        children[lanes++] = expanded + 1;
    }
    return lanes;
}

}  // namespace kdtree
