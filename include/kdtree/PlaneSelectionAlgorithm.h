#pragma once

#include <kdtree/IndexHashMap.h>
#include <kdtree/SplitParam.h>

#include <thrust/iterator/transform_iterator.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace kdtree {

// Chooses the split plane of a node by the surface area heuristic. Strategies are
// stateless and shared by every node of a tree.
class PlaneSelectionAlgorithm {
public:
    enum Algorithm : std::int32_t { NOTREE = 0, QUADRATIC = 1, LOGSQUARED = 2, LOG = 3 };

    using IndexListPair = std::array<std::unique_ptr<GeometryIndexList>, 2>;
    using EventListPair = std::array<std::unique_ptr<PlaneEventVector>, 2>;
    // Element 0 holds the lesser child's objects, element 1 the greater child's.
    using ChildSubsets = std::variant<IndexListPair, EventListPair>;
    using PlaneResult = std::tuple<Plane, double, ChildSubsets>;

    static constexpr double traversalCost = 1.0;
    static constexpr double intersectionCost = 1.0;
    static constexpr double emptySideFactor = 0.8;

    // The best candidate of one search, offered to from many tasks at once.
    template <typename SplitData>
    class OptimalPlane {
    public:
        using SplitFunction = std::function<ChildSubsets(const OptimalPlane&, SplitData, bool)>;

        OptimalPlane(const SplitParam& param, SplitFunction function)
            : plane{0.0, param.direction}, splitFunction(std::move(function)), splitParam(&param) {}

        std::shared_mutex mutex;
        double cost = std::numeric_limits<double>::infinity();
        Plane plane;
        bool planarLeft = false;
        SplitData splitData{};
        SplitFunction splitFunction;
        const SplitParam* splitParam;

        // Lower cost wins; at equal cost the smaller (or equal) coordinate. NaN never wins.
        // `data` is taken over only by a winner.
        template <typename Data>
        void updateIfBetter(double candidateCost, const Plane& candidatePlane, Data&& data, bool side) {
            // The first test needs no lock: the best cost only falls, so a candidate dearer
            // than it now can never win. Sweeps offer one candidate per event, and nearly all
            // of them stop here; the rest are tested again under the exclusive lock.
            if (!(candidateCost <= costSoFar.load(std::memory_order_relaxed))) return;
            std::unique_lock lock(mutex);
            if (!wins(candidateCost, candidatePlane)) return;
            cost = candidateCost;
            costSoFar.store(candidateCost, std::memory_order_relaxed);
            plane = candidatePlane;
            splitData = std::forward<Data>(data);
            planarLeft = side;
        }

        // The end of every search: no finite plane gives two absent index lists.
        PlaneResult result() {
            if (cost == std::numeric_limits<double>::infinity())
                return {plane, cost, ChildSubsets{IndexListPair{}}};
            ChildSubsets subsets = splitFunction(*this, std::move(splitData), planarLeft);
            return {plane, cost, std::move(subsets)};
        }

    private:
        std::atomic<double> costSoFar{std::numeric_limits<double>::infinity()};

        bool wins(double candidateCost, const Plane& candidatePlane) const {
            return beats(candidateCost, candidatePlane, cost, plane);
        }
    };

    // The rule of every search: a lower cost wins; at equal cost the smaller (or equal)
    // coordinate, whatever the axis. A NaN cost never wins.
    static bool beats(double candidateCost, const Plane& candidatePlane, double bestCost, const Plane& bestPlane) {
        return candidateCost < bestCost ||
               (candidateCost == bestCost && candidatePlane.axisCoordinate <= bestPlane.axisCoordinate);
    }

    virtual ~PlaneSelectionAlgorithm();
    virtual PlaneResult findPlane(const SplitParam& splitParam) const = 0;

    static std::shared_ptr<PlaneSelectionAlgorithm> create(Algorithm algorithm);

    // (cost, planarLeft): planarLeft sends objects lying in the plane to the lesser side.
    static std::pair<double, bool> calculateCost(const Box& cell, const Plane& plane, std::uint64_t leftCount,
                                                 std::uint64_t rightCount, std::uint64_t planarCount) {
        return PlanePricer(cell).cost(plane, leftCount, rightCount, planarCount);
    }

