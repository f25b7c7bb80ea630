#pragma once

#include <kdtree/BoxHierarchy.h>
#include <kdtree/CompactBox.h>
#include <kdtree/GeometryObject.h>
#include <kdtree/Ray.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kdtree {

// A hit found by a search: the object test's point and ray parameter, and the object's position
// in the tree's geometry list.
struct ObjectHit {
    Point point;
    double t;
    std::uint32_t object;
};

// An object near a query point: its closest point to the query (the object test's), the squared
// distance to it, and the object's position in the tree's geometry list.
struct ClosestHit {
    Point point;
    double squaredDistance;
    std::uint32_t object;
};

// Objects of one shape under a box hierarchy, so that a ray tests only those whose boxes it
// meets. The pruning is conservative (boxes are met closed and widened, Ray): the hits are
// those of testing every object, bit for bit.
class ObjectIndex {
public:
    enum class Shape { Triangles, Points };
    // Fewer objects than this are tested in a plain loop: the hierarchy would cost more.
    static constexpr std::size_t hierarchyCutoff = 8;
    // A step's picked triangles pass the single-precision pre-test from this many on.
    static constexpr std::size_t preTestFrom = 8;
    // A walk picks among the objects of a hierarchy's leaf, or of a leaf without one, by bits.
    static_assert(BoxHierarchy::largestLeaf <= 32 && hierarchyCutoff <= 33);

    ObjectIndex() = default;
    ObjectIndex(const std::vector<GeometryObject>& geometry, std::span<const std::uint32_t> objects, Shape shape);

    bool empty() const { return objectCount == 0; }
    // The bounds of the objects' corners (for triangles, of their boxes); empty (lower above
    // upper) without objects. Computed from the corners when asked: it is asked once a leaf.
    Box cornerBounds() const;

    // The search of one ray, a step at a time, so that a caller can take several searches in
    // turn (BoxHierarchy::Walk): every object whose box the ray meets within `range` is tested,
    // triangles on the half-line beyond the origin, points within 0.1 of the whole line (for
    // points, pass wholeLine). The hits are the object tests' own, computed from the same
    // vertices. Without a hierarchy every object is tested.
    class Walk {
    public:
        Walk() = default;
        Walk(const ObjectIndex& objects, const Ray& ray, const RayRange& range) { restart(objects, ray, range); }
        // Starts over on `index`, as a new walk would, in place.
        void restart(const ObjectIndex& objects, const Ray& ray, const RayRange& range);
        // Adds the hits of the next step's objects; false once nothing is left.
        bool step(const Ray& ray, std::vector<ObjectHit>& hits);
        // Leaves out, from now on, the objects whose boxes the ray meets only beyond tMax (a
        // search for the nearest hit, or for one within a distance, narrows as it goes).
        // Inline: every step of every walk asks it, and for most walks it does nothing.
        void narrow(double tMax) {
            if (!(tMax < clip.tMax)) return;
            clip.tMax = tMax;
            boxes.narrow(tMax);
        }

    private:
        friend class ObjectIndex;
        // Leaves of the hierarchy met by the walk pass two steps before their objects are
        // tested: the first step starts the load of their corners (and of the objects' own boxes,
        // where the index keeps them), the next reads them, picks the objects whose boxes the ray
        // meets and starts the load of their vertices. In between, other rays' steps run.
        struct Leaves {
            // A step of the hierarchy meets up to four leaves.
            std::array<std::uint32_t, 4> first{};
            std::array<std::uint32_t, 4> count{};
            std::array<std::uint32_t, 4> picked{};  // bit i: the leaf's object first + i is tested
            std::size_t size = 0;
        };

        const ObjectIndex* index = nullptr;
        bool boxesLeft = false;
        LocalRay local;
        RayRange clip;
        Leaves cornersLoading;
        Leaves verticesLoading;
        // Last: what a step reads of it comes first, and its stack, mostly untouched, after.
        BoxHierarchy::Walk boxes;
    };
    std::size_t memoryBytes() const;

    // A point's search for its nearest objects: hands keeper.keep(ClosestHit) every object whose
    // box lies within the keeper's reach (keeper.reachSquared(), asked as the search goes), nearer
    // boxes first. `slack` bounds how much nearer than its box the computed distance of an object
    // can be. Triangles by closestPointOnTriangle; a point object is its own closest point.
    template <typename Keeper>
    void searchNearest(const Point& point, double slack, Keeper& keeper) const {
        const auto visit = [&](std::uint32_t first, std::uint32_t count) {
            for (std::uint32_t position = first; position < first + count; ++position)
                keeper.keep(closestHit(position, point));
        };
        if (hierarchy.empty()) {
            visit(0, static_cast<std::uint32_t>(objectCount));
            return;
        }
        hierarchy.searchNearest(point, slack, [&] { return keeper.reachSquared(); }, visit);
    }

