#pragma once

#include <kdtree/CompactBox.h>
#include <kdtree/Prefetch.h>
#include <kdtree/Ray.h>
#include <kdtree/SahBuild.h>

#include <array>
#include <bit>
#include <cmath>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kdtree {

// A bounding volume hierarchy over a list of boxes, built by the binned surface area
// heuristic and walked with a fixed stack and no allocation.
//
// Four children to a node, for the cache and for the arithmetic: a node is two cache lines, its
// children's boxes BoxQuad lanes (so every stored box contains the true one), tested together in
// single precision.
class BoxHierarchy {
public:
    // The binary build's depth is bounded (median splits take over below a fixed depth), and a
    // node of four children spans at least one of its levels: the walk's stack is bounded too.
    static constexpr std::size_t maxDepth = sahMaxDepth;
    // No leaf holds more boxes than this.
    static constexpr std::uint32_t largestLeaf = 16;

    BoxHierarchy() = default;
    // Builds over `boxes`. Fills `order`: position i of the hierarchy holds boxes[order[i]]; the
    // caller keeps its own per-box data in that order and is visited with positions.
    BoxHierarchy(std::span<const Box> boxes, std::vector<std::uint32_t>& order);

    bool empty() const { return nodes.empty(); }
    std::size_t memoryBytes() const { return nodes.capacity() * sizeof(Node); }

    // A ray's walk through the boxes it meets within a range, each box widened by ray.slack (as
    // clipToBox): a superset of the boxes the exact ray meets.
    class Walk;

    // A point's search for the nearest of the boxes' objects: calls visit(first, count) for each
    // leaf (positions [first, first + count)) whose box may hold an object within the distance
    // whose square reachSquared() gives, nearer boxes first. The reach is asked again before each
    // node and leaf is opened, so a search that finds nearer objects as it goes passes more.
    // `slack` (caller's units) covers the rounding of the distances the caller computes. A fixed
    // stack: each opened node pushes at most four entries and takes one.
    template <typename Reach, typename Visit>
    void searchNearest(const Point& point, double slack, const Reach& reachSquared, const Visit& visit) const;

private:
    struct alignas(64) Node {
        BoxQuad boxes;
        // Lane i holds an inner child (count 0), its node at offset[i], or a leaf of count[i]
        // positions from offset[i]. Lanes from `lanes` on are unused.
        std::array<std::uint32_t, 4> offset{};
        std::array<std::uint8_t, 4> count{};
        std::uint8_t lanes = 0;
    };
    static_assert(largestLeaf < 256);

    std::uint32_t collapse(const std::vector<SahNode>& binary, std::uint32_t node);

    BoxFrame frame;
    std::vector<Node> nodes;  // the root is nodes[0]
};

// One ray's walk through a hierarchy, a node per step. Walks of several rays taken in turn
// overlap their memory loads: each step starts the load of the node its next step reads.
class BoxHierarchy::Walk {
public:
    Walk() = default;
    Walk(const BoxHierarchy& hierarchy, const Ray& ray, const RayRange& range) { restart(hierarchy, ray, range); }

    // Starts over, as a new walk would, without writing the stack: walks are restarted in place
    // for every leaf a descent meets, and most of their bytes are the stack's.
    void restart(const BoxHierarchy& hierarchy, const Ray& ray, const RayRange& range) {
        boxes = &hierarchy;
        pendingCount = 0;
        node = 0;
        active = !hierarchy.nodes.empty();
        if (!active) return;
        quad = QuadRay(ray, hierarchy.frame, range);
        prefetchLines(hierarchy.nodes.data(), sizeof(Node));
    }

    // From now on, meets boxes only up to tMax (a search for the nearest hit narrows as it goes).
    void narrow(double tMax) {
        if (active) quad.narrow(boxes->frame, tMax);
    }

    // Calls meet(first, count) for the leaves met among the next node's children, each holding
    // the positions [first, first + count); false once nothing is left.
    template <typename Meet>
    bool step(Meet&& meet) {
        if (!active) return false;
        const Node& current = boxes->nodes[node];
        // Which children a ray meets is as good as random: inner children are queued without a
        // branch on it, and only met leaves (a call) take one.
        for (unsigned met = meetsQuad(quad, current.boxes) & ((1u << current.lanes) - 1); met != 0; met &= met - 1) {
            const auto lane = static_cast<std::size_t>(std::countr_zero(met));
            const bool inner = current.count[lane] == 0;
            pending[pendingCount] = current.offset[lane];
            pendingCount += inner;
            if (!inner) meet(current.offset[lane], current.count[lane]);
        }
        if (pendingCount == 0) {
            active = false;
            return false;
        }
        node = pending[--pendingCount];
        prefetchLines(&boxes->nodes[node], sizeof(Node));
        return true;
    }

private:
    const BoxHierarchy* boxes = nullptr;
    QuadRay quad{};
    std::size_t pendingCount = 0;
    std::uint32_t node = 0;
    bool active = false;
    // A step queues at most four children and takes one; the binary levels bound the steps. Last,
    // so that the fields every step reads share the first lines.
    std::array<std::uint32_t, 3 * maxDepth + 4> pending;
};

template <typename Reach, typename Visit>
void BoxHierarchy::searchNearest(const Point& point, double slack, const Reach& reachSquared,
                                 const Visit& visit) const {
    if (nodes.empty()) return;
    const QuadPoint local(point, frame, slack);
    // A node (count 0) or a leaf, with the squared distance of its box in the frame's units.
    struct Entry {
        double gap;
        std::uint32_t offset;
        std::uint32_t count;
    };
    std::array<Entry, 3 * maxDepth + 4> pending;
    std::size_t pendingCount = 0;
    pending[pendingCount++] = Entry{0, 0, 0};
    while (pendingCount > 0) {
        const Entry entry = pending[--pendingCount];
        if (entry.gap > local.within(std::sqrt(reachSquared()))) continue;
        if (entry.count != 0) {
            visit(entry.offset, static_cast<std::uint32_t>(entry.count));
            continue;
        }
        const Node& current = nodes[entry.offset];
        const std::array<double, 4> gaps = squaredGaps(local, current.boxes);
        // The children farthest first on the stack, so the nearest is opened next.
        std::array<std::uint8_t, 4> lanes{0, 1, 2, 3};
        for (std::uint8_t i = 1; i < current.lanes; ++i)
            for (std::uint8_t j = i; j > 0 && gaps[lanes[j - 1]] < gaps[lanes[j]]; --j) std::swap(lanes[j - 1], lanes[j]);
        for (std::uint8_t i = 0; i < current.lanes; ++i) {
            const std::uint8_t lane = lanes[i];
            if (current.count[lane] == 0) prefetchLines(&nodes[current.offset[lane]], sizeof(Node));
            pending[pendingCount++] = Entry{gaps[lane], current.offset[lane], current.count[lane]};
        }
    }
}

}  // namespace kdtree