    // calculateCost for one cell and many planes: the sweeps price one plane per event, so
    // what depends on the cell alone is computed once. The arithmetic is that of
    // Box::splitBox and Box::surfaceArea, in their order, so every cost is the same double.
    class PlanePricer {
    public:
        explicit PlanePricer(const Box& nodeCell)
            : cell(nodeCell),
              size{std::abs(nodeCell.maxPoint[X] - nodeCell.minPoint[X]),
                   std::abs(nodeCell.maxPoint[Y] - nodeCell.minPoint[Y]),
                   std::abs(nodeCell.maxPoint[Z] - nodeCell.minPoint[Z])},
              cellArea(area(size)),
              inverseCellArea(1 / cellArea) {
            // area(s) = 2 (s[a] (s[b] + s[c]) + s[b] s[c]) for the other axes b and c. A cost is
            // at least 0.8, so what either form loses to subnormals only matters where the cell's
            // area is near them too; a slope overflows only where s[a] is subnormal. In those
            // cells NaN sends every plane of the axis to cost().
            const bool moderate = cellArea >= 0x1p-800 && cellArea < std::numeric_limits<double>::infinity();
            for (std::size_t a = 0; a < 3; ++a) {
                const double b = size[(a + 1) % 3];
                const double c = size[(a + 2) % 3];
                const double axisSlope = 2 * (b + c) * inverseCellArea;
                const bool usable = moderate && axisSlope < std::numeric_limits<double>::infinity();
                slope[a] = usable ? axisSlope : std::numeric_limits<double>::quiet_NaN();
                offset[a] = usable ? 2 * (b * c) * inverseCellArea : std::numeric_limits<double>::quiet_NaN();
            }
        }

        std::pair<double, bool> cost(const Plane& plane, std::uint64_t leftCount, std::uint64_t rightCount,
                                     std::uint64_t planarCount) const {
            const Direction axis = plane.orientation;
            const double position = plane.axisCoordinate;
            if (position == cell.minPoint[axis] || position == cell.maxPoint[axis])
                return {std::numeric_limits<double>::infinity(), false};
            Point lowerSize = size;
            lowerSize[axis] = std::abs(position - cell.minPoint[axis]);
            Point upperSize = size;
            upperSize[axis] = std::abs(cell.maxPoint[axis] - position);
            const double pL = area(lowerSize) / cellArea;
            const double pR = area(upperSize) / cellArea;
            const double leftWithPlanar = toDouble(leftCount + planarCount);
            const double rightWithPlanar = toDouble(rightCount + planarCount);
            const double left = toDouble(leftCount);
            const double right = toDouble(rightCount);
            const double costLeft = intersectionCost * (pL * leftWithPlanar + pR * right) + traversalCost;
            const double costRight = intersectionCost * (pR * rightWithPlanar + pL * left) + traversalCost;
            const double factor = (leftCount == 0 || rightCount == 0) ? emptySideFactor : 1.0;
            if (costRight < costLeft || std::isnan(costLeft) || std::isnan(costRight))
                return {factor * costRight, false};
            return {factor * costLeft, true};
        }

        // cost() to within a relative 1e-15 or so, without its divisions: most planes of a
        // sweep are far dearer than the best one, and this tells which. A side's area, as a
        // share of the cell's, is linear in its extent t along the axis: t * slope + offset,
        // both computed once per axis. NaN or infinite where cost() may be.
        double approximateCost(const Plane& plane, std::uint64_t leftCount, std::uint64_t rightCount,
                               std::uint64_t planarCount) const {
            const auto axis = static_cast<std::size_t>(plane.orientation);
            const double position = plane.axisCoordinate;
            const double pL = std::abs(position - cell.minPoint[axis]) * slope[axis] + offset[axis];
            const double pR = std::abs(cell.maxPoint[axis] - position) * slope[axis] + offset[axis];
            const double left = toDouble(leftCount);
            const double right = toDouble(rightCount);
            const double planar = toDouble(planarCount);
            const double cheaperSide = std::min(pL * (left + planar) + pR * right, pR * (right + planar) + pL * left);
            const double factor = (leftCount == 0 || rightCount == 0) ? emptySideFactor : 1.0;
            return factor * (intersectionCost * cheaperSide + traversalCost);
        }
        // Whether a plane whose approximateCost is `approximate` can cost no more than `bound`.
        // Every term of a cost is a non-negative product or sum, so the two computations differ
        // by a few roundings each; 1e-12 covers them many times over.
        static bool mayCostAtMost(double approximate, double bound) { return !(approximate > bound * (1 + 1e-12)); }

    private:
        static double area(const Point& s) { return 2 * ((s[Y] * s[X] + s[Z] * s[X]) + s[Z] * s[Y]); }
        // Exact for every count below 2^63, and one instruction where unsigned takes several.
        static double toDouble(std::uint64_t count) {
            return count < (std::uint64_t{1} << 63) ? static_cast<double>(static_cast<std::int64_t>(count))
                                                    : static_cast<double>(count);
        }
        const Box& cell;
        Point size;
        double cellArea;
        double inverseCellArea;
        std::array<double, 3> slope{};
        std::array<double, 3> offset{};
    };
};

// Makes a node a leaf: no plane ever has a finite cost.
class NoTreePlane final : public PlaneSelectionAlgorithm {
public:
    PlaneResult findPlane(const SplitParam& splitParam) const override;
};

// (index, corners) of one object, computed when read.
struct IndexedVertices {
    const std::vector<GeometryObject>* geometry;
    std::pair<std::uint64_t, std::vector<Point>> operator()(std::uint64_t index) const {
        return {index, (*geometry)[index].vertices()};
    }
};