    // The objects one by one, in the index's order: their count, their positions in the geometry
    // list, and a triangle's corners.
    std::size_t size() const { return objectCount; }
    std::uint32_t objectAt(std::uint32_t position) const { return objectIds[position]; }
    std::array<Point, 3> triangleCorners(std::uint32_t position) const {
        return {corner(3 * position), corner(3 * position + 1), corner(3 * position + 2)};
    }

private:
    ClosestHit closestHit(std::uint32_t position, const Point& point) const;
    void test(std::uint32_t position, const Ray& ray, std::vector<ObjectHit>& hits) const;
    // Tests the objects a walk picked in its leaves.
    void testPicked(const Walk::Leaves& leaves, const Ray& ray, std::vector<ObjectHit>& hits) const;

    // Where objects share their vertices (a surface: about half a vertex per triangle), the index
    // keeps its own copy of them, in the order the hierarchy visits them, so that a query reads a
    // few nearby cache lines; corners are positions in that copy. Where they do not (a soup of
    // separate triangles) a copy would cost three vertices per triangle: corners are then the
    // mesh's own vertex indices, read from `meshVertices`.
    const Point& corner(std::uint32_t position) const {
        return meshVertices == nullptr ? vertices[corners[position]]
                                       : resolveVertex((*meshVertices)[corners[position]]);
    }
    // Where corner(position) will read, for a prefetch: computed without reading anything there.
    const void* cornerAddress(std::uint32_t position) const {
        return meshVertices == nullptr ? static_cast<const void*>(&vertices[corners[position]])
                                       : static_cast<const void*>(&(*meshVertices)[corners[position]]);
    }

    std::vector<Point> vertices;
    const VertexList* meshVertices = nullptr;
    std::vector<std::uint32_t> corners;  // three per triangle, one per point
    std::vector<std::uint32_t> objectIds;  // each position's object, its place in the geometry list
    // Where corners are read from the mesh, each object's own box, in the hierarchy's order: a
    // ray tests, and loads the vertices of, only the objects whose boxes it meets. Where the
    // index holds its own vertices, a test reads nearby lines anyway: 12 bytes a box saved.
    std::vector<GridBox> objectBoxes;
    BoxGrid grid;
    std::size_t objectCount = 0;
    Shape shape = Shape::Triangles;
    BoxHierarchy hierarchy;
};

// A leaf's objects sorted out by shape: triangles and point objects by their place in the
// geometry list, and the places of any other object (whose test fails, whatever the ray).
struct LeafObjects {
    LeafObjects() = default;
    LeafObjects(const std::vector<GeometryObject>& geometry, std::span<const std::uint64_t> objects);

    std::vector<std::uint32_t> triangles;
    std::vector<std::uint32_t> points;
    std::vector<std::uint64_t> invalid;
};

// What a leaf tests, sorted out once, on its first query.
class LeafIndex {
public:
    LeafIndex() = default;
    LeafIndex(const std::vector<GeometryObject>& geometry, const LeafObjects& objects);

    // The leaf's triangles, all at once or as a walk. An object that is neither triangle nor
    // point fails here, as its own test does, whatever the ray.
    void collectTriangleHits(const std::vector<GeometryObject>& geometry, const Ray& ray,
                             std::vector<ObjectHit>& hits) const;
    ObjectIndex::Walk triangleWalk(const std::vector<GeometryObject>& geometry, const Ray& ray) const {
        ObjectIndex::Walk walk;
        startTriangleWalk(geometry, ray, walk);
        return walk;
    }
    // The same walk, started in place in `walk`.
    void startTriangleWalk(const std::vector<GeometryObject>& geometry, const Ray& ray, ObjectIndex::Walk& walk) const;
    // Holds every triangle of the leaf, whole: a ray that misses it (met as clipToBox meets
    // boxes, along the half-line) hits none of them, and their walk would find nothing. Empty
    // without triangles; the whole space where an object would fail its test, so that its walk
    // always runs, and reports it.
    Box triangleBounds() const;
    // The leaf's point objects (a tree answers its points from an index of its own).
    void collectPointHits(const std::vector<GeometryObject>& geometry, const Ray& ray,
                          std::vector<ObjectHit>& hits) const;
    std::size_t memoryBytes() const;

    // The leaf's triangles, for searches other than a ray's.
    const ObjectIndex& triangleIndex() const { return triangles; }
    // Throws, as the object tests do, where the leaf holds an object that is neither triangle nor point.
    void refuseInvalid(const std::vector<GeometryObject>& geometry) const;

private:
    ObjectIndex triangles;
    std::vector<std::uint32_t> points;
    std::vector<std::uint64_t> invalid;
};

// Geometry index as the indices store it; meshes are limited to 2^32 objects, as plane events are.
std::uint32_t narrowObjectIndex(std::uint64_t index);

}  // namespace kdtree
