/*
 * Answers ray queries for a leaf of the tree, building its LeafIndex on first need. A leaf starts
 * with its objects as plane events or as an index list; prepare turns the former into the latter,
 * builds the index and then empties the list. Queries therefore go through prepare and read the
 * index, never the list.
 */
#include <kdtree/IndexMarks.h>
#include <kdtree/Log.h>
#include <kdtree/Parallel.h>
#include <kdtree/TreeNode.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace kdtree {

// Allocates, and so can throw, unlike the constructor it hands over to.
LeafNode::LeafNode(SplitParam param, std::uint64_t id) : LeafNode(std::make_unique<SplitParam>(std::move(param)), id) {}

// Reads splitParam because param has already been moved from. Emptiness is recorded now since
// prepare later clears the list, after which every leaf would look empty.
LeafNode::LeafNode(std::unique_ptr<SplitParam> param, std::uint64_t id) noexcept
    : TreeNode(std::move(param), id, Kind::Leaf),
      noObjects(std::visit([](const auto& objects) { return objects.empty(); }, splitParam->geometrySubset)) {
    logDebugNoThrow("LeafNode: Constructed with nodeId ", nodeId);
}

LeafNode::~LeafNode() { logDebugNoThrow("LeafNode: Destroyed with nodeId ", nodeId); }

// Keeps each object once, in order of first appearance: events of objects 5, 2, 5, 7 give 5, 2, 7.
// A subset that is already an index list is left alone.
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
        // Clears just the marks that were set, so this costs time by the leaf's objects and not by
        // the whole geometry.
        for (const std::uint64_t index : indices) seen.set(index, 0);
    }
    // This destroys the vector that events points to, so it has to come last.
    splitParam->geometrySubset = std::move(indices);
}

// Builds into a local first, so a failure or a cancellation leaves objectIndex and the list as
// they were. The swap with a temporary frees the list's memory, which clear() would keep.
void LeafNode::prepare() {
    geometryOnce.call([this] {
        convertPlaneEvents();
        GeometryIndexList& indices = std::get<GeometryIndexList>(splitParam->geometrySubset);
        LeafIndex built(*splitParam->geometry, indices);
        throwIfCancelled();
        objectIndex = std::move(built);
        // The index holds the objects now; the list would only double the leaf's memory.
        GeometryIndexList().swap(indices);
    });
}

// Only the points are returned, without distance or object. Neighbouring triangles can report the
// same point on a shared edge, so duplicates are removed before the insert.
void LeafNode::getIntersections(const Point& origin, const Point& ray, IntersectionSet& intersections) {
    logDebug("LeafNode: getIntersections called for nodeId ", nodeId);
    prepare();
    const std::vector<GeometryObject>& geometry = *splitParam->geometry;
    const Ray prepared(origin, ray, magnitude(splitParam->boundingBox));
    std::vector<ObjectHit> found;
    objectIndex.collectTriangleHits(geometry, prepared, found);
    objectIndex.collectPointHits(geometry, prepared, found);
    std::vector<Point> hits;
    for (const ObjectHit& hit : found) hits.push_back(hit.point);
    sortUniqueHits(hits);
    intersections.insert(hits.begin(), hits.end());
    logDebug("LeafNode: getIntersections finished for nodeId ", nodeId);
}

// A null result means the index is not built and the caller did not allow building it now.
// Otherwise the pointer is to a member, valid as long as the node.
const LeafIndex* LeafNode::index(bool mayPrepare) {
    if (!geometryOnce.done()) {
        if (!mayPrepare) return nullptr;
        prepare();
    }
    return &objectIndex;
}

// Gives 0 until the build is done, so an index still being filled is not read.
std::size_t LeafNode::indexBytes() const {
    return geometryOnce.done() ? objectIndex.memoryBytes() : 0;
}

std::string LeafNode::toString() const {
    std::ostringstream text;
    text << "LeafNode ID: " << nodeId << ", Depth: " << nodeDepth(nodeId) << "\n";
    return text.str();
}

}  // namespace kdtree
