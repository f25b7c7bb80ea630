/*
 * Numbers tree nodes in heap order from root 0, so depth and child ids come from arithmetic alone,
 * and puts a ray's hits in order without repeats.
 */
#include <kdtree/TreeNode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kdtree {

TreeNode::TreeNode(SplitParam param, std::uint64_t id, Kind nodeKind)
    : TreeNode(std::make_unique<SplitParam>(std::move(param)), id, nodeKind) {}

// Only moves a pointer, so it cannot throw; the overload above allocates and can.
TreeNode::TreeNode(std::unique_ptr<SplitParam> param, std::uint64_t id, Kind nodeKind) noexcept
    : nodeId(id), kind(nodeKind), splitParam(std::move(param)) {}

TreeNode::~TreeNode() = default;

std::uint64_t TreeNode::nodeDepth(std::uint64_t id) {
    // Here id + 1 would wrap to 0 and the subtraction below would underflow.
    if (id == std::numeric_limits<std::uint64_t>::max()) return 64;
    // Ids 1 and 2 give depth 1, id 3 gives bit_width(4) - 1 = 2.
    return static_cast<std::uint64_t>(std::bit_width(id + 1)) - 1;
}

std::uint64_t TreeNode::childNodeId(std::uint64_t id, std::uint64_t index) {
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    // Tested before multiplying, so 2 * id + 1 + index cannot wrap to a small id; a saturated id
    // stays saturated.
    if (id > (saturated - 1 - index) / 2) return saturated;
    return 2 * id + 1 + index;
}

void sortUniqueHits(std::vector<Point>& hits) {
    // Most rays hit once or not at all.
    if (hits.size() < 2) return;
    std::sort(hits.begin(), hits.end(), [](const Point& a, const Point& b) { return hitPrecedes(a, b); });
    // std::unique drops only adjacent equals, hence the sort first.
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
}

std::ostream& operator<<(std::ostream& out, const TreeNode& node) { return out << node.toString(); }

}  // namespace kdtree
