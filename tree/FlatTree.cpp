#include <kdtree/FlatTree.h>

#include <limits>
#include <stdexcept>

namespace kdtree {

FlatTree::FlatTree(TreeNode& root) {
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
        pending.push_back({greater, position});
        pending.push_back({lesser, none});
    }
}

}  // namespace kdtree
