#pragma once

#include <kdtree/Box.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace kdtree {

// A vertex held by value, or a reference to a caller's point that outlives the tree.
using VertexEntry = std::variant<Point, const Point*>;
using VertexList = std::vector<VertexEntry>;

// The point an entry holds or refers to.
inline const Point& resolveVertex(const VertexEntry& entry) {
    if (const Point* const* reference = std::get_if<const Point*>(&entry)) return **reference;
    return std::get<Point>(entry);
}

// A face's vertex indices, read as a list of unsigned 64-bit values. Those of every triangle and
// point (three or fewer, each below 2^32) are held inline: a list on the heap for each object
// cost a mesh more than its vertices and its tree's leaves together (an allocation of 32 bytes
// and a header of 24 per triangle). Other faces keep theirs on the heap.
class VertexIndexList {
public:
    VertexIndexList() = default;
    VertexIndexList(std::span<const std::uint64_t> indices);
    VertexIndexList(const std::vector<std::uint64_t>& indices)
        : VertexIndexList(std::span<const std::uint64_t>(indices)) {}
    VertexIndexList(std::initializer_list<std::uint64_t> indices)
        : VertexIndexList(std::span<const std::uint64_t>(indices.begin(), indices.size())) {}
    VertexIndexList(const VertexIndexList& other) : held(other.held), count(other.count) {
        if (other.spilled) {
            spilled = std::make_unique<std::uint64_t[]>(count);
            std::copy_n(other.spilled.get(), count, spilled.get());
        }
    }
    VertexIndexList(VertexIndexList&&) noexcept = default;
    VertexIndexList& operator=(const VertexIndexList& other) {
        if (this != &other) *this = VertexIndexList(other);
        return *this;
    }
    VertexIndexList& operator=(VertexIndexList&&) noexcept = default;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::uint64_t operator[](std::size_t position) const { return spilled ? spilled[position] : held[position]; }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::uint64_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::uint64_t;
        const_iterator() = default;
        const_iterator(const VertexIndexList* owner, std::size_t at) : list(owner), position(at) {}
        std::uint64_t operator*() const { return (*list)[position]; }
        const_iterator& operator++() {
            ++position;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++position;
            return before;
        }
        bool operator==(const const_iterator& other) const { return position == other.position; }

    private:
        const VertexIndexList* list = nullptr;
        std::size_t position = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count}; }
    std::vector<std::uint64_t> toVector() const { return {begin(), end()}; }
    friend bool operator==(const VertexIndexList& a, const VertexIndexList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<std::uint32_t, 3> held{};
    std::uint32_t count = 0;
    std::unique_ptr<std::uint64_t[]> spilled;  // set where the indices are not held
};

// A face of the mesh: three indices make a triangle, one a point.
class GeometryObject {
public:
    GeometryObject(std::uint64_t geometryIndex, VertexIndexList vertex_indices,
                   std::shared_ptr<const VertexList> vertices);

    std::uint64_t geometryIndex;
    VertexIndexList vertex_indices;

    // The corners, resolved through the shared vertex list, in index order.
    std::vector<Point> vertices() const;
    // One corner, without building the list: the ray tests run once per object and query.
    Point corner(std::size_t position) const { return resolveVertex((*vertexList)[vertex_indices[position]]); }
    // The corners, in `small` when they fit (every triangle and point), else in `large`: the
    // builds read every object of a node and should not allocate for each.
    std::span<const Point> corners(std::array<Point, 3>& small, std::vector<Point>& large) const;
    // The vertex list the object's indices refer to, shared by every object of a mesh.
    const VertexList& vertexEntries() const { return *vertexList; }

private:
    std::shared_ptr<const VertexList> vertexList;
};

Box computeBoundingBox(const VertexList& vertexList);

// Whether every edge of the triangles (a pair of vertex indices, either way round) is an edge of an
// even number of them: the triangles make a closed surface, perhaps crossing itself, perhaps
// doubled. A triangle that names a vertex twice has no area and is left out, as are objects that
// are not triangles.
bool everyEdgeSharedEvenly(const std::vector<GeometryObject>& geometry);

// A hit of a ray with one object: the point, and its ray parameter (point = origin + t * ray,
// for the ray as given to the test).
struct RayHit {
    Point point;
    double t;
};
// A hit of a triangle, with the point's barycentric coordinates: the weights of the second and
// third corner (the first's is 1 - u - w).
struct TriangleHit : RayHit {
    double u;
    double w;
};

// Half-line test, two-sided, edges and corners inclusive. Its tolerances are relative: the ray is
// parallel when |det| < 1e-14 |e1| |e2| |ray|, and a hit must lie beyond the origin by more than
// 1e-14 of the longer of e1 and e2 (max norms throughout).
std::optional<Point> rayIntersectsTriangle(const Point& origin, const Point& ray, const std::vector<Point>& corners);
std::optional<Point> rayIntersectsTriangle(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                           const Point& p2);
// The same test, with the hit's ray parameter and barycentric coordinates.
std::optional<TriangleHit> rayHitsTriangle(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                           const Point& p2);
// The same test's answer, and whether exact arithmetic would give it too: where the ray crosses
// the triangle's plane well inside its edges and corners (by a margin that bounds the test's own
// rounding, relative to the lengths that enter it), not nearly along the plane, and clearly beyond
// the origin; or misses it by such a margin. Elsewhere (a ray through or near an edge or corner,
// nearly in the plane, from an origin on the triangle, a triangle of no area) it is not clear.
struct ClearCrossing {
    std::optional<TriangleHit> hit;
    bool clear;
};
ClearCrossing rayCrossesTriangleClearly(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                        const Point& p2);
// The same test on two triangles at once, each hit exactly the single test's.
using TriangleCorners = std::array<const Point*, 3>;
std::array<std::optional<RayHit>, 2> rayHitsTriangles(const Point& origin, const Point& ray,
                                                      const std::array<TriangleCorners, 2>& triangles);
// Whole-line test: the foot of the perpendicular when the point lies within 0.1 of the line.
std::optional<Point> rayIntersectsPoint(const Point& origin, const Point& ray, const Point& point);
// The same test with the foot's ray parameter, negative behind the origin.
std::optional<RayHit> rayHitsPoint(const Point& origin, const Point& ray, const Point& point);
// The unit normal of a triangle by its winding (e1 x e2, from its first corner), for triangles of
// any size; NaN for one of no area.
Point triangleNormal(const Point& p0, const Point& p1, const Point& p2);
std::optional<Point> rayIntersectsObject(const GeometryObject& object, const Point& origin, const Point& ray);

}  // namespace kdtree
