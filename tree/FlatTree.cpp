/*
 * Lays a fully built tree out as one array of nodes, so that a descent can go by index instead of
 * by child pointer. A split's lesser child sits right after it, and only the greater child's index
 * is stored. Leaf entries point at the tree's own LeafNode objects, which must outlive the array.
 * Leaves that hold objects also get a box, unbounded at first, which recordLeafBox fills in later.
 */
#include <kdtree/FlatTree.h>

#include <atomic>
#include <limits>
#include <stdexcept>

namespace kdtree {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// Relaxed order suffices: a mix of the initial infinite bounds and recorded ones still encloses
// the recorded box.
void storeBound(float& bound, float value) { std::atomic_ref<float>(bound).store(value, std::memory_order_relaxed); }

}  // namespace

FlatTree::FlatTree(TreeNode& root, const Box& rootCell) {
    for (const Direction axis : allDirections)
        boxBase[axis] = rootCell.minPoint[axis] / 2 + rootCell.maxPoint[axis] / 2;
    // Depth first, lesser child first: a node's greater child is patched in once the lesser
    // subtree is laid out.
    struct Pending {
        TreeNode* node;
        std::size_t parent;  // the split node whose greater child this is, or none
    };
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<Pending> pending{{&root, none}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        if (nodes.size() >= std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("FlatTree: too many nodes");
        const auto position = static_cast<std::uint32_t>(nodes.size());
        if (next.parent != none) nodes[next.parent].greater = position;
        if (next.node->kind == TreeNode::Kind::Leaf) {
            Node leaf{};
            leaf.leaf = static_cast<LeafNode*>(next.node);
            leaf.axis = leafAxis;
            // A leaf has no greater child, so the field holds its box's index instead, or
            // emptyLeaf.
            leaf.greater = emptyLeaf;
            if (!leaf.leaf->holdsNoObjects()) {
                if (leafBoxes.size() >= emptyLeaf) throw std::length_error("FlatTree: too many leaves");
                leaf.greater = static_cast<std::uint32_t>(leafBoxes.size());
                leafBoxes.push_back({{-infinity, -infinity, -infinity}, {infinity, infinity, infinity}});
            }
            nodes.push_back(leaf);
            continue;
        }
        auto& split = static_cast<SplitNode&>(*next.node);
        TreeNode* lesser = split.builtChildNode(0);
        TreeNode* greater = split.builtChildNode(1);
        if (lesser == nullptr || greater == nullptr) throw std::logic_error("FlatTree: a node is not built");
        Node cut{};
        cut.position = split.plane.axisCoordinate;
        cut.axis = static_cast<std::uint32_t>(split.plane.orientation);
        nodes.push_back(cut);
        // Last in, first out: the lesser child is popped next and lands at position + 1. For a
        // root with two leaves, they take 1 and 2, and nodes[0].greater becomes 2.
        pending.push_back({greater, position});
        pending.push_back({lesser, none});
    }
}

// `box` is the index kept in a leaf's `greater`, never emptyLeaf, which has no box.
void FlatTree::recordLeafBox(std::uint32_t box, const Box& triangleBounds) const {
    // Infinite bounds stay infinite in the compact box; empty ones are kept as such.
    const CompactBox compact = holdsNothing(triangleBounds)
                                   ? CompactBox{{infinity, infinity, infinity}, {-infinity, -infinity, -infinity}}
                                   : compactBox(triangleBounds, boxBase);
    CompactBox& stored = leafBoxes[box];
    for (const Direction axis : allDirections) {
        storeBound(stored.lower[axis], compact.lower[axis]);
        storeBound(stored.upper[axis], compact.upper[axis]);
    }
}

}  // namespace kdtree
