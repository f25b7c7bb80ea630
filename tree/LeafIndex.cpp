#include <kdtree/LeafIndex.h>

#include <limits>
#include <stdexcept>

namespace kdtree {

namespace {

// The half-width of a point object's box: the 0.1 of its test, plus room for the rounding of
// the test's squared distance (the widening by Ray::slack covers the rest).
constexpr double pointReach = 0.1 * (1 + 0x1p-30);

Box objectBox(const GeometryObject& object, ObjectIndex::Shape shape) {
    if (shape == ObjectIndex::Shape::Points) {
        const Point point = object.corner(0);
        Box box{point, point};
        for (const Direction axis : allDirections) {
            box.minPoint[axis] -= pointReach;
            box.maxPoint[axis] += pointReach;
        }
        return box;
    }
    const std::array<Point, 3> corners{object.corner(0), object.corner(1), object.corner(2)};
    return boundingBoxOf(corners);
}

}  // namespace

std::uint32_t narrowObjectIndex(std::uint64_t index) {
    if (index > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("Leaf indices address at most 2^32 geometry objects");
    return static_cast<std::uint32_t>(index);
}

ObjectIndex::ObjectIndex(const std::vector<GeometryObject>& geometry, std::vector<std::uint32_t> indices,
                         Shape objectShape)
    : objects(std::move(indices)), shape(objectShape) {
    if (objects.size() < hierarchyCutoff) return;
    std::vector<Box> boxes;
    boxes.reserve(objects.size());
    for (const std::uint32_t index : objects) boxes.push_back(objectBox(geometry[index], shape));
    std::vector<std::uint32_t> order;
    hierarchy = BoxHierarchy(boxes, order);
    std::vector<std::uint32_t> ordered(objects.size());
    for (std::size_t i = 0; i < order.size(); ++i) ordered[i] = objects[order[i]];
    objects = std::move(ordered);
}

void ObjectIndex::collectHits(const std::vector<GeometryObject>& geometry, const Ray& ray,
                              std::vector<Point>& hits) const {
    const auto test = [&](std::uint32_t position) {
        const GeometryObject& object = geometry[objects[position]];
        const std::optional<Point> hit =
            shape == Shape::Points
                ? rayIntersectsPoint(ray.origin, ray.direction, object.corner(0))
                : rayIntersectsTriangle(ray.origin, ray.direction, object.corner(0), object.corner(1), object.corner(2));
        if (hit) hits.push_back(*hit);
    };
    if (hierarchy.empty()) {
        for (std::uint32_t position = 0; position < objects.size(); ++position) test(position);
        return;
    }
    // Points are hit from either side of the origin; triangles only beyond it.
    hierarchy.forEachMet(ray, shape == Shape::Points ? wholeLine : halfLine, test);
}

std::size_t ObjectIndex::memoryBytes() const {
    return objects.capacity() * sizeof(std::uint32_t) + hierarchy.memoryBytes();
}

LeafIndex::LeafIndex(const std::vector<GeometryObject>& geometry, std::span<const std::uint64_t> objects) {
    std::vector<std::uint32_t> triangleList;
    triangleList.reserve(objects.size());
    for (const std::uint64_t index : objects) {
        switch (geometry[index].vertex_indices.size()) {
            case 3: triangleList.push_back(narrowObjectIndex(index)); break;
            case 1: points.push_back(narrowObjectIndex(index)); break;
            default: invalid.push_back(index);
        }
    }
    triangles = ObjectIndex(geometry, std::move(triangleList), ObjectIndex::Shape::Triangles);
}

void LeafIndex::collectTriangleHits(const std::vector<GeometryObject>& geometry, const Ray& ray,
                                    std::vector<Point>& hits) const {
    // Throws, with the error line of the object test.
    for (const std::uint64_t index : invalid) rayIntersectsObject(geometry[index], ray.origin, ray.direction);
    triangles.collectHits(geometry, ray, hits);
}

void LeafIndex::collectPointHits(const std::vector<GeometryObject>& geometry, const Ray& ray,
                                 std::vector<Point>& hits) const {
    for (const std::uint32_t index : points)
        if (auto hit = rayIntersectsPoint(ray.origin, ray.direction, geometry[index].corner(0))) hits.push_back(*hit);
}

std::size_t LeafIndex::memoryBytes() const {
    return triangles.memoryBytes() + points.capacity() * sizeof(std::uint32_t) +
           invalid.capacity() * sizeof(std::uint64_t);
}

}  // namespace kdtree
