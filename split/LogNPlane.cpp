#include <kdtree/IndexMarks.h>
#include <kdtree/Parallel.h>
#include <kdtree/PlaneSelectionAlgorithm.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace kdtree {

PlaneSelectionAlgorithm::PlaneResult LogNPlane::findPlane(const SplitParam& splitParam) const {
    const auto* nodeEvents = std::get_if<PlaneEventVector>(&splitParam.geometrySubset);
    // Only the root sorts; below it the parent's split hands down sorted lists. The node's
    // list outlives this search, so the search refers to it instead of copying it. A list made
    // here is read by nothing after the split (a failed build makes it again), so the split
    // may take it over.
    std::shared_ptr<PlaneEventVector> made;
    if (nodeEvents == nullptr)
        made = std::make_shared<PlaneEventVector>(
            generatePlaneEventsFromGeometry(splitParam, {allDirections.begin(), allDirections.end()}));
    const std::shared_ptr<const PlaneEventVector> events =
        made ? made : std::shared_ptr<const PlaneEventVector>(std::shared_ptr<void>(), nodeEvents);
    // Every object gives events on every axis, so a made list holds as many objects as the
    // node: the split then reserves each side by its objects, not by the whole list (a root's
    // two sides took a list's length each, fresh pages that a first answer waited for).
    std::optional<KnownObjectCount> known;
    if (made) known.emplace(*made, objectCount(splitParam.geometrySubset));
    EventOptimalPlane best(splitParam, [&made](const EventOptimalPlane& winner,
                                               std::shared_ptr<const PlaneEventVector> winnerEvents, bool planarLeft) {
        if (made && winnerEvents.get() == made.get())
            return ChildSubsets{splitPlaneEvents(*winner.splitParam, std::move(*made), winner.plane, planarLeft)};
        return ChildSubsets{splitPlaneEvents(*winner.splitParam, *winnerEvents, winner.plane, planarLeft)};
    });
    SweepCounters counters(3, {0, objectCount(splitParam.geometrySubset), 0});
    sweepEvents(best, events, counters);
    return best.result();
}

namespace {

// The classification rules, over any map that can assign a side to a geometry index.
template <typename AssignSide>
void classifyInto(std::span<const PlaneEvent> events, const Plane& plane, bool planarLeft, AssignSide assign) {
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

namespace {

// Below this many events one thread walks a node's list.
constexpr std::size_t parallelWalkCutoff = 1 << 18;

// The split's two-bit marks: the rules of classifyGeometry, where an object without a LEFT_ONLY
// or RIGHT_ONLY mark straddles and is marked once listed as a straddler.
constexpr std::uint8_t straddles = 0;
constexpr std::uint8_t leftOnly = 1;
constexpr std::uint8_t rightOnly = 2;
constexpr std::uint8_t listed = 3;

// Whether `a` may come before `b` in event order; never where either coordinate is NaN, which the
// order does not place.
bool comesNoLater(const PlaneEvent& a, const PlaneEvent& b) {
    return a.plane.axisCoordinate < b.plane.axisCoordinate ||
           (a.plane.axisCoordinate == b.plane.axisCoordinate && !(b < a));
}

bool inEventOrder(const PlaneEventVector& events) {
    return std::adjacent_find(events.begin(), events.end(), [](const PlaneEvent& a, const PlaneEvent& b) {
               return !comesNoLater(a, b);
           }) == events.end();
}

// Parts a long list is cut into for the loops of a split on every core: enough for the cores to
// balance, each long enough to be worth a task.
std::size_t partsOf(std::size_t events) {
    const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    return std::clamp<std::size_t>(events >> 16, 1, 8 * threads);
}

// The side-setting loop of classifyInto on every core, for a split: each chunk of the list finds
// its events that set a side, and the sides are then set in list order on one thread, so that the
// last event of an object decides as before, however its events lie. Finding them is a read of the
// whole list; setting them touches only the marks.
template <typename AssignSide>
void classifyInParallel(const PlaneEventVector& events, const Plane& plane, bool planarLeft, AssignSide assign) {
    struct Found {
        std::uint32_t index;
        LogNPlane::GeometrySide side;
    };
    const std::size_t n = events.size();
    const std::size_t chunkCount = partsOf(n);
    std::vector<std::vector<Found>> found(chunkCount);
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, chunkCount, [&](std::size_t c) {
            const std::size_t begin = n * c / chunkCount;
            const std::size_t length = n * (c + 1) / chunkCount - begin;
            std::vector<Found>& chunk = found[c];
            chunk.reserve(length / 6 + 16);
            classifyInto(std::span(events).subspan(begin, length), plane, planarLeft,
                         [&](std::uint32_t index, LogNPlane::GeometrySide side) {
                             if (side != LogNPlane::BOTH) chunk.push_back({index, side});
                         });
        });
    });
    throwIfCancelled();
    for (const std::vector<Found>& chunk : found)
        for (const Found& entry : chunk) assign(entry.index, entry.side);
}

