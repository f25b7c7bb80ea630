/*
 * Holds the objects of one cell at the bottom of the kd-tree and answers ray queries over them.
 * The costly work waits for the first demand and runs in two stages, each behind its own
 * once-flag: objects() turns the cell's subset into sorted lists, then prepare() builds the
 * intersection index from them. Queries enter through prepare(), which calls objects() itself, so
 * callers need no order of their own. Each stage fills a local value and moves it into its member
 * last, so cancellation never leaves a half-built result.
 */
#include <kdtree/IndexMarks.h>
#include <kdtree/Log.h>
#include <kdtree/Parallel.h>
#include <kdtree/TreeNode.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace kdtree {

LeafNode::LeafNode(SplitParam param, std::uint64_t id) : LeafNode(std::make_unique<SplitParam>(std::move(param)), id) {}

// The subset is read through splitParam, as param has already been moved into the base. Emptiness
// is recorded now because objects() later clears the subset.
LeafNode::LeafNode(std::unique_ptr<SplitParam> param, std::uint64_t id) noexcept
    : TreeNode(std::move(param), id, Kind::Leaf),
      noObjects(std::visit([](const auto& objects) { return objects.empty(); }, splitParam->geometrySubset)) {
    logDebugNoThrow("LeafNode: Constructed with nodeId ", nodeId);
}

LeafNode::~LeafNode() { logDebugNoThrow("LeafNode: Destroyed with nodeId ", nodeId); }

const LeafObjects& LeafNode::objects() {
    objectsOnce.call([this] {
        GeometryIndexList converted;
        const GeometryIndexList* indices = std::get_if<GeometryIndexList>(&splitParam->geometrySubset);
        if (const auto* events = std::get_if<PlaneEventVector>(&splitParam->geometrySubset)) {
            logDebug("LeafNode: Converting PlaneEventVector to Geometry for nodeId ", nodeId);
            // One mark per object drops repeats: events of objects 4, 7, 4 give the list 4, 7.
            IndexMarks<1> seen(splitParam->geometry->size());
            for (const PlaneEvent& event : *events) {
                if (event.geometryIndex >= splitParam->geometry->size())
                    throw std::out_of_range("LeafNode: plane event of geometry index " +
                                            std::to_string(event.geometryIndex) + " past the geometry list");
                if (seen.set(event.geometryIndex, 1) == 0) converted.push_back(event.geometryIndex);
            }
            for (const std::uint64_t index : converted) seen.set(index, 0);
            indices = &converted;
        }
        LeafObjects sorted(*splitParam->geometry, *indices);
        // Checked before the subset is cleared, so a throw keeps the input for another attempt.
        throwIfCancelled();
        sortedObjects = std::move(sorted);
        // The lists hold the objects now; the events or indices would only double the leaf's memory.
        splitParam->geometrySubset = GeometryIndexList();
    });
    return sortedObjects;
}

void LeafNode::prepare() {
    geometryOnce.call([this] {
        // Takes objectsOnce while inside geometryOnce, so objects() must never call prepare().
        LeafIndex built(*splitParam->geometry, objects());
        throwIfCancelled();
        objectIndex = std::move(built);
    });
}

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
    // Triangles sharing an edge can both report a hit on it.
    sortUniqueHits(hits);
    intersections.insert(hits.begin(), hits.end());
    logDebug("LeafNode: getIntersections finished for nodeId ", nodeId);
}

// Null means the index is not built and mayPrepare forbids building it. Otherwise the pointer is
// to a member and lives no longer than this leaf.
const LeafIndex* LeafNode::index(bool mayPrepare) {
    if (!geometryOnce.done()) {
        if (!mayPrepare) return nullptr;
        prepare();
    }
    return &objectIndex;
}

// A stage that is not done counts as 0, and its members are not read, since another thread may be
// filling them.
std::size_t LeafNode::indexBytes() const {
    const std::size_t lists = objectsOnce.done() ? (sortedObjects.triangles.capacity() + sortedObjects.points.capacity()) *
                                                           sizeof(std::uint32_t) +
                                                       sortedObjects.invalid.capacity() * sizeof(std::uint64_t)
                                                 : 0;
    return lists + (geometryOnce.done() ? objectIndex.memoryBytes() : 0);
}

std::string LeafNode::toString() const {
    std::ostringstream text;
    text << "LeafNode ID: " << nodeId << ", Depth: " << nodeDepth(nodeId) << "\n";
    return text.str();
}

}  // namespace kdtree
