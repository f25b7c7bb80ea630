#include <kdtree/BoxHierarchy.h>

#include <algorithm>

namespace kdtree {

BoxHierarchy::BoxHierarchy(std::span<const Box> boxes, std::vector<std::uint32_t>& order) {
    const std::vector<SahNode> binary =
        buildSahHierarchy(boxes, order, SahSettings{.smallestSplit = 4, .largestLeaf = largestLeaf, .testWidth = 1});
    if (binary.empty()) return;
    frame = BoxFrame(boundingBoxOf(boxes));
    nodes.reserve(binary.size() / 3 + 1);
    collapse(binary, 0);
    nodes.shrink_to_fit();
}

// A node of four from a binary one (wideChildren). The whole hierarchy may be one leaf.
std::uint32_t BoxHierarchy::collapse(const std::vector<SahNode>& binary, std::uint32_t top) {
    std::array<std::uint32_t, 4> children{};
    const auto lanes = static_cast<std::uint8_t>(wideChildren(std::span<const SahNode>(binary), top, children));
    const auto index = static_cast<std::uint32_t>(nodes.size());
    nodes.emplace_back();
    nodes[index].lanes = lanes;
    for (std::uint8_t lane = 0; lane < lanes; ++lane) {
        const SahNode& child = binary[children[lane]];
        frame.place(nodes[index].boxes, lane, child.box);
        // Collapsing a child may grow `nodes` and move them.
        const std::uint32_t offset = child.count > 0 ? child.offset : collapse(binary, children[lane]);
        nodes[index].offset[lane] = offset;
        nodes[index].count[lane] = static_cast<std::uint8_t>(child.count);
    }
    return index;
}

}  // namespace kdtree