// The walk of splitPlaneEvents on every core, with the same result: each chunk of the list
// first counts its events per side and notes its straddlers' events, the straddlers are
// listed in list order (the first event of each names it), `clip` makes their clipped events
// into `clipped`, and each chunk then copies its events to where its side's list has them.
// The marks are only read until the listing. False, with nothing changed, where an event names
// an object past the geometry list: the one-thread walk then reports the first of them.
// With `inPlace` (the list itself, which nothing reads afterwards) the lesser events are packed
// to its front instead of copied to `lesser`: each chunk packs its own to its start, and the
// packed runs then move down in list order, so no run is written over before it is read.
// Where the list and a side's clipped events are in event order (and the side is not packed in
// place), each chunk also writes the clipped events that come after the event before the chunk
// and not after its last one among its own, clipped ones first on ties: the side is then the
// merge of mergeClipped, written once, and `merged` says so. `inOrder` tells whether the list is
// in event order.
template <typename Clip>
bool walkInParallel(const PlaneEventVector& events, IndexMarks<2>& sides, std::size_t geometrySize,
                    PlaneEventVector& lesser, PlaneEventVector& greater, GeometryIndexList& straddlers,
                    PlaneEventVector* inPlace, const Clip& clip, const std::array<PlaneEventVector, 2>& clipped,
                    std::array<bool, 2>& merged, bool& inOrder) {
    struct Chunk {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::array<std::size_t, 2> counts{};
        std::array<std::size_t, 2> offsets{};
        std::array<std::size_t, 2> firstClipped{};
        std::vector<std::uint32_t> straddling;
        bool outOfRange = false;
        bool inOrder = true;
    };
    const std::size_t n = events.size();
    const std::size_t chunkCount = partsOf(n);
    std::vector<Chunk> chunks(chunkCount);
    for (std::size_t c = 0; c < chunkCount; ++c) {
        chunks[c].begin = n * c / chunkCount;
        chunks[c].end = n * (c + 1) / chunkCount;
    }
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, chunkCount, [&](std::size_t c) {
            Chunk& chunk = chunks[c];
            bool ordered = true;
            for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
                const std::uint32_t index = events[i].geometryIndex;
                if (index >= geometrySize) {
                    chunk.outOfRange = true;
                    return;
                }
                if (i > 0) ordered = ordered && comesNoLater(events[i - 1], events[i]);
                const std::uint8_t side = sides.get(index);
                if (side == leftOnly || side == rightOnly)
                    ++chunk.counts[side - 1];
                else
                    chunk.straddling.push_back(index);
            }
            chunk.inOrder = ordered;
        });
    });
    throwIfCancelled();
    if (std::any_of(chunks.begin(), chunks.end(), [](const Chunk& chunk) { return chunk.outOfRange; })) return false;
    inOrder = std::all_of(chunks.begin(), chunks.end(), [](const Chunk& chunk) { return chunk.inOrder; });
    for (const Chunk& chunk : chunks)
        for (const std::uint32_t index : chunk.straddling)
            if (sides.set(index, listed) != listed) straddlers.push_back(index);
    clip();
    for (std::size_t side = 0; side < 2; ++side)
        merged[side] = inOrder && !(side == 0 && inPlace != nullptr) && inEventOrder(clipped[side]);
    std::array<std::size_t, 2> totals{};
    for (Chunk& chunk : chunks) {
        for (std::size_t side = 0; side < 2; ++side) {
            if (merged[side] && chunk.begin > 0)
                chunk.firstClipped[side] = static_cast<std::size_t>(
                    std::upper_bound(clipped[side].begin(), clipped[side].end(), events[chunk.begin - 1]) -
                    clipped[side].begin());
            chunk.offsets[side] = totals[side] + chunk.firstClipped[side];
            totals[side] += chunk.counts[side];
        }
    }
    // The lists were reserved with room for the straddlers' clipped events; this stays within it.
    if (inPlace == nullptr) resizeForOverwrite(lesser, totals[0] + (merged[0] ? clipped[0].size() : 0));
    resizeForOverwrite(greater, totals[1] + (merged[1] ? clipped[1].size() : 0));
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, chunkCount, [&](std::size_t c) {
            const Chunk& chunk = chunks[c];
            std::array<PlaneEvent*, 2> to{
                inPlace != nullptr ? inPlace->data() + chunk.begin : lesser.data() + chunk.offsets[0],
                greater.data() + chunk.offsets[1]};
            // The clipped events this chunk writes, per side: none for a side that is merged later.
            std::array<const PlaneEvent*, 2> next{}, last{};
            for (std::size_t side = 0; side < 2; ++side) {
                if (!merged[side]) continue;
                next[side] = clipped[side].data() + chunk.firstClipped[side];
                last[side] = clipped[side].data() +
                             (c + 1 < chunkCount ? chunks[c + 1].firstClipped[side] : clipped[side].size());
            }
            for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
                const PlaneEvent& event = events[i];
                const std::uint8_t mark = sides.get(event.geometryIndex);
                if (mark != leftOnly && mark != rightOnly) continue;
                const std::size_t side = mark - 1;
                while (next[side] != last[side] && !(event < *next[side])) *to[side]++ = *next[side]++;
                *to[side]++ = event;
            }
            for (std::size_t side = 0; side < 2; ++side)
                while (next[side] != last[side]) *to[side]++ = *next[side]++;
        });
    });
    if (inPlace != nullptr) {
        for (const Chunk& chunk : chunks)
            std::memmove(inPlace->data() + chunk.offsets[0], inPlace->data() + chunk.begin,
                         chunk.counts[0] * sizeof(PlaneEvent));
        inPlace->resize(totals[0]);
    }
    throwIfCancelled();
    return true;
}

