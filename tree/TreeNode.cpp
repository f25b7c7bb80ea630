/*
 * Numbers the nodes of an implicit binary tree, root 0, and puts hit points into a repeatable
 * order without duplicates.
 */
#include <kdtree/TreeNode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kdtree {

TreeNode::TreeNode(SplitParam param, std::uint64_t id, Kind nodeKind)
    : TreeNode(std::make_unique<SplitParam>(std::move(param)), id, nodeKind) {}

TreeNode::TreeNode(std::unique_ptr<SplitParam> param, std::uint64_t id, Kind nodeKind) noexcept
    : nodeId(id), kind(nodeKind), splitParam(std::move(param)) {}

TreeNode::~TreeNode() = default;

std::uint64_t TreeNode::nodeDepth(std::uint64_t id) {
    // Here id + 1 would wrap to 0, so the saturated id gets its depth directly.
    if (id == std::numeric_limits<std::uint64_t>::max()) return 64;
    // Id 0 gives 0, ids 1 and 2 give 1, ids 3 to 6 give 2.
    return static_cast<std::uint64_t>(std::bit_width(id + 1)) - 1;
}

std::uint64_t TreeNode::childNodeId(std::uint64_t id, std::uint64_t index) {
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    // Tested by division because 2 * id + 1 + index could itself wrap; a saturated id stays
    // saturated.
    if (id > (saturated - 1 - index) / 2) return saturated;
    return 2 * id + 1 + index;
}

bool hitPrecedes(const Point& a, const Point& b) {
    if (a < b) return true;
    if (b < a) return false;
    // Operator < treats -0.0 and 0.0 as equal; the sign bit puts -0.0 first.
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::signbit(a[k]) != std::signbit(b[k])) return std::signbit(a[k]);
    return false;
}

void sortUniqueHits(std::vector<Point>& hits) {
    std::sort(hits.begin(), hits.end(), hitPrecedes);
    // Points differing only in zero signs compare equal, so the sort decides which one survives.
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
}

std::ostream& operator<<(std::ostream& out, const TreeNode& node) { return out << node.toString(); }

}  // namespace kdtree
