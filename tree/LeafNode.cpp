#include <kdtree/IndexMarks.h>
#include <kdtree/Log.h>
#include <kdtree/Parallel.h>
#include <kdtree/TreeNode.h>

#include <thrust/iterator/counting_iterator.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace kdtree {

LeafNode::LeafNode(SplitParam param, std::uint64_t id) : LeafNode(std::make_unique<SplitParam>(std::move(param)), id) {}

LeafNode::LeafNode(std::unique_ptr<SplitParam> param, std::uint64_t id) noexcept : TreeNode(std::move(param), id) {
    logDebugNoThrow("LeafNode: Constructed with nodeId ", nodeId);
}

LeafNode::~LeafNode() { logDebugNoThrow("LeafNode: Destroyed with nodeId ", nodeId); }

void LeafNode::convertPlaneEvents() {
    const auto* events = std::get_if<PlaneEventVector>(&splitParam->geometrySubset);
    if (events == nullptr) return;
    logDebug("LeafNode: Converting PlaneEventVector to Geometry for nodeId ", nodeId);
    GeometryIndexList indices;
    {
        IndexMarks<1> seen(splitParam->geometry->size());
        for (const PlaneEvent& event : *events) {
            if (event.geometryIndex >= splitParam->geometry->size())
                throw std::out_of_range("LeafNode: plane event of geometry index " +
                                        std::to_string(event.geometryIndex) + " past the geometry list");
            if (seen.set(event.geometryIndex, 1) == 0) indices.push_back(event.geometryIndex);
        }
        for (const std::uint64_t index : indices) seen.set(index, 0);
    }
    splitParam->geometrySubset = std::move(indices);
}

void LeafNode::getIntersections(const Point& origin, const Point& ray, IntersectionSet& intersections) {
    logDebug("LeafNode: getIntersections called for nodeId ", nodeId);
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
    logDebug("LeafNode: getIntersections finished for nodeId ", nodeId);
}

std::string LeafNode::toString() const {
    std::ostringstream text;
    text << "LeafNode ID: " << nodeId << ", Depth: " << nodeDepth(nodeId) << "\n";
    return text.str();
}

}  // namespace kdtree