// Below this many kept events one thread merges.
constexpr std::size_t parallelMergeCutoff = 1 << 17;

// The merge of mergeClipped on every core, for runs in event order with few clipped events:
// the kept run is cut into blocks, and each block merges its kept events with the clipped ones
// that come after its first kept event and before the next block's (clipped ones first on ties),
// from the back, into its part of the list. Its part starts past its own first events, where the
// block before writes; those events are copied aside first.
void mergeInParallel(PlaneEventVector& merged, std::size_t keptCount, const PlaneEventVector& clipped) {
    const std::size_t blockCount = partsOf(keptCount);
    const auto blockBegin = [&](std::size_t block) { return keptCount * block / blockCount; };
    // Block b takes the clipped events [firstClipped[b], firstClipped[b + 1]): those after kept event
    // blockBegin(b) - 1 (the order is strict weak, so "not before" is the tie rule).
    std::vector<std::size_t> firstClipped(blockCount + 1, clipped.size());
    firstClipped[0] = 0;
    for (std::size_t block = 1; block < blockCount; ++block)
        firstClipped[block] = static_cast<std::size_t>(
            std::upper_bound(clipped.begin(), clipped.end(), merged[blockBegin(block) - 1]) - clipped.begin());
    std::vector<std::vector<PlaneEvent>> heads(blockCount);
    for (std::size_t block = 1; block < blockCount; ++block) {
        const std::size_t length = std::min(firstClipped[block], blockBegin(block + 1) - blockBegin(block));
        heads[block].assign(merged.begin() + blockBegin(block), merged.begin() + blockBegin(block) + length);
    }
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, blockCount, [&](std::size_t block) {
            const std::size_t first = blockBegin(block);
            const std::vector<PlaneEvent>& head = heads[block];
            const auto kept = [&](std::size_t i) -> const PlaneEvent& {
                return i - first < head.size() ? head[i - first] : merged[i];
            };
            std::size_t keptLeft = blockBegin(block + 1);
            std::size_t clippedLeft = firstClipped[block + 1];
            PlaneEvent* out = merged.data() + keptLeft + clippedLeft;
            while (keptLeft > first || clippedLeft > firstClipped[block]) {
                if (clippedLeft == firstClipped[block] ||
                    (keptLeft > first && !(kept(keptLeft - 1) < clipped[clippedLeft - 1])))
                    *--out = kept(--keptLeft);
                else
                    *--out = clipped[--clippedLeft];
            }
        });
    });
}

