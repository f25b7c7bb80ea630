#pragma once

#include <kdtree/FlatTree.h>
#include <kdtree/HitKeepers.h>
#include <kdtree/LeafIndex.h>
#include <kdtree/Log.h>
#include <kdtree/Prefetch.h>
#include <kdtree/Ray.h>
#include <kdtree/TreeNode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace kdtree {

// One ray's descent, a step at a time: its point objects from the point index, then the leaves
// whose closed cells it meets, depth first, the second child of a node waiting on a fixed stack
// (at most one entry per level: split nodes lie at depths 0 to 63). The searches of up to four
// leaf indices run side by side, a pair of boxes each per step, since they do not depend on each
// other; and a batch takes the steps of several rays in turn. Either way loads overlap: each
// search starts the loads its next step needs before the others take theirs.
//
// What the walk keeps of the hits, and how far it looks, is its Keeper's (HitKeepers.h): every
// point, every record, the nearest hit, or whether there is any. Where the keeper's reach shrinks,
// the walk passes the cells, leaf boxes and hierarchy boxes the ray enters only beyond it: a cell
// widened by the slack holds every hit of its objects whose point lies in it, and a hit's t lies
// within the rounding of its exact value, far inside the slack, so a cell entered beyond the reach
// has no hit within it.
template <typename Keeper>
class RayWalk {
public:
    enum class Status { Running, Done, Blocked };

    // `flatTree`, where given, is the whole tree laid out flat, walked instead of the nodes.
    RayWalk(const Ray& query, Keeper& keeper, const ObjectIndex& points, TreeNode* root, const FlatTree* flatTree,
            const Box& rootCell, const std::vector<GeometryObject>& objects, bool build)
        : ray(query),
          geometry(&objects),
          pointIndex(&points),
          rootNode(root),
          cell(rootCell),
          mayBuild(build),
          verbose(getLogger()->should_log(spdlog::level::debug)),
          // The flat layout has no node ids for the debug lines.
          flat(verbose ? nullptr : flatTree) {
        restart(query, keeper);
    }

    // Starts over with another ray of the same tree, as a new walk would, in place: a batch walks
    // its rays one after another in a few walks, and most of a walk's bytes are its stacks'.
    void restart(const Ray& query, Keeper& keeper) {
        ray = query;
        for (Search& search : searches) {
            search.leafId.reset();
            search.active = false;
            search.upcoming = nullptr;
            search.boxed = nullptr;
            search.unrecordedBox = noNode;
        }
        // Point objects are hit on the whole line: where only hits ahead count, from the origin on.
        searches[0].walk.restart(*pointIndex, ray, Keeper::behindOrigin ? wholeLine : RayRange{0.0, keeper.reach()});
        searches[0].active = true;
        descentDone = false;
        descentPaused = false;
        node = nullptr;
        flatNode = noNode;
        pendingCount = 0;
        if (flat != nullptr) flatRay = LocalRay(ray, flat->boxBase);
        // Every triangle lies in the root's cell, so a ray that misses it hits none.
        range = clipToBox(ray, cell, halfLine);
        if (range.empty()) return;
        node = rootNode;
        flatNode = 0;
    }

