#pragma once

#include <kdtree/GeometryObject.h>

#include <cstdint>
#include <memory>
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

// Event order: coordinate, then axis, then type (END < PLANAR < START).
inline bool operator<(const PlaneEvent& e, const PlaneEvent& f) {
    if (e.plane.axisCoordinate < f.plane.axisCoordinate) return true;
    if (e.plane.axisCoordinate != f.plane.axisCoordinate) return false;
    const auto eAxis = static_cast<std::uint32_t>(e.plane.orientation);
    const auto fAxis = static_cast<std::uint32_t>(f.plane.orientation);
    if (eAxis != fAxis) return eAxis < fAxis;
    return e.type < f.type;
}

using PlaneEventVector = std::vector<PlaneEvent>;
using GeometryIndexList = std::vector<std::uint64_t>;
// A node's objects: geometry indices, or plane events in event order.
using GeometrySubset = std::variant<GeometryIndexList, PlaneEventVector>;

// Sorts into event order (an unstable sort; events equal in every key keep no order).
void sortEvents(PlaneEventVector& events);

// Number of distinct objects of a subset.
std::uint64_t objectCount(const GeometryIndexList& indices);
std::uint64_t objectCount(const PlaneEventVector& events);
std::uint64_t objectCount(const GeometrySubset& subset);

// Everything a node is built from.
struct SplitParam {
    const std::vector<GeometryObject>* geometry = nullptr;  // the tree's list; the tree owns it
    GeometrySubset geometrySubset;
    Box boundingBox;
    Direction direction = X;
    std::shared_ptr<PlaneSelectionAlgorithm> algorithm;
};

}  // namespace kdtree
