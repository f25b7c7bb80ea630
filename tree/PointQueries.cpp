/*
 * Each query over a span of points checks its input first and then fills one slot per point, so
 * row i of the answer belongs to point i. Distance queries go through nearestEach, which walks the
 * flat tree for each point and passes the finished search to a callback. Winding queries read
 * clusters that are built once and then shared by later calls. signedDistances joins the two: the
 * tree gives the size, the clusters give the sign.
 */
#include <kdtree/KDTree.h>
#include <kdtree/Log.h>
#include <kdtree/PointWalk.h>
#include <kdtree/RayBatch.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

// The queries of points rather than rays: nearest objects, distances, winding numbers. They walk
// the whole tree, built and laid out flat first.

namespace kdtree {

WalkContext KDTree::pointContext() {
    // The acquire load orders this thread's later reads of the flat tree after the load of its
    // pointer. Null means no layout exists yet, so that query pays for the build.
    if (flat.load(std::memory_order_acquire) == nullptr) prebuildTree();
    return walkContext(true);
}

const WindingClusters& KDTree::windingClusters() {
    const WalkContext context = pointContext();
    // Concurrent first callers wait here for one build. If the constructor throws, the flag stays
    // unset and the next call tries again.
    std::call_once(windingOnce, [&] { winding = std::make_unique<const WindingClusters>(*context.flat, geometry); });
    return *winding;
}

template <typename Keep>
void KDTree::nearestEach(std::span<const Point> points, double maxDistance, const Keep& keep) {
    const WalkContext context = pointContext();
    answerEachPoint(points, rootSplitParam->boundingBox, [&](std::size_t i) {
        // Made anew for each point, so the bound found for one point never narrows the search of
        // another.
        NearestObject nearest;
        nearest.start(maxDistance);
        walkPoint(context, points[i], nearest);
        keep(i, nearest);
    });
}

KDTree::ClosestPoints KDTree::closestPoints(std::span<const Point> points, double maxDistance) {
    const auto start = std::chrono::steady_clock::now();
    checkPoints(points);
    checkNonNegative(maxDistance, "maxDistance");
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    ClosestPoints closest;
    // These defaults are the answer for a point with no object within maxDistance: NaN
    // coordinates, id -1 and an infinite distance. The callback overwrites all three together or
    // none.
    closest.points.assign(points.size(), {none, none, none});
    closest.objectIds.assign(points.size(), -1);
    closest.distances.assign(points.size(), std::numeric_limits<double>::infinity());
    nearestEach(points, maxDistance, [&](std::size_t i, const NearestObject& nearest) {
        if (!nearest.within()) return;
        closest.points[i] = nearest.best.point;
        closest.objectIds[i] = nearest.best.object;
        closest.distances[i] = std::sqrt(nearest.best.squaredDistance);
    });
    logInfo("KDTree: closestPoints answered ", points.size(), " points in ", secondsSince(start), " s");
    return closest;
}

std::vector<double> KDTree::distances(std::span<const Point> points) {
    const auto start = std::chrono::steady_clock::now();
    checkPoints(points);
    std::vector<double> distance(points.size(), std::numeric_limits<double>::infinity());
    nearestEach(points, noLimit, [&](std::size_t i, const NearestObject& nearest) {
        if (nearest.within()) distance[i] = std::sqrt(nearest.best.squaredDistance);
    });
    logInfo("KDTree: distances answered ", points.size(), " points in ", secondsSince(start), " s");
    return distance;
}

std::vector<double> KDTree::windingNumbers(std::span<const Point> points, double tolerance) {
    const auto start = std::chrono::steady_clock::now();
    // Both checks come before windingClusters, so bad input throws before a first call builds
    // anything.
    checkPoints(points);
    checkNonNegative(tolerance, "tolerance");
    const WindingClusters& clusters = windingClusters();
    std::vector<double> numbers(points.size());
    answerEachPoint(points, rootSplitParam->boundingBox,
                    [&](std::size_t i) { numbers[i] = clusters.windingNumber(points[i], tolerance); });
    logInfo("KDTree: windingNumbers answered ", points.size(), " points in ", secondsSince(start), " s");
    return numbers;
}

std::vector<double> KDTree::signedDistances(std::span<const Point> points, double tolerance) {
    const auto start = std::chrono::steady_clock::now();
    checkPoints(points);
    checkNonNegative(tolerance, "tolerance");
    const WindingClusters& clusters = windingClusters();
    std::vector<double> distance(points.size(), std::numeric_limits<double>::infinity());
    nearestEach(points, noLimit, [&](std::size_t i, const NearestObject& nearest) {
        if (!nearest.within()) return;
        const double unsigned_ = std::sqrt(nearest.best.squaredDistance);
        // The tolerance affects only the sign, never the size: a squared distance of 4 gives -2
        // where atLeastHalf holds and 2 elsewhere. A point with no nearest object returns earlier
        // and keeps positive infinity.
        distance[i] = clusters.atLeastHalf(points[i], tolerance) ? -unsigned_ : unsigned_;
    });
    logInfo("KDTree: signedDistances answered ", points.size(), " points in ", secondsSince(start), " s");
    return distance;
}

std::vector<std::uint8_t> KDTree::containsByWinding(std::span<const Point> points, double tolerance) {
    const auto start = std::chrono::steady_clock::now();
    checkPoints(points);
    checkNonNegative(tolerance, "tolerance");
    const WindingClusters& clusters = windingClusters();
    // Bytes rather than std::vector<bool>, whose packed bits make writes to neighbouring rows
    // touch the same memory.
    std::vector<std::uint8_t> inside(points.size());
    answerEachPoint(points, rootSplitParam->boundingBox,
                    [&](std::size_t i) { inside[i] = clusters.atLeastHalf(points[i], tolerance); });
    logInfo("KDTree: contains answered ", points.size(), " points in ", secondsSince(start), " s");
    return inside;
}

}  // namespace kdtree
