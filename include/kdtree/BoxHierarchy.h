#pragma once

#include <kdtree/CompactBox.h>
#include <kdtree/Ray.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kdtree {

// A bounding volume hierarchy over a list of boxes, built by the binned surface area
// heuristic and walked with a fixed stack and no allocation.
//
// Compact for the cache: a node is 32 bytes, its box a CompactBox (so every stored box contains
// the true one), and the two children of a node lie side by side, in one cache line.
class BoxHierarchy {
public:
    // Depth is bounded (median splits take over below a fixed depth), so the walk's stack is too.
    static constexpr std::size_t maxDepth = 60;
    // No leaf holds more boxes than this.
    static constexpr std::uint32_t largestLeaf = 16;

    BoxHierarchy() = default;
    // Builds over `boxes`. Fills `order`: position i of the hierarchy holds boxes[order[i]]; the
    // caller keeps its own per-box data in that order and is visited with positions.
    BoxHierarchy(std::span<const Box> boxes, std::vector<std::uint32_t>& order);

    bool empty() const { return pairs.empty(); }
    std::size_t memoryBytes() const { return pairs.capacity() * sizeof(Pair); }

    // A ray's walk through the boxes it meets within a range, each box widened by ray.slack (as
    // clipToBox): a superset of the boxes the exact ray meets.
    class Walk;

private:
    // An inner node has count 0 and its children in pairs[offset]; a leaf holds the positions
    // [offset, offset + count).
    struct Node {
        CompactBox box;
        std::uint32_t offset = 0;
        std::uint32_t count = 0;
    };
    // Siblings, tested together: one cache line.
    struct alignas(64) Pair {
        std::array<Node, 2> children;
    };

    void build(std::span<const Box> boxes, std::vector<std::uint32_t>& order, Node& node, std::uint32_t first,
               std::uint32_t last, std::size_t depth);

    Point base{};
    std::vector<Pair> pairs;  // the root is pairs[0].children[0], alone in its pair
};

// One ray's walk through a hierarchy, a pair of siblings per step. Walks of several rays taken
// in turn overlap their memory loads: each step starts the load of the pair its next step reads.
class BoxHierarchy::Walk {
public:
    Walk() = default;
    Walk(const BoxHierarchy& hierarchy, const Ray& ray, const RayRange& range) { restart(hierarchy, ray, range); }

    // Starts over, as a new walk would, without writing the stack: walks are restarted in place
    // for every leaf a descent meets, and most of their bytes are the stack's.
    void restart(const BoxHierarchy& hierarchy, const Ray& ray, const RayRange& range) {
        boxes = &hierarchy;
        clip = range;
        rootLeaf = nullptr;
        pendingCount = 0;
        pair = 0;
        active = false;
        if (hierarchy.pairs.empty()) return;
        local = LocalRay(ray, hierarchy.base);
        const Node& root = hierarchy.pairs[0].children[0];
        if (!meets(local, root.box, clip)) return;
        if (root.count > 0) {
            rootLeaf = &root;
        } else {
            pair = root.offset;
            __builtin_prefetch(&hierarchy.pairs[pair]);
        }
        active = true;
    }

    // Calls meet(first, count) for the leaves met in the next pair, each holding the positions
    // [first, first + count); false once nothing is left.
    template <typename Meet>
    bool step(Meet&& meet) {
        if (!active) return false;
        if (rootLeaf != nullptr) {
            meet(rootLeaf->offset, rootLeaf->count);
            active = false;
            return false;
        }
        // Which children a ray meets is as good as random: inner children are queued without a
        // branch on it, and only met leaves (a call) take one.
        std::uint32_t next[2];
        std::size_t nextCount = 0;
        const auto& children = boxes->pairs[pair].children;
        const unsigned metEach = meetsEach(local, children[0].box, children[1].box, clip);
        for (std::size_t child = 0; child < 2; ++child) {
            const Node& node = children[child];
            const bool met = (metEach >> child) & 1;
            const bool inner = node.count == 0;
            next[nextCount] = node.offset;
            nextCount += met & inner;
            if (met & !inner) meet(node.offset, node.count);
        }
        if (nextCount == 2) pending[pendingCount++] = next[1];
        if (nextCount > 0) {
            pair = next[0];
        } else if (pendingCount > 0) {
            pair = pending[--pendingCount];
        } else {
            active = false;
            return false;
        }
        __builtin_prefetch(&boxes->pairs[pair]);
        return true;
    }

private:
    const BoxHierarchy* boxes = nullptr;
    LocalRay local{};
    RayRange clip{};
    const Node* rootLeaf = nullptr;
    std::array<std::uint32_t, maxDepth + 1> pending;
    std::size_t pendingCount = 0;
    std::uint32_t pair = 0;
    bool active = false;
};

}  // namespace kdtree
