#pragma once

#include <kdtree/Distances.h>
#include <kdtree/FlatTree.h>
#include <kdtree/LeafIndex.h>
#include <kdtree/RayBatch.h>
#include <kdtree/TreeNode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kdtree {

// A point's search of the tree for its nearest objects, nearest first: the point index's objects,
// then the leaves of the flat layout, the cell on the point's side of each split first, the other
// waiting on a fixed stack with its distance (one entry per level at most). A cell, a leaf's box or
// a box of its hierarchy is passed once it lies beyond the keeper's reach.
//
// Why that finds the nearest object: the object's closest point q lies in some leaf's closed cell,
// and the object meets that cell, so the leaf holds it; the cell is no farther from the query
// than q. What is passed lies beyond the reach by more than the slack, which bounds how much
// nearer than its true distance a computed one can be (2^-44 of the coordinates' magnitude,
// thousands of times the rounding of the distance, the clipping of the builds and the moves
// into the hierarchies' frames).
//
// What the search keeps is its Keeper's: keep(ClosestHit) for every object it reaches, and
// reachSquared(), the squared distance beyond which no object can change the answer.

// The nearest object within a distance; of objects at the same distance, the lowest.
class NearestObject {
public:
    void start(double maxDistance) {
        limit = maxDistance;
        limitSquared = maxDistance * maxDistance;
        found = false;
    }
    void keep(const ClosestHit& hit) {
        if (!found || hit.squaredDistance < best.squaredDistance ||
            (hit.squaredDistance == best.squaredDistance && hit.object < best.object))
            best = hit;
        found = true;
    }
    // An object at the best distance itself may still be a lower one: only beyond it nothing counts.
    double reachSquared() const { return found ? std::min(best.squaredDistance, limitSquared) : limitSquared; }
    // Whether the nearest object lies within the distance asked for.
    bool within() const { return found && std::sqrt(best.squaredDistance) <= limit; }

    ClosestHit best{};

private:
    double limit = std::numeric_limits<double>::infinity();
    double limitSquared = std::numeric_limits<double>::infinity();
    bool found = false;
};

// The slack of a query point's search (see above).
inline double pointSearchSlack(const WalkContext& context, const Point& query) {
    const double size = std::max({context.meshMagnitude, std::abs(query[0]), std::abs(query[1]), std::abs(query[2])});
    return 0x1p-44 * size;
}

// The squared distance below which a cell may hold an object within the reach, widened by the
// slack and rounded up.
inline double cellReach(double reachSquared, double slack) {
    const double reach = (std::sqrt(reachSquared) + slack) * (1 + 0x1p-40);
    return reach * reach * (1 + 0x1p-40);
}

// Searches the tree of `context` (laid out flat: every node built) for `query` with `keeper`.
// Prepares the leaves it reaches on their first query.
template <typename Keeper>
void walkPoint(const WalkContext& context, const Point& query, Keeper& keeper) {
    const double slack = pointSearchSlack(context, query);
    context.points->searchNearest(query, slack, keeper);
    const FlatTree& flat = *context.flat;
    struct Pending {
        std::uint32_t node;
        double gap;
        Box cell;
    };
    std::array<Pending, TreeNodeFactory::maxRecursionDepth + 2> pending;
    std::size_t pendingCount = 0;
    pending[pendingCount++] = Pending{0, squaredDistanceToBox(query, context.rootCell), context.rootCell};
    while (pendingCount > 0) {
        Pending entry = pending[--pendingCount];
        if (entry.gap > cellReach(keeper.reachSquared(), slack)) continue;
        std::uint32_t position = entry.node;
        Box cell = entry.cell;
        // Down the point's side; the other side waits if it is within reach.
        while (flat.nodes[position].axis != FlatTree::leafAxis) {
            const FlatTree::Node& split = flat.nodes[position];
            const auto axis = static_cast<Direction>(split.axis);
            Box lesser = cell, greater = cell;
            lesser.maxPoint[axis] = split.position;
            greater.minPoint[axis] = split.position;
            const bool greaterFirst = query[axis] > split.position;
            const Box& far = greaterFirst ? lesser : greater;
            const double farGap = squaredDistanceToBox(query, far);
            if (farGap <= cellReach(keeper.reachSquared(), slack)) {
                const std::uint32_t farNode = greaterFirst ? position + 1 : split.greater;
                __builtin_prefetch(&flat.nodes[farNode]);
                pending[pendingCount++] = Pending{farNode, farGap, far};
            }
            position = greaterFirst ? split.greater : position + 1;
            cell = greaterFirst ? greater : lesser;
        }
        const FlatTree::Node& leaf = flat.nodes[position];
        if (leaf.greater == FlatTree::emptyLeaf) continue;
        const LeafIndex* index = leaf.leaf->index(true);
        index->refuseInvalid(*context.geometry);
        index->triangleIndex().searchNearest(query, slack, keeper);
    }
}

}  // namespace kdtree
