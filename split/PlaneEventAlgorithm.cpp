#include <kdtree/Parallel.h>
#include <kdtree/PlaneSelectionAlgorithm.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <thrust/iterator/counting_iterator.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>

namespace kdtree {

SweepCounters::SweepCounters(std::size_t dimensionCount, const Entry& initial) {
    if (dimensionCount == 0) throw std::invalid_argument("Dimension count must be greater than zero");
    entries.assign(dimensionCount, initial);
    for (std::size_t axis = 0; axis < entryOfAxis.size(); ++axis) entryOfAxis[axis] = axis % dimensionCount;
}

namespace {

std::uint32_t narrowGeometryIndex(std::uint64_t index) {
    if (index > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("Plane events address at most 2^32 geometry objects");
    return static_cast<std::uint32_t>(index);
}

}  // namespace

PlaneEventVector PlaneEventAlgorithm::generatePlaneEventsFromGeometry(const SplitParam& splitParam,
                                                                      std::vector<Direction> directions) {
    const auto& indices = std::get<GeometryIndexList>(splitParam.geometrySubset);
    const Box& cell = splitParam.boundingBox;
    // Every object writes its events into slots of its own, so the tasks share no lock;
    // the slots are packed in object order afterwards. Sorting makes the result the same
    // as appending under a mutex, up to the order of events equal in every key.
    const std::size_t slotsPerObject = 2 * directions.size();
    PlaneEventVector result;
    resizeForOverwrite(result, indices.size() * slotsPerObject);
    std::vector<std::uint8_t> written(indices.size());
    const std::vector<GeometryObject>& geometry = *splitParam.geometry;
    parallelForEach(thrust::counting_iterator<std::size_t>(0), thrust::counting_iterator<std::size_t>(indices.size()),
                    [&](std::size_t position) {
                        // Faces name their vertices all over the mesh: a few objects ahead, ask
                        // for an object's vertex indices, and a little later for its vertices.
                        if (position + 16 < indices.size())
                            __builtin_prefetch(&geometry[indices[position + 16]].vertex_indices);
                        if (position + 8 < indices.size()) {
                            const GeometryObject& ahead = geometry[indices[position + 8]];
                            for (const std::uint64_t vertex : ahead.vertex_indices)
                                __builtin_prefetch(&ahead.vertexEntries()[vertex]);
                        }
                        const std::uint64_t geometryIndex = indices[position];
                        const std::uint32_t index = narrowGeometryIndex(geometryIndex);
                        std::array<Point, 3> small;
                        std::vector<Point> large;
                        const Box bounds = clippedBoundingBox(cell, geometry[geometryIndex].corners(small, large));
                        PlaneEvent* slot = &result[position * slotsPerObject];
                        std::uint8_t count = 0;
                        for (const Direction axis : directions) {
                            if (bounds.minPoint[axis] == bounds.maxPoint[axis]) {
                                slot[count++] = {PLANAR, {bounds.minPoint[axis], axis}, index};
                            } else {
                                slot[count++] = {START, {bounds.minPoint[axis], axis}, index};
                                slot[count++] = {END, {bounds.maxPoint[axis], axis}, index};
                            }
                        }
                        written[position] = count;
                    });
    // Objects flat along an axis leave slots unused; without them there is nothing to pack.
    if (std::any_of(written.begin(), written.end(), [&](std::uint8_t count) { return count != slotsPerObject; })) {
        std::size_t packed = 0;
        for (std::size_t position = 0; position < indices.size(); ++position)
            for (std::size_t k = 0; k < written[position]; ++k)
                result[packed++] = result[position * slotsPerObject + k];
        result.resize(packed);
        result.shrink_to_fit();
    }
    sortEvents(result);
    return result;
}

namespace {

// Whether two events are of one plane, as the sweep groups them (a NaN plane is of none).
bool samePlane(const Plane& a, const Plane& b) {
    return a.orientation == b.orientation && a.axisCoordinate == b.axisCoordinate;
}

// Prices every distinct plane of the sorted list (of one axis only, when `only` is set)
// and hands each (cost, plane, planarLeft) to `offer`.
template <typename Offer>
void sweepPlanes(std::span<const PlaneEvent> list, const PlaneSelectionAlgorithm::PlanePricer& pricer,
                 SweepCounters& counters, std::optional<Direction> only, const Offer& offer) {
    const std::size_t n = list.size();
    double cheapestOffered = std::numeric_limits<double>::infinity();
    std::size_t i = 0;
    while (i < n) {
        const Plane plane = list[i].plane;
        const Direction axis = plane.orientation;
        if (only && axis != *only) {
            ++i;
            continue;
        }
        // The events of one plane stand together, END before PLANAR before START (the list
        // is in event order), so one pass counts all three runs, in registers.
        std::uint64_t pEnd = 0;
        std::uint64_t pPlanar = 0;
        std::uint64_t pStart = 0;
        const std::size_t runStart = i;
        while (i < n && samePlane(list[i].plane, plane)) {
            const PlaneEventType type = list[i].type;
            pEnd += type == END;
            pPlanar += type == PLANAR;
            pStart += type == START;
            ++i;
        }
        if (i == runStart) {
            // Only a coordinate that equals nothing (NaN) gets here; skip it rather than spin.
            ++i;
            continue;
        }
        // The plane's own planar count is pPlanar: it is not kept in the counters between planes.
        counters.subtractFromRight(axis, pPlanar, pEnd);
        const std::uint64_t left = counters.leftCount(axis);
        const std::uint64_t right = counters.rightCount(axis);
        const std::uint64_t planar = pPlanar;
        // A plane dearer than one this sweep has offered already cannot win; most are, and
        // they are told apart without pricing them exactly.
        if (PlaneSelectionAlgorithm::PlanePricer::mayCostAtMost(pricer.approximateCost(plane, left, right, planar),
                                                                cheapestOffered)) {
            const auto [cost, planarLeft] = pricer.cost(plane, left, right, planar);
            offer(cost, plane, planarLeft);
            if (cost < cheapestOffered) cheapestOffered = cost;
        }
        counters.addToLeft(axis, pPlanar, pStart);
    }
}

// The best plane of one axis under the search's rule. Within an axis the planes come in
// increasing coordinate, so the first of the cheapest stays.
struct AxisWinner {
    bool found = false;
    double cost = 0;
    Plane plane;
    bool planarLeft = false;

