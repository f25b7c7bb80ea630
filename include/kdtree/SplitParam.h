#pragma once

#include <kdtree/GeometryObject.h>
#include <kdtree/HugePages.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kdtree {

class PlaneSelectionAlgorithm;

enum PlaneEventType : std::int32_t { END = 0, PLANAR = 1, START = 2 };

// Where one object's part inside a cell starts, ends, or lies flat along one axis.
struct PlaneEvent {
    PlaneEventType type = END;
    Plane plane{};
    std::uint32_t geometryIndex = 0;
};
// No padding between the fields (see Plane): a list of events is 20 bytes an event.
static_assert(sizeof(PlaneEvent) == 20);

// Event order: coordinate, then axis, then type (END < PLANAR < START).
inline bool operator<(const PlaneEvent& e, const PlaneEvent& f) {
    if (e.plane.axisCoordinate < f.plane.axisCoordinate) return true;
    if (e.plane.axisCoordinate != f.plane.axisCoordinate) return false;
    const auto eAxis = static_cast<std::uint32_t>(e.plane.orientation);
    const auto fAxis = static_cast<std::uint32_t>(f.plane.orientation);
    if (eAxis != fAxis) return eAxis < fAxis;
    return e.type < f.type;
}

// Event lists are the bulk of a large build's memory (LargeBlockAllocator).
using PlaneEventVector = std::vector<PlaneEvent, LargeBlockAllocator<PlaneEvent>>;
using GeometryIndexList = std::vector<std::uint64_t>;
// A node's objects: geometry indices, or plane events in event order.
using GeometrySubset = std::variant<GeometryIndexList, PlaneEventVector>;

// Sorts into event order (an unstable sort; events equal in every key keep no order).
void sortEvents(PlaneEventVector& events);
// Gives the whole pages of the list's storage past its first `keep` events back to the
// system. The capacity stays; a page written again later comes back zeroed.
void releaseUnusedPages(PlaneEventVector& events, std::size_t keep);

// Number of distinct objects of a subset.
std::uint64_t objectCount(const GeometryIndexList& indices);
std::uint64_t objectCount(const PlaneEventVector& events);
std::uint64_t objectCount(const GeometrySubset& subset);

// Counting an event list is a pass over all of it, and building one node would count its
// list twice and each child's list once more. A split counts its children's objects while
// sorting them out; these two per-thread records hand such counts on instead.

// While it lives, objectCount of the list it names (the same buffer, unchanged) returns the
// known count on this thread.
class KnownObjectCount {
public:
    KnownObjectCount(const PlaneEventVector& events, std::uint64_t count);
    ~KnownObjectCount();
    KnownObjectCount(const KnownObjectCount&) = delete;
    KnownObjectCount& operator=(const KnownObjectCount&) = delete;

    // The known count of `events`, or nothing.
    static std::optional<std::uint64_t> lookUp(const PlaneEventVector& events);

private:
    const PlaneEvent* data;
    std::size_t size;
    std::uint64_t count;
    const KnownObjectCount* previous;
};

// The last split on this thread leaves the object counts of the two lists it made; whoever
// asked for the split takes them, provided the lists are still those very buffers. Forget
// before asking, so that no record of an earlier split is taken for a later one.
void forgetSplitObjectCounts();
void recordSplitObjectCounts(const PlaneEventVector& lesser, std::uint64_t lesserCount,
                             const PlaneEventVector& greater, std::uint64_t greaterCount);
std::optional<std::array<std::uint64_t, 2>> takeSplitObjectCounts(const PlaneEventVector& lesser,
                                                                  const PlaneEventVector& greater);

// Everything a node is built from.
struct SplitParam {
    const std::vector<GeometryObject>* geometry = nullptr;  // the tree's list; the tree owns it
    GeometrySubset geometrySubset;
    Box boundingBox;
    Direction direction = X;
    std::shared_ptr<PlaneSelectionAlgorithm> algorithm;
};

}  // namespace kdtree
