#include <kdtree/SplitParam.h>

#include <unordered_set>

namespace kdtree {

std::uint64_t objectCount(const GeometryIndexList& indices) { return indices.size(); }

std::uint64_t objectCount(const GeometrySubset& subset) {
    return std::visit([](const auto& objects) { return objectCount(objects); }, subset);
}

std::uint64_t objectCount(const PlaneEventVector& events) {
    std::unordered_set<std::uint32_t> distinct;
    distinct.reserve(events.size());
    for (const PlaneEvent& event : events) distinct.insert(event.geometryIndex);
    return distinct.size();
}

}  // namespace kdtree
