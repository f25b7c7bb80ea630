#include <kdtree/Parallel.h>
#include <kdtree/SplitParam.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <tbb/parallel_sort.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace kdtree {

namespace {

// An event packed into 16 bytes whose integer order is the event order: sorting these
// compares integers instead of doubles, and gives NaN a place.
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

// The event order on keys, then the geometry index: a total order, so every sort of the
// same events gives the same list. Unlike comparing doubles, it holds even where a
// coordinate is NaN (clipping extreme but finite coordinates can make one), which the
// standard sorts require. A function object, so that the sorts inline it rather than call it
// through a pointer for every comparison.
constexpr auto keyLess = [](const EventKey& a, const EventKey& b) {
    if (a.coordinate != b.coordinate) return a.coordinate < b.coordinate;
    if ((a.axisAndType & 0xFF) != (b.axisAndType & 0xFF)) return (a.axisAndType & 0xFF) < (b.axisAndType & 0xFF);
    if (a.geometryIndex != b.geometryIndex) return a.geometryIndex < b.geometryIndex;
    return a.axisAndType < b.axisAndType;
};

PlaneEvent decode(std::uint64_t orderedCoordinate, std::uint32_t axisAndType, std::uint32_t geometryIndex) {
    const std::uint64_t bits = (orderedCoordinate & signBit) != 0 ? orderedCoordinate & ~signBit : ~orderedCoordinate;
    const double coordinate = (axisAndType & negativeZero) != 0 ? -0.0 : std::bit_cast<double>(bits);
    return {static_cast<PlaneEventType>(axisAndType & 3), {coordinate, static_cast<Direction>((axisAndType & 0xFF) / 4)},
            geometryIndex};
}

PlaneEvent decode(const EventKey& key) { return decode(key.coordinate, key.axisAndType, key.geometryIndex); }

// The bucket sort's key: EventKey in 12 bytes, for lists whose geometry indices fit in 27 bits.
// The second word holds, from its top, the axis and type, the index and the -0.0 mark: the
// order of (axis and type, index, mark) that keyLess compares in turn.
#pragma pack(push, 4)
struct ShortKey {
    std::uint64_t coordinate;
    std::uint32_t rest;
};
#pragma pack(pop)

constexpr std::uint32_t shortKeyIndexLimit = 1u << 27;

ShortKey shorten(const EventKey& key) {
    return {key.coordinate, (key.axisAndType & 0xF) << 28 | key.geometryIndex << 1 | (key.axisAndType >> 8 & 1)};
}

PlaneEvent decode(const ShortKey& key) {
    const std::uint32_t rest = key.rest;
    return decode(key.coordinate, rest >> 28 | (rest & 1) << 8, rest >> 1 & (shortKeyIndexLimit - 1));
}

double coordinateOf(const ShortKey& key) { return decode(key).plane.axisCoordinate; }

constexpr auto shortKeyLess = [](const ShortKey& a, const ShortKey& b) {
    const std::uint64_t x = a.coordinate;
    const std::uint64_t y = b.coordinate;
    return x != y ? x < y : a.rest < b.rest;
};

// Sorts a fine bucket's keys. A mesh made on a grid repeats its coordinates: one coordinate's
// thousands of events fill a bucket of their own, where a comparison sort would take n log n of
// them. Keys of one coordinate are ordered by their second word alone, whose top four bits (axis
// and type) take at most twelve values: one counting pass, stable, groups them by those, and
// within a group the indices come in the list's order, ascending where the list is in object
// order, as a root's is (a group out of order is sorted by itself).
void sortFineBucket(ShortKey* first, ShortKey* last, std::vector<ShortKey>& classed) {
    constexpr std::ptrdiff_t fewKeys = 64;
    const std::uint64_t coordinate = first == last ? 0 : first->coordinate;
    if (last - first < fewKeys ||
        !std::all_of(first + 1, last, [coordinate](const ShortKey& key) { return key.coordinate == coordinate; })) {
        std::sort(first, last, shortKeyLess);
        return;
    }
    constexpr std::size_t classCount = 16;
    std::array<std::size_t, classCount + 1> classStart{};
    for (const ShortKey* key = first; key != last; ++key) ++classStart[(key->rest >> 28) + 1];
    for (std::size_t c = 0; c < classCount; ++c) classStart[c + 1] += classStart[c];
    std::array<std::size_t, classCount> place;
    std::copy_n(classStart.begin(), classCount, place.begin());
    classed.resize(static_cast<std::size_t>(last - first));
    for (const ShortKey* key = first; key != last; ++key) classed[place[key->rest >> 28]++] = *key;
    const auto restLess = [](const ShortKey& a, const ShortKey& b) { return a.rest < b.rest; };
    for (std::size_t c = 0; c < classCount; ++c) {
        ShortKey* const from = classed.data() + classStart[c];
        ShortKey* const to = classed.data() + classStart[c + 1];
        if (!std::is_sorted(from, to, restLess)) std::sort(from, to, restLess);
    }
    std::copy(classed.begin(), classed.end(), first);
}

// Sorts long lists of finite coordinates by distributing their keys into buckets of equal
// width along the coordinate, then sorting each bucket on its own; false, with the events
// untouched, where a coordinate is not finite, the range has no usable width or an index does
// not fit a short key. Bucket numbers never decrease as the coordinate grows, so the buckets in
// turn are in order. Mesh coordinates are spread well enough that buckets hold about two keys
// each, sorted by insertion in cache, where a comparison sort of the whole list is most of a
// root's build.
bool bucketSort(PlaneEventVector& events) {
    // Two keys a fine bucket: its sort by insertion then mostly compares a pair or none, where
    // buckets of eight mispredicted a branch for most keys (a fifth less time for a 1.31M sphere's
    // root, as for a 20k one's).
    constexpr std::size_t keysPerBucket = 2;
    struct Range {
        double lowest = std::numeric_limits<double>::infinity();
        double highest = -std::numeric_limits<double>::infinity();
        bool finite = true;
        std::uint32_t largestIndex = 0;
    };
    const std::size_t n = events.size();
    const Range range = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n), Range{},
        [&](const tbb::blocked_range<std::size_t>& part, Range seen) {
            for (std::size_t i = part.begin(); i < part.end(); ++i) {
                const double coordinate = events[i].plane.axisCoordinate;
                seen.finite = seen.finite && std::isfinite(coordinate);
                seen.lowest = std::min(seen.lowest, coordinate);
                seen.highest = std::max(seen.highest, coordinate);
                seen.largestIndex = std::max(seen.largestIndex, events[i].geometryIndex);
            }
            return seen;
        },
        [](const Range& a, const Range& b) {
            return Range{std::min(a.lowest, b.lowest), std::max(a.highest, b.highest), a.finite && b.finite,
                         std::max(a.largestIndex, b.largestIndex)};
        });
    if (!range.finite || range.largestIndex >= shortKeyIndexLimit) return false;
    const double lowest = range.lowest;
    const std::size_t bucketCount = n / keysPerBucket;
    const double scale = static_cast<double>(bucketCount) / (range.highest - lowest);
    if (!std::isfinite(scale) || !(scale > 0)) return false;
    const auto bucketOf = [&](double coordinate) {
        const double position = (coordinate - lowest) * scale;
        return std::min(bucketCount - 1, static_cast<std::size_t>(position));
    };
    // Two scatterings. The first sends each key to a coarse bucket of about 4096 keys: a few
    // thousand write streams, whose lines stay in the caches where a million fine buckets'
    // would not. The second spreads one coarse bucket at a time over its fine buckets
    // in a buffer that fits the caches, sorts them there and copies them back.
    constexpr std::size_t finePerCoarse = 4096 / keysPerBucket;
    const std::size_t coarseCount = (bucketCount + finePerCoarse - 1) / finePerCoarse;
    const std::size_t chunkCount =
        std::max(1, std::min(tbb::this_task_arena::max_concurrency(), static_cast<int>(n / 65536) + 1));
    const auto chunkBegin = [n, chunkCount](std::size_t chunk) { return n * chunk / chunkCount; };
    // Chunk c's keys of a coarse bucket follow those of the chunks before it.
    std::vector<std::vector<std::uint32_t>> slots(chunkCount, std::vector<std::uint32_t>(coarseCount, 0));
    tbb::parallel_for(std::size_t{0}, chunkCount, [&](std::size_t chunk) {
        for (std::size_t i = chunkBegin(chunk); i < chunkBegin(chunk + 1); ++i)
            ++slots[chunk][bucketOf(events[i].plane.axisCoordinate) / finePerCoarse];
    });
    std::vector<std::size_t> coarseStart(coarseCount + 1);
    std::size_t next = 0;
    for (std::size_t coarse = 0; coarse < coarseCount; ++coarse) {
        coarseStart[coarse] = next;
        for (std::size_t chunk = 0; chunk < chunkCount; ++chunk) {
            const std::size_t count = slots[chunk][coarse];
            slots[chunk][coarse] = static_cast<std::uint32_t>(next);
            next += count;
        }
    }
    coarseStart[coarseCount] = n;
    // The keys take 12 bytes an event beside the events' 20: together the 32 an event took alone
    // before events were packed. A large root's sort is the build's peak of memory, no higher
    // than it was. Until the keys are written back the events are untouched, and a cancelled
    // scatter or sort leaves the list as it was.
    std::vector<ShortKey, LargeBlockAllocator<ShortKey>> keys;
    resizeForOverwrite(keys, n);
    tbb::parallel_for(std::size_t{0}, chunkCount, [&](std::size_t chunk) {
        std::vector<std::uint32_t>& slot = slots[chunk];
        for (std::size_t i = chunkBegin(chunk); i < chunkBegin(chunk + 1); ++i) {
            const PlaneEvent event = events[i];
            keys[slot[bucketOf(event.plane.axisCoordinate) / finePerCoarse]++] = shorten(encode(event));
        }
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, coarseCount, 4),
                      [&](const tbb::blocked_range<std::size_t>& part) {
        std::vector<ShortKey> spread, classed;
        std::vector<std::uint16_t> fineOf;
        for (std::size_t coarse = part.begin(); coarse < part.end(); ++coarse) {
            ShortKey* const first = keys.data() + coarseStart[coarse];
            const std::size_t count = coarseStart[coarse + 1] - coarseStart[coarse];
            // Clustered coordinates (a far outlier, say) can crowd most keys into one bucket,
            // which is sorted whole, in place, on every core: no buffer its size.
            if (count > (1 << 16)) {
                tbb::parallel_sort(first, first + count, shortKeyLess);
                continue;
            }
            std::array<std::uint32_t, finePerCoarse + 1> fineStart{};
            const std::size_t firstFine = coarse * finePerCoarse;
            // Each key's fine bucket is worked out once, from its decoded coordinate, for the
            // count and the spread both.
            fineOf.resize(count);
            for (std::size_t k = 0; k < count; ++k) {
                fineOf[k] = static_cast<std::uint16_t>(bucketOf(coordinateOf(first[k])) - firstFine);
                ++fineStart[fineOf[k] + 1];
            }
            for (std::size_t fine = 0; fine < finePerCoarse; ++fine) fineStart[fine + 1] += fineStart[fine];
            std::array<std::uint32_t, finePerCoarse> place;
            std::copy_n(fineStart.begin(), finePerCoarse, place.begin());
            spread.resize(count);
            for (std::size_t k = 0; k < count; ++k) spread[place[fineOf[k]]++] = first[k];
            for (std::size_t fine = 0; fine < finePerCoarse; ++fine)
                sortFineBucket(spread.data() + fineStart[fine], spread.data() + fineStart[fine + 1], classed);
            std::copy_n(spread.data(), count, first);
        }
    });
    throwIfCancelled();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& part) {
        for (std::size_t i = part.begin(); i < part.end(); ++i) events[i] = decode(keys[i]);
    });
    // A cancelled unpacking stops part-way: what it leaves is not the list, and must not reach a
    // node.
    throwIfCancelled();
    return true;
}

}  // namespace

