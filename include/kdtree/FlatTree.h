#pragma once

#include <kdtree/CompactBox.h>
#include <kdtree/TreeNode.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

namespace kdtree {

// A fully built tree laid out for the descent as pbrt lays out its k-d tree: 16-byte nodes in
// depth-first order, each split node's lesser child right after it. Descending it reads a few
// cache lines of one array instead of a heap object per node. It refers to the tree's leaves,
// which prepare their indices on their first query as ever, and it is only made once every
// node exists, so its nodes never change.
//
// Each leaf's triangle bounds are kept in a table of compact boxes (base `boxBase`) beside the
// nodes: a descent passes a leaf whose triangles the ray cannot meet without loading the leaf.
// They are known once the leaf is prepared (LeafIndex::triangleBounds), so a leaf's box is the
// whole space until a query that prepared it records it. Every bound is read and written as an
// atomic of its own: a box read while it is recorded mixes bounds of the whole space with the
// leaf's, and so holds the leaf's triangles either way. (A leaf whose bounds are the whole space
// is recorded again by each query that meets it: the same values, and rare.)
class FlatTree {
public:
    struct Node {
        union {
            double position;  // split: the plane's coordinate
            LeafNode* leaf;   // leaf: the node itself, one load closer than a table of leaves
        };
        std::uint32_t greater;  // split: the greater child's position; leaf: its box's position, or emptyLeaf
        std::uint32_t axis;     // split: the plane's axis (0, 1, 2); a leaf: leafAxis
    };
    static_assert(sizeof(Node) == 16);
    static constexpr std::uint32_t leafAxis = 3;
    // A leaf that holds no object at all (the builds cut much empty space off): a descent
    // passes it without loading anything.
    static constexpr std::uint32_t emptyLeaf = std::numeric_limits<std::uint32_t>::max();

    // Lays out the tree below `root`, whose cell is `rootCell`; every node must be built.
    FlatTree(TreeNode& root, const Box& rootCell);

    // The box of the leaf whose node has `greater` == box. Empty (lower above upper on an axis)
    // where the leaf has no triangles.
    CompactBox leafBox(std::uint32_t box) const {
        CompactBox& stored = leafBoxes[box];
        CompactBox read{};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            read.lower[axis] = std::atomic_ref<float>(stored.lower[axis]).load(std::memory_order_relaxed);
            read.upper[axis] = std::atomic_ref<float>(stored.upper[axis]).load(std::memory_order_relaxed);
        }
        return read;
    }
    // Whether the leaf's box is still the whole space it starts as.
    static bool unrecorded(const CompactBox& box) { return box.lower[0] == -std::numeric_limits<float>::infinity(); }
    void prefetchLeafBox(std::uint32_t box) const { __builtin_prefetch(&leafBoxes[box]); }
    // Records the triangle bounds of the leaf whose node has `greater` == box.
    void recordLeafBox(std::uint32_t box, const Box& triangleBounds) const;

    std::vector<Node> nodes;
    Point boxBase{};

private:
    mutable std::vector<CompactBox> leafBoxes;
};

}  // namespace kdtree