// Appends the clipped events to the kept ones and merges the two sorted runs from the back,
// in place. Ties go as in a forward std::merge(clipped, kept): clipped events first. `keptInOrder`
// says the kept run is known to be in event order.
std::unique_ptr<PlaneEventVector> mergeClipped(PlaneEventVector& kept, const PlaneEventVector& clipped,
                                               bool keptInOrder) {
    auto merged = std::make_unique<PlaneEventVector>(std::move(kept));
    if (clipped.empty()) return merged;
    std::size_t keptLeft = merged->size();
    std::size_t clippedLeft = clipped.size();
    resizeForOverwrite(*merged, keptLeft + clippedLeft);
    // The blocks copy aside as many of their first events as there are clipped events before them.
    if (keptInOrder && keptLeft >= parallelMergeCutoff && clippedLeft <= keptLeft / 128 && inEventOrder(clipped)) {
        mergeInParallel(*merged, keptLeft, clipped);
        return merged;
    }
    PlaneEvent* out = merged->data() + merged->size();
    while (clippedLeft > 0) {
        if (keptLeft > 0 && !((*merged)[keptLeft - 1] < clipped[clippedLeft - 1]))
            *--out = (*merged)[--keptLeft];
        else
            *--out = clipped[--clippedLeft];
    }
    return merged;
}

}  // namespace

PlaneSelectionAlgorithm::EventListPair LogNPlane::splitPlaneEvents(const SplitParam& splitParam,
                                                                   const PlaneEventVector& events, const Plane& plane,
                                                                   bool planarLeft) {
    return split(splitParam, events, plane, planarLeft, nullptr);
}

PlaneSelectionAlgorithm::EventListPair LogNPlane::splitPlaneEvents(const SplitParam& splitParam,
                                                                   PlaneEventVector&& events, const Plane& plane,
                                                                   bool planarLeft) {
    return split(splitParam, events, plane, planarLeft, &events);
}