    void offer(double candidateCost, const Plane& candidatePlane, bool side) {
        if (std::isnan(candidateCost)) return;
        if (found && !PlaneSelectionAlgorithm::beats(candidateCost, candidatePlane, cost, plane)) return;
        *this = {true, candidateCost, candidatePlane, side};
    }
};

// Below this many events one thread sweeps all three axes.
constexpr std::size_t parallelSweepCutoff = 1 << 16;

// A stretch of a long list, swept on its own: what the events before it did to the counters,
// then its own best plane of each axis.
struct SweepChunk {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::array<std::uint64_t, 3> toLeft{};     // planar and start events: the planes' left counts grow by them
    std::array<std::uint64_t, 3> fromRight{};  // planar and end events: the right counts shrink by them
    std::array<AxisWinner, 3> winners{};
};

}  // namespace

void PlaneEventAlgorithm::sweepEvents(EventOptimalPlane& optimalPlane,
                                      const std::shared_ptr<const PlaneEventVector>& events,
                                      SweepCounters& counters) {
    const PlaneEventVector& list = *events;
    const PlanePricer pricer(optimalPlane.splitParam->boundingBox);
    if (list.size() < parallelSweepCutoff || counters.dimensionCount() != allDirections.size()) {
        sweepPlanes(list, pricer, counters, std::nullopt, [&](double cost, const Plane& plane, bool planarLeft) {
            optimalPlane.updateIfBetter(cost, plane, events, planarLeft);
        });
        return;
    }
    // The list is cut into chunks, each starting at a plane of its own. A first pass counts what
    // each chunk's events do to the counters, so that every chunk then sweeps all three axes from
    // the counters the sweep of the whole list would have at its start: the list is read twice
    // on every core instead of once per axis. Within an axis the planes come in increasing
    // coordinate, so offering the chunks' winners in chunk order leaves the winner one sweep of
    // the axis would leave (the first of the cheapest). The axes' winners are then offered in
    // event order (coordinate, then axis), which leaves the search with the plane that offering
    // every plane in event order would have left: the cheapest, then the smallest coordinate,
    // then the highest axis.
    const std::size_t n = list.size();
    const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    const std::size_t chunkCount = std::clamp<std::size_t>(n >> 14, 1, 4 * threads);
    std::vector<SweepChunk> chunks(chunkCount);
    for (std::size_t c = 0; c < chunkCount; ++c) {
        std::size_t begin = c == 0 ? 0 : std::max(chunks[c - 1].begin, n * c / chunkCount);
        while (begin > 0 && begin < n && samePlane(list[begin - 1].plane, list[begin].plane)) ++begin;
        chunks[c].begin = begin;
        if (c > 0) chunks[c - 1].end = begin;
    }
    chunks.back().end = n;
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, chunkCount, [&](std::size_t c) {
            SweepChunk& chunk = chunks[c];
            for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
                const PlaneEvent& event = list[i];
                // The sweep skips NaN planes, counters and all.
                if (std::isnan(event.plane.axisCoordinate)) continue;
                const auto axis = static_cast<std::size_t>(event.plane.orientation);
                if (event.type != END) ++chunk.toLeft[axis];
                if (event.type != START) ++chunk.fromRight[axis];
            }
        });
    });
    throwIfCancelled();
    std::vector<SweepCounters> starts(chunkCount, counters);
    for (std::size_t c = 1; c < chunkCount; ++c) {
        starts[c] = starts[c - 1];
        for (const Direction axis : allDirections) {
            starts[c].addToLeft(axis, chunks[c - 1].toLeft[axis], 0);
            starts[c].subtractFromRight(axis, chunks[c - 1].fromRight[axis], 0);
        }
    }
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, chunkCount, [&](std::size_t c) {
            SweepChunk& chunk = chunks[c];
            sweepPlanes(std::span<const PlaneEvent>(list).subspan(chunk.begin, chunk.end - chunk.begin), pricer,
                        starts[c], std::nullopt, [&](double cost, const Plane& plane, bool planarLeft) {
                            chunk.winners[static_cast<std::size_t>(plane.orientation)].offer(cost, plane, planarLeft);
                        });
        });
    });
    throwIfCancelled();
    std::array<AxisWinner, 3> winners{};
    for (std::size_t a = 0; a < winners.size(); ++a) {
        for (const SweepChunk& chunk : chunks) {
            const AxisWinner& best = chunk.winners[a];
            if (best.found) winners[a].offer(best.cost, best.plane, best.planarLeft);
        }
    }
    std::sort(winners.begin(), winners.end(), [](const AxisWinner& a, const AxisWinner& b) {
        if (a.plane.axisCoordinate != b.plane.axisCoordinate) return a.plane.axisCoordinate < b.plane.axisCoordinate;
        return a.plane.orientation < b.plane.orientation;
    });
    for (const AxisWinner& winner : winners)
        if (winner.found) optimalPlane.updateIfBetter(winner.cost, winner.plane, events, winner.planarLeft);
}

}  // namespace kdtree