void sortEvents(PlaneEventVector& events) {
    // Packing pays off only for long lists; most nodes sort a handful of clipped events.
    constexpr std::size_t packingCutoff = 4096;
    if (events.size() < packingCutoff) {
        std::sort(events.begin(), events.end(), [](const PlaneEvent& a, const PlaneEvent& b) {
            const double x = a.plane.axisCoordinate;
            const double y = b.plane.axisCoordinate;
            // Numbers compare as they are; only NaN needs the order of the packed keys.
            if (x < y) return true;
            if (y < x) return false;
            if (x == y) {
                if (a.plane.orientation != b.plane.orientation) return a.plane.orientation < b.plane.orientation;
                if (a.type != b.type) return a.type < b.type;
                if (a.geometryIndex != b.geometryIndex) return a.geometryIndex < b.geometryIndex;
            }
            return keyLess(encode(a), encode(b));
        });
        return;
    }
    if (events.size() <= std::numeric_limits<std::uint32_t>::max() && bucketSort(events)) return;
    std::vector<EventKey> keys(events.size());
    tbb::parallel_for(std::size_t{0}, events.size(), [&](std::size_t i) { keys[i] = encode(events[i]); });
    tbb::parallel_sort(keys.begin(), keys.end(), keyLess);
    tbb::parallel_for(std::size_t{0}, events.size(), [&](std::size_t i) { events[i] = decode(keys[i]); });
}

void releaseUnusedPages(PlaneEventVector& events, std::size_t keep) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto used = reinterpret_cast<std::uintptr_t>(events.data() + std::min(keep, events.capacity()));
    const auto end = reinterpret_cast<std::uintptr_t>(events.data() + events.capacity());
    // Whole pages only: the partial ones at either end may hold live events or the allocator's
    // own records. Past `keep` nothing is alive, so the pages' contents need not be kept.
    const std::uintptr_t first = (used + page - 1) / page * page;
    const std::uintptr_t last = end / page * page;
    // Only advice: where the system declines, the pages simply stay.
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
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
