#pragma once

#include <kdtree/Ray.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kdtree {

// A bounding volume hierarchy over a list of boxes: flat nodes in depth-first order, built by
// the binned surface area heuristic, and walked with a fixed stack and no allocation.
class BoxHierarchy {
public:
    // Depth is bounded (median splits take over below a fixed depth), so the walk's stack is too.
    static constexpr std::size_t maxDepth = 60;

    BoxHierarchy() = default;
    // Builds over `boxes`. Fills `order`: position i of the hierarchy holds boxes[order[i]]; the
    // caller keeps its own per-box data in that order and is visited with positions.
    BoxHierarchy(std::span<const Box> boxes, std::vector<std::uint32_t>& order);

    bool empty() const { return nodes.empty(); }
    std::size_t memoryBytes() const { return nodes.capacity() * sizeof(Node); }

    // Calls visit(position) for every box that the ray meets within `range`, each box widened by
    // ray.slack (clipToBox): a superset of the boxes the exact ray meets.
    template <typename Visit>
    void forEachMet(const Ray& ray, const RayRange& range, Visit&& visit) const {
        if (nodes.empty()) return;
        std::array<std::uint32_t, maxDepth + 1> pending;
        std::size_t pendingCount = 0;
        std::uint32_t current = 0;
        while (true) {
            const Node& node = nodes[current];
            if (!clipToBox(ray, node.bounds, range).empty()) {
                if (node.count == 0) {
                    // The first child follows its parent; the second waits.
                    pending[pendingCount++] = node.offset;
                    current = current + 1;
                    continue;
                }
                for (std::uint32_t position = node.offset; position < node.offset + node.count; ++position)
                    visit(position);
            }
            if (pendingCount == 0) return;
            current = pending[--pendingCount];
        }
    }

private:
    // An inner node has count 0 and its second child at `offset`; a leaf holds the positions
    // [offset, offset + count).
    struct Node {
        Box bounds;
        std::uint32_t offset = 0;
        std::uint32_t count = 0;
    };

    void build(std::span<const Box> boxes, std::vector<std::uint32_t>& order, std::uint32_t first,
               std::uint32_t last, std::size_t depth);

    std::vector<Node> nodes;
};

}  // namespace kdtree