using IndexedVerticesIterator = thrust::transform_iterator<IndexedVertices, GeometryIndexList::const_iterator>;

std::pair<IndexedVerticesIterator, IndexedVerticesIterator> transformIterator(
    GeometryIndexList::const_iterator first, GeometryIndexList::const_iterator last,
    const std::vector<GeometryObject>& geometry);

// Prices one candidate axis per node by classifying every object against it: O(n^2).
class SquaredPlane final : public PlaneSelectionAlgorithm {
public:
    using ClassifiedLists = std::array<std::unique_ptr<GeometryIndexList>, 3>;  // left, right, planar
    static ClassifiedLists splitGeometryAtPlane(const SplitParam& splitParam, const Plane& plane);

private:
    PlaneResult findPlane(const SplitParam& splitParam) const override;
};

// Running object counts of a sweep; axis a uses entry a % dimensionCount.
class SweepCounters {
public:
    struct Entry {
        std::uint64_t leftCount = 0;
        std::uint64_t rightCount = 0;
        std::uint64_t planarCount = 0;
    };

    SweepCounters(std::size_t dimensionCount, const Entry& initial);

    std::size_t dimensionCount() const { return entries.size(); }
    std::uint64_t leftCount(Direction axis) const { return entry(axis).leftCount; }
    std::uint64_t rightCount(Direction axis) const { return entry(axis).rightCount; }
    std::uint64_t planarCount(Direction axis) const { return entry(axis).planarCount; }
    void setPlanarCount(Direction axis, std::uint64_t count) { entry(axis).planarCount = count; }
    void subtractFromRight(Direction axis, std::uint64_t a, std::uint64_t b) { entry(axis).rightCount -= a + b; }
    void addToLeft(Direction axis, std::uint64_t a, std::uint64_t b) { entry(axis).leftCount += a + b; }

private:
    // The sweep touches the counters several times per event: the entry of each axis is
    // looked up in a table rather than divided out every time.
    std::size_t entryIndex(Direction axis) const {
        const auto a = static_cast<std::size_t>(axis);
        return a < entryOfAxis.size() ? entryOfAxis[a] : a % entries.size();
    }
    Entry& entry(Direction axis) { return entries[entryIndex(axis)]; }
    const Entry& entry(Direction axis) const { return entries[entryIndex(axis)]; }
    std::vector<Entry> entries;
    std::array<std::size_t, 3> entryOfAxis{};
};

// Base of the strategies that price planes by sweeping sorted plane events.
class PlaneEventAlgorithm : public PlaneSelectionAlgorithm {
public:
    using EventOptimalPlane = OptimalPlane<std::shared_ptr<const PlaneEventVector>>;

    // Feeds every distinct plane of the sorted list to the search.
    static void sweepEvents(EventOptimalPlane& optimalPlane, const std::shared_ptr<const PlaneEventVector>& events,
                            SweepCounters& counters);

protected:
    // Events of the node's objects clipped to its cell, on the given axes, sorted.
    static PlaneEventVector generatePlaneEventsFromGeometry(const SplitParam& splitParam,
                                                            std::vector<Direction> directions);
};

// Sorts and sweeps the events of each axis afresh at every node: O(n log^2 n).
class LogNSquaredPlane final : public PlaneEventAlgorithm {
public:
    PlaneResult findPlane(const SplitParam& splitParam) const override;

private:
    static IndexListPair generateGeometrySubsets(const std::shared_ptr<const PlaneEventVector>& events, const Plane& plane,
                                                 bool planarLeft);
};

// Sorts the events of all axes once at the root and splits the sorted list: O(n log n).
class LogNPlane final : public PlaneEventAlgorithm {
public:
    enum GeometrySide : std::int32_t { LEFT_ONLY = 0, RIGHT_ONLY = 1, BOTH = 2 };
    using GeometrySideMap = IndexHashMap<GeometrySide>;

    PlaneResult findPlane(const SplitParam& splitParam) const override;

    static EventListPair splitPlaneEvents(const SplitParam& splitParam, const PlaneEventVector& events,
                                          const Plane& plane, bool planarLeft);
    // The same split of a list that nothing needs afterwards: a long list's storage becomes the
    // lesser child's list, so that the parent's list and both children's are never alive at
    // once. The list is left unspecified, whether the split returns or throws.
    static EventListPair splitPlaneEvents(const SplitParam& splitParam, PlaneEventVector&& events,
                                          const Plane& plane, bool planarLeft);
    static GeometrySideMap classifyGeometry(const PlaneEventVector& events, const Plane& plane, bool planarLeft);

private:
    static EventListPair split(const SplitParam& splitParam, const PlaneEventVector& events, const Plane& plane,
                               bool planarLeft, PlaneEventVector* consumable);
    static std::array<PlaneEventVector, 2> generatePlaneEventsForClippedShapes(const SplitParam& splitParam,
                                                                               const GeometryIndexList& shapes,
                                                                               const Plane& plane);
};

}  // namespace kdtree