PlaneSelectionAlgorithm::EventListPair LogNPlane::split(const SplitParam& splitParam, const PlaneEventVector& events,
                                                        const Plane& plane, bool planarLeft,
                                                        PlaneEventVector* consumable) {
    const std::size_t geometrySize = splitParam.geometry->size();
    const auto checked = [geometrySize](std::uint64_t index) {
        if (index >= geometrySize)
            throw std::out_of_range("LogNPlane: plane event of geometry index " + std::to_string(index) +
                                    " past the geometry list");
        return index;
    };
    IndexMarks<2> sides(geometrySize);
    // Objects per side, kept up to date as later events override earlier ones.
    std::array<std::uint64_t, 3> objectsMarked{};
    const auto mark = [&](std::uint64_t index, GeometrySide side) {
        if (side == BOTH) return;
        const std::uint8_t sideMark = side == LEFT_ONLY ? leftOnly : rightOnly;
        const std::uint8_t previous = sides.set(checked(index), sideMark);
        if (previous != straddles) --objectsMarked[previous];
        ++objectsMarked[sideMark];
    };
    const bool walksInParallel = events.size() >= parallelWalkCutoff;
    if (walksInParallel)
        classifyInParallel(events, plane, planarLeft, mark);
    else
        classifyInto(events, plane, planarLeft, mark);
    PlaneEventVector lesser;
    PlaneEventVector greater;
    GeometryIndexList straddlers;
    // Room for each side's events and its straddlers' clipped ones, so that neither the walk
    // nor the merge reallocates. An object has at most six events (two per axis); where the
    // node's object count is not known, every event may fall on either side.
    std::array<std::size_t, 2> room{events.size(), events.size()};
    const std::uint64_t oneSided = objectsMarked[leftOnly] + objectsMarked[rightOnly];
    if (const std::optional<std::uint64_t> objects = KnownObjectCount::lookUp(events); objects && *objects >= oneSided) {
        const std::uint64_t straddling = *objects - oneSided;
        for (const std::uint8_t side : {leftOnly, rightOnly})
            room[side - 1] = std::min<std::uint64_t>(events.size(), 6 * objectsMarked[side]) + 6 * straddling;
    }
    // Only a long list, walked on every core, is taken over; the one-thread walk copies.
    PlaneEventVector* const takeOver = walksInParallel ? consumable : nullptr;
    // A slot beyond the room: the one-thread walk writes each event to both lists' next slots.
    if (takeOver == nullptr) lesser.reserve(room[0] + 1);
    greater.reserve(room[1] + 1);
    straddlers.reserve(static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(events.size())))));
    bool tookOver = false;
    bool inOrder = false;
    std::array<PlaneEventVector, 2> clipped;
    bool clippedMade = false;
    const auto clip = [&] {
        clipped = generatePlaneEventsForClippedShapes(splitParam, straddlers, plane);
        clippedMade = true;
    };
    std::array<bool, 2> merged{};
    if (walksInParallel && walkInParallel(events, sides, geometrySize, lesser, greater, straddlers, takeOver, clip,
                                          clipped, merged, inOrder)) {
        if (takeOver != nullptr) {
            // From here on `events` is this moved-from list: nothing below reads it.
            lesser = std::move(*takeOver);
            tookOver = true;
        }
    } else {
        // Each event is written to the next slot of both lists and kept by its side's alone: the
        // other axes' events come to either side at random, and a branch on it was mispredicted
        // for most of them. A list never holds more than its room, so the slot beyond it is the
        // furthest written.
        resizeForOverwrite(lesser, room[0] + 1);
        resizeForOverwrite(greater, room[1] + 1);
        PlaneEvent* toLesser = lesser.data();
        PlaneEvent* toGreater = greater.data();
        // Steps by mark from tables: a comparison's result became a branch again.
        static constexpr std::array<std::uint8_t, 4> lesserStep{0, 1, 0, 0};
        static constexpr std::array<std::uint8_t, 4> greaterStep{0, 0, 1, 0};
        for (const PlaneEvent& event : events) {
            const std::uint8_t side = sides.get(checked(event.geometryIndex));
            *toLesser = event;
            *toGreater = event;
            toLesser += lesserStep[side];
            toGreater += greaterStep[side];
            if (side == straddles) [[unlikely]] {
                sides.set(event.geometryIndex, listed);
                straddlers.push_back(event.geometryIndex);
            }
        }
        lesser.resize(static_cast<std::size_t>(toLesser - lesser.data()));
        greater.resize(static_cast<std::size_t>(toGreater - greater.data()));
    }
    // Every marked object has an event on the plane's axis or is a straddler. Where the marks
    // of the whole mesh are fewer bytes than the events, clearing all of them is cheaper.
    if (tookOver || geometrySize / 4 < events.size()) {
        sides.clear();
    } else {
        for (const PlaneEvent& event : events)
            if (event.plane.orientation == plane.orientation) sides.set(event.geometryIndex, 0);
        for (const std::uint64_t index : straddlers) sides.set(index, 0);
    }
    const std::uint64_t leftObjects = objectsMarked[leftOnly];
    const std::uint64_t rightObjects = objectsMarked[rightOnly];

    if (!clippedMade) clip();
    // The taken-over list is as long as the parent's; the pages beyond what the merge fills go back.
    if (tookOver) releaseUnusedPages(lesser, lesser.size() + clipped[0].size());
    const auto child = [&](PlaneEventVector& kept, std::size_t side) {
        return merged[side] ? std::make_unique<PlaneEventVector>(std::move(kept))
                            : mergeClipped(kept, clipped[side], inOrder);
    };
    EventListPair children{child(lesser, 0), child(greater, 1)};
    // Every straddler has its six clipped events on both sides.
    recordSplitObjectCounts(*children[0], leftObjects + straddlers.size(), *children[1],
                            rightObjects + straddlers.size());
    return children;
}

namespace {

// START on every axis, then END on every axis, of the object clipped to the cell; never PLANAR.
void writeClippedEvents(PlaneEvent* slots, std::uint32_t index, std::span<const Point> corners, const Box& cell) {
    const Box bounds = clippedBoundingBox(cell, corners);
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
    const std::vector<GeometryObject>& geometry = *splitParam.geometry;
    parallelForEach(shapes.begin(), shapes.end(), [&](std::uint64_t shape) {
        // Straddlers come from a plane-event list, so their indices already fit 32 bits.
        const auto index = static_cast<std::uint32_t>(shape);
        std::array<Point, 3> small;
        std::vector<Point> large;
        const std::span<const Point> corners = geometry[shape].corners(small, large);
        const std::uint32_t lesserBlock = lesserSlot.fetch_add(1);
        writeClippedEvents(&result[0][6 * std::size_t{lesserBlock}], index, corners, lesserCell);
        const std::uint32_t greaterBlock = greaterSlot.fetch_add(1);
        writeClippedEvents(&result[1][6 * std::size_t{greaterBlock}], index, corners, greaterCell);
    });
    for (PlaneEventVector& events : result) sortEvents(events);
    return result;
}

}  // namespace kdtree
