#include <kdtree/IndexMarks.h>
#include <kdtree/Parallel.h>
#include <kdtree/PlaneSelectionAlgorithm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

namespace kdtree {

PlaneSelectionAlgorithm::PlaneResult LogNPlane::findPlane(const SplitParam& splitParam) const {
    EventOptimalPlane best(splitParam, [](const EventOptimalPlane& winner,
                                          std::shared_ptr<const PlaneEventVector> events, bool planarLeft) {
        return ChildSubsets{splitPlaneEvents(*winner.splitParam, *events, winner.plane, planarLeft)};
    });
    const auto* nodeEvents = std::get_if<PlaneEventVector>(&splitParam.geometrySubset);
    // Only the root sorts; below it the parent's split hands down sorted lists. The node's
    // list outlives this search, so the search refers to it instead of copying it.
    const std::shared_ptr<const PlaneEventVector> events =
        nodeEvents != nullptr
            ? std::shared_ptr<const PlaneEventVector>(std::shared_ptr<void>(), nodeEvents)
            : std::make_shared<const PlaneEventVector>(
                  generatePlaneEventsFromGeometry(splitParam, {allDirections.begin(), allDirections.end()}));
    SweepCounters counters(3, {0, objectCount(splitParam.geometrySubset), 0});
    sweepEvents(best, events, counters);
    return best.result();
}

namespace {

// The classification rules, over any map that can assign a side to a geometry index.
template <typename AssignSide>
void classifyInto(const PlaneEventVector& events, const Plane& plane, bool planarLeft, AssignSide assign) {
    for (const PlaneEvent& event : events) assign(event.geometryIndex, LogNPlane::BOTH);
    const Direction axis = plane.orientation;
    const double position = plane.axisCoordinate;
    for (const PlaneEvent& event : events) {
        if (event.plane.orientation != axis) continue;
        const double coordinate = event.plane.axisCoordinate;
        switch (event.type) {
            case END:
                if (coordinate <= position) assign(event.geometryIndex, LogNPlane::LEFT_ONLY);
                break;
            case START:
                if (coordinate >= position) assign(event.geometryIndex, LogNPlane::RIGHT_ONLY);
                break;
            case PLANAR:
                if (coordinate < position || (coordinate == position && planarLeft))
                    assign(event.geometryIndex, LogNPlane::LEFT_ONLY);
                else if (coordinate > position || (coordinate == position && !planarLeft))
                    assign(event.geometryIndex, LogNPlane::RIGHT_ONLY);
                break;
        }
    }
}

}  // namespace

LogNPlane::GeometrySideMap LogNPlane::classifyGeometry(const PlaneEventVector& events, const Plane& plane,
                                                       bool planarLeft) {
    GeometrySideMap sides(events.size() / 6);
    classifyInto(events, plane, planarLeft, [&](std::uint64_t index, GeometrySide side) { sides[index] = side; });
    return sides;
}

PlaneSelectionAlgorithm::EventListPair LogNPlane::splitPlaneEvents(const SplitParam& splitParam,
                                                                   const PlaneEventVector& events, const Plane& plane,
                                                                   bool planarLeft) {
    // The same rules as classifyGeometry, on dense marks (side + 1) for speed.
    IndexMarks sides;
    classifyInto(events, plane, planarLeft, [&](std::uint64_t index, GeometrySide side) {
        sides.set(index, static_cast<std::uint8_t>(side + 1));
    });
    PlaneEventVector lesser;
    PlaneEventVector greater;
    // Room for every event on either side: no reallocation in the walk, and the pages a
    // side does not fill are never touched.
    lesser.reserve(events.size());
    greater.reserve(events.size());
    GeometryIndexList straddlers;
    const auto straddlerRoom = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(events.size()))));
    straddlers.reserve(straddlerRoom);
    IndexMarks straddlerSet;
    for (const PlaneEvent& event : events) {
        switch (static_cast<GeometrySide>(sides.get(event.geometryIndex) - 1)) {
            case LEFT_ONLY: lesser.push_back(event); break;
            case RIGHT_ONLY: greater.push_back(event); break;
            case BOTH:
                if (straddlerSet.set(event.geometryIndex, 1)) straddlers.push_back(event.geometryIndex);
                break;
        }
    }

    auto [newLesser, newGreater] = generatePlaneEventsForClippedShapes(splitParam, straddlers, plane);
    // std::merge takes from its first range at ties, so the clipped events come first.
    const auto mergeSorted = [](const PlaneEventVector& clipped, PlaneEventVector& kept) {
        if (clipped.empty()) return std::make_unique<PlaneEventVector>(std::move(kept));
        auto merged = std::make_unique<PlaneEventVector>(clipped.size() + kept.size());
        std::merge(clipped.begin(), clipped.end(), kept.begin(), kept.end(), merged->begin());
        return merged;
    };
    return {mergeSorted(newLesser, lesser), mergeSorted(newGreater, greater)};
}

namespace {

// START on every axis, then END on every axis, of the object clipped to the cell; never PLANAR.
void writeClippedEvents(PlaneEvent* slots, std::uint32_t index, const std::vector<Point>& vertices, const Box& cell) {
    const Box bounds = clippedBoundingBox(cell, vertices);
    for (const Direction axis : allDirections) {
        slots[axis] = {START, {bounds.minPoint[axis], axis}, index};
        slots[3 + axis] = {END, {bounds.maxPoint[axis], axis}, index};
    }
}

}  // namespace

std::array<PlaneEventVector, 2> LogNPlane::generatePlaneEventsForClippedShapes(const SplitParam& splitParam,
                                                                               const GeometryIndexList& shapes,
                                                                               const Plane& plane) {
    const std::pair<Box, Box> cells = splitParam.boundingBox.splitBox(plane);
    const Box& lesserCell = cells.first;
    const Box& greaterCell = cells.second;
    std::array<PlaneEventVector, 2> result{PlaneEventVector(6 * shapes.size()), PlaneEventVector(6 * shapes.size())};
    std::atomic<std::uint32_t> lesserSlot{0};
    std::atomic<std::uint32_t> greaterSlot{0};
    const auto [first, last] = transformIterator(shapes.begin(), shapes.end(), *splitParam.geometry);
    parallelForEach(first, last, [&](const std::pair<std::uint64_t, std::vector<Point>>& object) {
        // Straddlers come from a plane-event list, so their indices already fit 32 bits.
        const auto index = static_cast<std::uint32_t>(object.first);
        const std::uint32_t lesserBlock = lesserSlot.fetch_add(1);
        writeClippedEvents(&result[0][6 * std::size_t{lesserBlock}], index, object.second, lesserCell);
        const std::uint32_t greaterBlock = greaterSlot.fetch_add(1);
        writeClippedEvents(&result[1][6 * std::size_t{greaterBlock}], index, object.second, greaterCell);
    });
    for (PlaneEventVector& events : result) sortEvents(events);
    return result;
}

}  // namespace kdtree
