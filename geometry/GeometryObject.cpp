#include <kdtree/GeometryObject.h>

#include <utility>

namespace kdtree {

GeometryObject::GeometryObject(std::uint64_t index, std::vector<std::uint64_t> indices,
                               std::shared_ptr<const VertexList> vertices)
    : geometryIndex(index), vertex_indices(std::move(indices)), vertexList(std::move(vertices)) {}

std::vector<Point> GeometryObject::vertices() const {
    std::vector<Point> corners;
    corners.reserve(vertex_indices.size());
    for (const std::uint64_t index : vertex_indices) corners.push_back(resolveVertex((*vertexList)[index]));
    return corners;
}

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

}  // namespace kdtree
