#pragma once

#include <kdtree/TreeNode.h>

#include <cstdint>
#include <vector>

namespace kdtree {

// A fully built tree laid out for the descent as pbrt lays out its k-d tree: 16-byte nodes in
// depth-first order, each split node's lesser child right after it. Descending it reads a few
// cache lines of one array instead of a heap object per node. It refers to the tree's leaves,
// which prepare their indices on their first query as ever, and it is only made once every
// node exists, so it never changes.
class FlatTree {
public:
    struct Node {
        union {
            double position;  // split: the plane's coordinate
            LeafNode* leaf;   // leaf: the node itself, one load closer than a table of leaves
        };
        std::uint32_t greater;  // split: the greater child's position
        std::uint32_t axis;     // split: the plane's axis (0, 1, 2); a leaf: leafAxis
    };
    static_assert(sizeof(Node) == 16);
    static constexpr std::uint32_t leafAxis = 3;

    // Lays out the tree below `root`; every node must be built.
    explicit FlatTree(TreeNode& root);

    std::vector<Node> nodes;
};

}  // namespace kdtree
