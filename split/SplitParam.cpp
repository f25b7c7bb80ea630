#include <kdtree/SplitParam.h>

#include <kdtree/IndexMarks.h>

namespace kdtree {

std::uint64_t objectCount(const GeometryIndexList& indices) { return indices.size(); }

std::uint64_t objectCount(const GeometrySubset& subset) {
    return std::visit([](const auto& objects) { return objectCount(objects); }, subset);
}

std::uint64_t objectCount(const PlaneEventVector& events) {
    IndexMarks distinct;
    for (const PlaneEvent& event : events) distinct.set(event.geometryIndex, 1);
    return distinct.markedCount();
}

}  // namespace kdtree
