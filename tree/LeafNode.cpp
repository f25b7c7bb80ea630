#include <kdtree/IndexMarks.h>
#include <kdtree/Log.h>
#include <kdtree/Parallel.h>
#include <kdtree/TreeNode.h>

#include <thrust/iterator/counting_iterator.h>

#include <sstream>

namespace kdtree {

LeafNode::LeafNode(SplitParam param, std::uint64_t id) : TreeNode(std::move(param), id) {
    logDebug("LeafNode: Constructed with nodeId ", std::to_string(nodeId));
}

LeafNode::~LeafNode() {
    // A log failure must not escape a destructor.
    try {
        logDebug("LeafNode: Destroyed with nodeId ", std::to_string(nodeId));
    } catch (...) {
    }
}

void LeafNode::convertPlaneEvents() {
    const auto* events = std::get_if<PlaneEventVector>(&splitParam->geometrySubset);
    if (events == nullptr) return;
    logDebug("LeafNode: Converting PlaneEventVector to Geometry for nodeId ", std::to_string(nodeId));
    GeometryIndexList indices;
    IndexMarks seen;
    for (const PlaneEvent& event : *events)
        if (seen.set(event.geometryIndex, 1)) indices.push_back(event.geometryIndex);
    splitParam->geometrySubset = std::move(indices);
}

void LeafNode::getIntersections(const Point& origin, const Point& ray, IntersectionSet& intersections) {
    logDebug("LeafNode: getIntersections called for nodeId ", std::to_string(nodeId));
    std::call_once(geometryOnce, [this] { convertPlaneEvents(); });
    const GeometryIndexList& indices = std::get<GeometryIndexList>(splitParam->geometrySubset);
    const std::vector<GeometryObject>& geometry = *splitParam->geometry;
    std::mutex intersectionsMutex;
    parallelForEach(thrust::counting_iterator<std::size_t>(0), thrust::counting_iterator<std::size_t>(indices.size()),
                    [&](std::size_t position) {
                        const std::optional<Point> hit = rayIntersectsObject(geometry[indices[position]], origin, ray);
                        if (!hit) return;
                        std::lock_guard lock(intersectionsMutex);
                        intersections.insert(*hit);
                    });
    logDebug("LeafNode: getIntersections finished for nodeId ", std::to_string(nodeId));
}

std::string LeafNode::toString() const {
    std::ostringstream text;
    text << "LeafNode ID: " << nodeId << ", Depth: " << nodeDepth(nodeId) << "\n";
    return text.str();
}

}  // namespace kdtree