    // Blocked: the ray needs a node built or a leaf prepared, and the walk may not.
    Status step(Keeper& keeper) {
        for (Search& search : searches) {
            if (search.upcoming != nullptr) {
                // Its lines were asked for a step ago.
                LeafNode& leaf = *search.upcoming;
                search.upcoming = nullptr;
                if (startLeaf(leaf, search, keeper) == Status::Blocked) return Status::Blocked;
                continue;
            }
            if (search.boxed != nullptr) {
                // Its box was asked for a step ago. A leaf whose triangles the ray cannot meet
                // (along the half-line, as its walk tests them) is passed without loading it.
                const FlatTree::Node& leaf = *search.boxed;
                search.boxed = nullptr;
                const CompactBox box = flat->leafBox(leaf.greater);
                // The box of a leaf of points alone is empty: met or not (meets takes ordered
                // bounds), the leaf has no triangle to find.
                if (meets(flatRay, box, RayRange{0.0, keeper.reach()})) {
                    search.upcoming = leaf.leaf;
                    search.unrecordedBox = FlatTree::unrecorded(box) ? leaf.greater : noNode;
                    // The leaf's node with its index (a few lines): where the search starts.
                    prefetchLines(leaf.leaf, sizeof(LeafNode));
                    continue;
                }
            }
            if (search.active || descentDone || descentPaused) continue;
            const Status found = nextLeaf(search, keeper);
            if (found == Status::Blocked) return found;
            if (found == Status::Done) descentDone = true;
        }
        descentPaused = false;
        bool running = false;
        for (Search& search : searches) {
            if (!search.active) continue;
            search.walk.narrow(keeper.reach());
            const bool more = search.walk.step(ray, stepHits);
            for (const ObjectHit& hit : stepHits) keeper.keep(hit);
            stepHits.clear();
            if (keeper.done()) return Status::Done;
            if (more) {
                running = true;
                continue;
            }
            search.active = false;
            if (verbose && search.leafId) logDebug("LeafNode: getIntersections finished for nodeId ", *search.leafId);
        }
        if (running || !descentDone) return Status::Running;
        for (const Search& search : searches)
            if (search.upcoming != nullptr || search.boxed != nullptr) return Status::Running;
        return Status::Done;
    }

private:
    struct Search {
        std::optional<std::uint64_t> leafId;
        bool active = false;
        // A leaf of the flat layout, met by the descent, started on the next step: its node and
        // index are a few dependent loads away, taken meanwhile with the other searches' steps.
        LeafNode* upcoming = nullptr;
        // Before that, a leaf of the flat layout whose box is on its way.
        const FlatTree::Node* boxed = nullptr;
        // The box of the upcoming leaf, if it is to be recorded once the leaf is prepared.
        std::uint32_t unrecordedBox = noNode;
        // Last, its stack at the end: the fields above share lines with the walk's own.
        ObjectIndex::Walk walk;
    };
    // A node waiting: a node of the tree, or a position in the flat layout.
    struct Pending {
        TreeNode* node;
        std::uint32_t flatNode;
        RayRange range;
    };
    static constexpr std::uint32_t noNode = std::numeric_limits<std::uint32_t>::max();

    // Takes the next waiting node (of either layout) and its range; false when none is left. A
    // node the ray enters beyond the keeper's reach is passed.
    bool takePending(const Keeper& keeper) {
        do {
            if (pendingCount == 0) return false;
            --pendingCount;
        } while (pending[pendingCount].range.tMin > keeper.reach());
        node = pending[pendingCount].node;
        flatNode = pending[pendingCount].flatNode;
        range = pending[pendingCount].range;
        return true;
    }

    // Starts the search of a leaf's index in `search`, preparing the index on the leaf's first
    // query; Blocked if it is not prepared and may not be.
    Status startLeaf(LeafNode& leaf, Search& search, const Keeper& keeper) {
        const LeafIndex* index = leaf.index(mayBuild);
        if (index == nullptr) return Status::Blocked;
        if (search.unrecordedBox != noNode) {
            flat->recordLeafBox(search.unrecordedBox, index->triangleBounds());
            search.unrecordedBox = noNode;
        }
        if (verbose) {
            logDebug("KDTree: LeafNode with nodeId ", leaf.nodeId, " encountered in getIntersections");
            logDebug("LeafNode: getIntersections called for nodeId ", leaf.nodeId);
        }
        index->startTriangleWalk(*geometry, ray, search.walk);
        search.walk.narrow(keeper.reach());
        search.leafId = leaf.nodeId;
        search.active = true;
        return Status::Running;
    }

