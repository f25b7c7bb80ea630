/*
 * Finds a split plane by building and sorting a fresh event list for each axis, sweeping the lists
 * in turn into one running best. The winning plane's own list is then divided into two index
 * lists, one per child.
 */
#include <kdtree/Parallel.h>
#include <kdtree/PlaneSelectionAlgorithm.h>

#include <unordered_set>

namespace kdtree {

PlaneSelectionAlgorithm::PlaneResult LogNSquaredPlane::findPlane(const SplitParam& splitParam) const {
    EventOptimalPlane best(splitParam, [](const EventOptimalPlane& winner,
                                          std::shared_ptr<const PlaneEventVector> events, bool planarLeft) {
        return ChildSubsets{generateGeometrySubsets(events, winner.plane, planarLeft)};
    });
    const std::uint64_t objects = objectCount(splitParam.geometrySubset);
    for (const Direction axis : allDirections) {
        const std::shared_ptr<const PlaneEventVector> events =
            std::make_shared<PlaneEventVector>(generatePlaneEventsFromGeometry(splitParam, {axis}));
        // A single counter entry serves whichever axis the list holds, and it also keeps
        // sweepEvents on its one-threaded path. Each axis needs fresh counters, since a sweep
        // changes them.
        SweepCounters counters(1, {0, objects, 0});
        sweepEvents(best, events, counters);
    }
    return best.result();
}

PlaneSelectionAlgorithm::IndexListPair LogNSquaredPlane::generateGeometrySubsets(
    const std::shared_ptr<const PlaneEventVector>& events, const Plane& plane, bool planarLeft) {
    struct Side {
        std::unique_ptr<GeometryIndexList> list = std::make_unique<GeometryIndexList>();
        std::unordered_set<std::uint64_t> seen;
        std::mutex mutex;
    };
    std::array<Side, 2> sides;  // lesser, greater
    for (Side& side : sides) {
        side.list->reserve(events->size() / 4);
        side.seen.reserve(events->size() / 4);
    }
    const double position = plane.axisCoordinate;
    parallelForEach(events->cbegin(), events->cend(), [&](const PlaneEvent& event) {
        bool lesser = event.plane.axisCoordinate < position;
        // With the plane at 2, an object spanning 1 to 2 goes only to lesser, 2 to 5 only to
        // greater, and 1 to 5 to both. Axes are not compared, so the events must all lie on the
        // plane's axis.
        if (event.plane.axisCoordinate == position) lesser = event.type == END || (event.type == PLANAR && planarLeft);
        Side& side = sides[lesser ? 0 : 1];
        std::lock_guard lock(side.mutex);
        // START and END may fall on one side; the set lists the object once.
        if (side.seen.insert(event.geometryIndex).second) side.list->push_back(event.geometryIndex);
    });
    return {std::move(sides[0].list), std::move(sides[1].list)};
}

}  // namespace kdtree
