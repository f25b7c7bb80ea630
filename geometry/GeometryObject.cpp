/*
 * Keeps each face as a list of indices into a vertex list that faces can share, and derives corner
 * points, bounding boxes and edge pairing from them. The index list stays inside its object while
 * it is short and its values fit 32 bits, and moves to the heap otherwise. Corner points are
 * looked up through the indices at each call.
 */
#include <kdtree/GeometryObject.h>

#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kdtree {

VertexIndexList::VertexIndexList(std::span<const std::uint64_t> indices) {
    if (indices.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a face of over 2^32 vertex indices");
    count = static_cast<std::uint32_t>(indices.size());
    // Length alone does not decide: narrowed to 32 bits, an index of 2^32 would become 0, so one
    // such index sends even a short list to the heap.
    const bool fits = indices.size() <= held.size() &&
                      std::all_of(indices.begin(), indices.end(), [](std::uint64_t index) {
                          return index <= std::numeric_limits<std::uint32_t>::max();
                      });
    if (fits) {
        std::copy(indices.begin(), indices.end(), held.begin());
        return;
    }
    spilled = std::make_unique<std::uint64_t[]>(indices.size());
    std::copy(indices.begin(), indices.end(), spilled.get());
}

GeometryObject::GeometryObject(std::uint64_t index, VertexIndexList indices,
                               std::shared_ptr<const VertexList> vertices)
    : geometryIndex(index), vertex_indices(std::move(indices)), vertexList(std::move(vertices)) {}

std::vector<Point> GeometryObject::vertices() const {
    std::vector<Point> corners;
    corners.reserve(vertex_indices.size());
    for (const std::uint64_t index : vertex_indices) corners.push_back(resolveVertex((*vertexList)[index]));
    return corners;
}

// The span views `small` or `large`, whichever was filled, so both must outlive it unchanged. Up
// to three corners leave `large` untouched.
std::span<const Point> GeometryObject::corners(std::array<Point, 3>& small, std::vector<Point>& large) const {
    const std::size_t count = vertex_indices.size();
    if (count > small.size()) {
        large = vertices();
        return large;
    }
    for (std::size_t i = 0; i < count; ++i) small[i] = corner(i);
    return {small.data(), count};
}

Box computeBoundingBox(const VertexList& vertexList) {
    if (vertexList.empty()) return Box{};
    // Growing from a real vertex keeps the origin out of the box unless the vertices reach it.
    const Point first = resolveVertex(vertexList.front());
    Box box{first, first};
    for (const VertexEntry& entry : vertexList) {
        const Point point = resolveVertex(entry);
        for (const Direction axis : allDirections) {
            if (box.minPoint[axis] > point[axis]) box.minPoint[axis] = point[axis];
            if (box.maxPoint[axis] < point[axis]) box.maxPoint[axis] = point[axis];
        }
    }
    return box;
}

// Direction along an edge does not matter, only parity. A tetrahedron's four triangles give 12
// entries in six runs of two: true. Without one triangle, three runs of one remain: false. No
// edges gives true.
bool everyEdgeSharedEvenly(const std::vector<GeometryObject>& geometry) {
    // Every edge as its pair of indices, the lesser first; sorted, each run must be of even length.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    edges.reserve(3 * geometry.size());
    for (const GeometryObject& object : geometry) {
        if (object.vertex_indices.size() != 3) continue;
        const std::array<std::uint64_t, 3> v{object.vertex_indices[0], object.vertex_indices[1], object.vertex_indices[2]};
        // Indices 5, 5, 7 would add (5, 5) once and (5, 7) twice, and the lone (5, 5) would turn
        // the answer false.
        if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0]) continue;
        for (std::size_t k = 0; k < 3; ++k) edges.push_back(std::minmax(v[k], v[(k + 1) % 3]));
    }
    tbb::parallel_sort(edges.begin(), edges.end());
    for (std::size_t run = 0; run < edges.size();) {
        std::size_t end = run + 1;
        while (end < edges.size() && edges[end] == edges[run]) ++end;
        if ((end - run) % 2 != 0) return false;
        run = end;
    }
    return true;
}

}  // namespace kdtree