    // The descent over the flat layout: positions instead of nodes.
    Status nextFlatLeaf(Search& search, const Keeper& keeper) {
        for (std::size_t visited = 0;; ++visited) {
            if (flatNode == noNode && !takePending(keeper)) return Status::Done;
            if (visited == flatNodesPerStep) {
                // The rest waits for the next step; the node it starts from is on its way.
                __builtin_prefetch(&flat->nodes[flatNode]);
                descentPaused = true;
                return Status::Running;
            }
            const FlatTree::Node& current = flat->nodes[flatNode];
            if (current.axis == FlatTree::leafAxis) {
                flatNode = noNode;
                if (current.greater == FlatTree::emptyLeaf) continue;
                // Its box first: the leaf itself is loaded only if the ray may meet a triangle of it.
                flat->prefetchLeafBox(current.greater);
                search.boxed = &current;
                return Status::Running;
            }
            const Direction axis = static_cast<Direction>(current.axis);
            const std::array<RayRange, 2> ranges = splitRange(ray, range, Plane{current.position, axis});
            const std::array<bool, 2> wanted = wantedSides(ranges, keeper);
            // The lesser child is the next node of the layout.
            const std::array<std::uint32_t, 2> children{flatNode + 1, current.greater};
            const std::size_t first = firstSide(axis, wanted);
            if (wanted[0] && wanted[1]) {
                // Taken later, after the first subtree: its load has time to arrive.
                __builtin_prefetch(&flat->nodes[children[1 - first]]);
                pending[pendingCount++] = Pending{nullptr, children[1 - first], ranges[1 - first]};
            }
            flatNode = wanted[first] ? children[first] : noNode;
            range = ranges[first];
        }
    }

    // Which halves of a split the ray is to search: those it meets, and enters within the reach.
    static std::array<bool, 2> wantedSides(const std::array<RayRange, 2>& ranges, const Keeper& keeper) {
        const double reach = keeper.reach();
        return {!ranges[0].empty() && ranges[0].tMin <= reach, !ranges[1].empty() && ranges[1].tMin <= reach};
    }

    // The side searched first (the other waits on the stack): the lesser one, or for a keeper that
    // narrows as it goes, the one the ray meets first.
    std::size_t firstSide(Direction axis, const std::array<bool, 2>& wanted) const {
        if (wanted[0] && wanted[1]) return Keeper::nearFirst && ray.direction[axis] < 0 ? 1 : 0;
        return wanted[0] ? 0 : 1;
    }

    // Descends to the next leaf the ray meets and starts its search in `search`; Done when no
    // leaf is left.
    Status nextLeaf(Search& search, const Keeper& keeper) {
        if (flat != nullptr) return nextFlatLeaf(search, keeper);
        while (true) {
            if (node == nullptr && !takePending(keeper)) return Status::Done;
            if (node->kind == TreeNode::Kind::Leaf) {
                auto& leaf = static_cast<LeafNode&>(*node);
                node = nullptr;
                return startLeaf(leaf, search, keeper);
            }
            auto* split = static_cast<SplitNode*>(node);
            const std::array<RayRange, 2> ranges = splitRange(ray, range, split->plane);
            if (verbose) {
                logDebug("KDTree: SplitNode with nodeId ", split->nodeId, " encountered in getIntersections");
                split->logDescent(ray, ranges);
            }
            const std::array<bool, 2> wanted = wantedSides(ranges, keeper);
            const std::array<TreeNode*, 2> children = split->children(wanted[0], wanted[1], mayBuild);
            if ((wanted[0] && children[0] == nullptr) || (wanted[1] && children[1] == nullptr)) return Status::Blocked;
            const std::size_t first = firstSide(split->plane.orientation, wanted);
            if (wanted[0] && wanted[1]) pending[pendingCount++] = Pending{children[1 - first], noNode, ranges[1 - first]};
            node = wanted[first] ? children[first] : nullptr;
            range = ranges[first];
        }
    }

    Ray ray;
    const std::vector<GeometryObject>* geometry;
    const ObjectIndex* pointIndex;
    TreeNode* rootNode;
    Box cell;
    bool mayBuild;
    // Debug lines are checked for once a ray: most nodes write several.
    bool verbose;
    const FlatTree* flat;
    LocalRay flatRay;  // the ray as the flat layout's leaf boxes meet it
    std::array<Search, 4> searches;
    bool descentDone = false;
    // Set when the descent stopped for this step before it met a leaf.
    bool descentPaused = false;
    // Split nodes of the flat layout visited per step: each may wait for memory, and the other
    // searches' (and, in a batch, other rays') steps run in between.
    static constexpr std::size_t flatNodesPerStep = 4;
    TreeNode* node = nullptr;
    std::uint32_t flatNode = noNode;
    RayRange range;
    std::array<Pending, TreeNodeFactory::maxRecursionDepth + 1> pending;
    std::size_t pendingCount = 0;
    // The hits of a search's step, handed to the keeper (a few at most; its capacity stays).
    std::vector<ObjectHit> stepHits;
};

}  // namespace kdtree
