#include <kdtree/SplitParam.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace kdtree {

namespace {

// An event packed into 16 bytes whose integer order is the event order: sorting these
// moves half the bytes of PlaneEvent and compares integers instead of doubles.
struct EventKey {
    std::uint64_t coordinate;  // order-preserving bits of the coordinate
    std::uint32_t axisAndType;  // axis * 4 + type in the low byte; bit 8 marks a -0.0
    std::uint32_t geometryIndex;
};

constexpr std::uint64_t signBit = std::uint64_t{1} << 63;
constexpr std::uint32_t negativeZero = 1u << 8;

EventKey encode(const PlaneEvent& event) {
    const double coordinate = event.plane.axisCoordinate;
    // -0.0 sorts with +0.0, as the event order compares coordinates with <.
    const auto bits = std::bit_cast<std::uint64_t>(coordinate == 0 ? 0.0 : coordinate);
    const std::uint64_t ordered = (bits & signBit) != 0 ? ~bits : bits | signBit;
    std::uint32_t axisAndType = static_cast<std::uint32_t>(event.plane.orientation) * 4 +
                                static_cast<std::uint32_t>(event.type);
    if (coordinate == 0 && std::signbit(coordinate)) axisAndType |= negativeZero;
    return {ordered, axisAndType, event.geometryIndex};
}

// The event order on keys. Unlike comparing doubles, it is a strict weak order even where a
// coordinate is NaN (clipping extreme but finite coordinates can make one), which the
// standard sorts require.
bool keyLess(const EventKey& a, const EventKey& b) {
    if (a.coordinate != b.coordinate) return a.coordinate < b.coordinate;
    return (a.axisAndType & 0xFF) < (b.axisAndType & 0xFF);
}

PlaneEvent decode(const EventKey& key) {
    const std::uint64_t bits = (key.coordinate & signBit) != 0 ? key.coordinate & ~signBit : ~key.coordinate;
    const double coordinate = (key.axisAndType & negativeZero) != 0 ? -0.0 : std::bit_cast<double>(bits);
    return {static_cast<PlaneEventType>(key.axisAndType & 3),
            {coordinate, static_cast<Direction>((key.axisAndType & 0xFF) / 4)},
            key.geometryIndex};
}

}  // namespace

void sortEvents(PlaneEventVector& events) {
    // Packing pays off only for long lists; most nodes sort a handful of clipped events.
    constexpr std::size_t packingCutoff = 4096;
    if (events.size() < packingCutoff) {
        std::sort(events.begin(), events.end(),
                  [](const PlaneEvent& a, const PlaneEvent& b) { return keyLess(encode(a), encode(b)); });
        return;
    }
    std::vector<EventKey> keys(events.size());
    tbb::parallel_for(std::size_t{0}, events.size(), [&](std::size_t i) { keys[i] = encode(events[i]); });
    tbb::parallel_sort(keys.begin(), keys.end(), keyLess);
    tbb::parallel_for(std::size_t{0}, events.size(), [&](std::size_t i) { events[i] = decode(keys[i]); });
}

std::uint64_t objectCount(const GeometryIndexList& indices) { return indices.size(); }

std::uint64_t objectCount(const GeometrySubset& subset) {
    return std::visit([](const auto& objects) { return objectCount(objects); }, subset);
}

namespace {

thread_local const KnownObjectCount* innermostKnownCount = nullptr;

struct SplitObjectCounts {
    std::array<const PlaneEvent*, 2> data{};
    std::array<std::size_t, 2> size{};
    std::array<std::uint64_t, 2> count{};
};
thread_local std::optional<SplitObjectCounts> lastSplitCounts;

}  // namespace

KnownObjectCount::KnownObjectCount(const PlaneEventVector& events, std::uint64_t objects)
    : data(events.data()), size(events.size()), count(objects), previous(innermostKnownCount) {
    innermostKnownCount = this;
}

KnownObjectCount::~KnownObjectCount() { innermostKnownCount = previous; }

std::optional<std::uint64_t> KnownObjectCount::lookUp(const PlaneEventVector& events) {
    for (const KnownObjectCount* known = innermostKnownCount; known != nullptr; known = known->previous)
        if (known->data == events.data() && known->size == events.size()) return known->count;
    return std::nullopt;
}

void forgetSplitObjectCounts() { lastSplitCounts.reset(); }

void recordSplitObjectCounts(const PlaneEventVector& lesser, std::uint64_t lesserCount,
                             const PlaneEventVector& greater, std::uint64_t greaterCount) {
    lastSplitCounts = SplitObjectCounts{{lesser.data(), greater.data()}, {lesser.size(), greater.size()},
                                        {lesserCount, greaterCount}};
}

std::optional<std::array<std::uint64_t, 2>> takeSplitObjectCounts(const PlaneEventVector& lesser,
                                                                  const PlaneEventVector& greater) {
    const std::optional<SplitObjectCounts> recorded = lastSplitCounts;
    lastSplitCounts.reset();
    if (!recorded || recorded->data != std::array{lesser.data(), greater.data()} ||
        recorded->size != std::array{lesser.size(), greater.size()})
        return std::nullopt;
    return recorded->count;
}

std::uint64_t objectCount(const PlaneEventVector& events) {
    if (const std::optional<std::uint64_t> known = KnownObjectCount::lookUp(events)) return *known;
    // One bit per geometry index, all zero between calls: the bits of a whole mesh stay in
    // cache, and counting is one branch-free step per event. Nothing here can fail once the
    // bits have room, so they are always cleared again.
    thread_local std::vector<std::uint64_t> seen;
    if (events.empty()) return 0;
    std::uint32_t lowest = events.front().geometryIndex;
    std::uint32_t highest = lowest;
    for (const PlaneEvent& event : events) {
        lowest = std::min(lowest, event.geometryIndex);
        highest = std::max(highest, event.geometryIndex);
    }
    if (seen.size() <= highest / 64) seen.resize(std::size_t{highest} / 64 + 1, 0);
    std::uint64_t count = 0;
    for (const PlaneEvent& event : events) {
        std::uint64_t& word = seen[event.geometryIndex / 64];
        const std::uint64_t bit = std::uint64_t{1} << (event.geometryIndex % 64);
        count += (word & bit) == 0 ? 1 : 0;
        word |= bit;
    }
    // Clearing whole words is right: every bit set in them was set here.
    const std::size_t touchedWords = highest / 64 - lowest / 64 + 1;
    if (touchedWords <= events.size()) {
        std::fill_n(seen.begin() + lowest / 64, touchedWords, 0);
    } else {
        for (const PlaneEvent& event : events) seen[event.geometryIndex / 64] = 0;
    }
    return count;
}

}  // namespace kdtree
