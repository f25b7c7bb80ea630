/*
 * Picks the split plane of a tree node by trying each distinct candidate coordinate along the
 * split axis and scanning all of the node's objects for it, so the work grows with the square of
 * the object count. The candidates are the lower and upper bounds of the objects after clipping to
 * the node's box. findPlane prices them through parallelForEach, and splitGeometryAtPlane sorts
 * the objects into the left, right and planar lists whose sizes feed the cost. joinPlanarSide then
 * folds the planar list into one child.
 */
#include <kdtree/Parallel.h>
#include <kdtree/PlaneSelectionAlgorithm.h>

#include <stdexcept>
#include <unordered_set>

namespace kdtree {

namespace {

const GeometryIndexList& indexListOf(const SplitParam& splitParam) {
    if (std::holds_alternative<PlaneEventVector>(splitParam.geometrySubset))
        throw std::invalid_argument("SquaredPlane does not support PlaneEventLists in SplitParam argument");
    return std::get<GeometryIndexList>(splitParam.geometrySubset);
}

using SquaredOptimalPlane = PlaneSelectionAlgorithm::OptimalPlane<SquaredPlane::ClassifiedLists>;

PlaneSelectionAlgorithm::ChildSubsets joinPlanarSide(const SquaredOptimalPlane&, SquaredPlane::ClassifiedLists lists,
                                                     bool planarLeft) {
    auto& [left, right, planar] = lists;
    GeometryIndexList& receiver = planarLeft ? *left : *right;
    // The append must come before left and right are moved out below, because receiver refers to
    // one of the two lists.
    receiver.insert(receiver.end(), planar->begin(), planar->end());
    return PlaneSelectionAlgorithm::IndexListPair{std::move(left), std::move(right)};
}

}  // namespace

PlaneSelectionAlgorithm::PlaneResult SquaredPlane::findPlane(const SplitParam& splitParam) const {
    const GeometryIndexList& indices = indexListOf(splitParam);
    SquaredOptimalPlane best(splitParam, joinPlanarSide);
    std::unordered_set<double> seenCoordinates;
    std::mutex seenMutex;
    const Box& cell = splitParam.boundingBox;
    const Direction axis = splitParam.direction;

    const auto [first, last] = transformIterator(indices.begin(), indices.end(), *splitParam.geometry);
    parallelForEach(first, last, [&](const std::pair<std::uint64_t, std::vector<Point>>& object) {
        const Box clippedBounds = clippedBoundingBox(cell, object.second);
        for (const Point& corner : {clippedBounds.minPoint, clippedBounds.maxPoint}) {
            const Plane candidate{corner[axis], axis};
            {
                // Claimed before priced, so every coordinate is priced once per node.
                std::lock_guard lock(seenMutex);
                // The lock ends with this block, so the long scan below runs outside it and other
                // threads wait only for the set lookup.
                if (!seenCoordinates.insert(corner[axis]).second) continue;
            }
            ClassifiedLists lists = splitGeometryAtPlane(splitParam, candidate);
            // The sizes are read before the lists are moved into best.
            const auto [cost, planarLeft] =
                calculateCost(cell, candidate, lists[0]->size(), lists[1]->size(), lists[2]->size());
            best.updateIfBetter(cost, candidate, std::move(lists), planarLeft);
        }
    });
    return best.result();
}

SquaredPlane::ClassifiedLists SquaredPlane::splitGeometryAtPlane(const SplitParam& splitParam, const Plane& plane) {
    const GeometryIndexList& indices = indexListOf(splitParam);
    ClassifiedLists lists{std::make_unique<GeometryIndexList>(), std::make_unique<GeometryIndexList>(),
                          std::make_unique<GeometryIndexList>()};
    auto& [left, right, planar] = lists;
    left->reserve(indices.size() / 2);
    right->reserve(indices.size() / 2);
    const Direction axis = plane.orientation;
    const double position = plane.axisCoordinate;
    for (const std::uint64_t index : indices) {
        bool isLeft = false;
        bool isRight = false;
        for (const Point& point : splitParam.boundingBox.clipToVoxel((*splitParam.geometry)[index].vertices())) {
            if (!isLeft && point[axis] < position) {
                left->push_back(index);
                isLeft = true;
            }
            // Both flags can be set: an object with clipped points at 1 and 3 straddles a plane at
            // 2 and is listed once on each side.
            if (!isRight && point[axis] > position) {
                right->push_back(index);
                isRight = true;
            }
        }
        // Both flags are false when every clipped point lies on the plane, and also when clipping
        // leaves no points.
        if (!isLeft && !isRight) planar->push_back(index);
    }
    return lists;
}

}  // namespace kdtree
