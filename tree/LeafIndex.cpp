/*
 * Indexes the triangles and points of a leaf so that a ray is tested exactly against few of them.
 * ObjectIndex puts its objects in the order of a box hierarchy, and corners, object ids and object
 * boxes all follow that one order, called position. Its Walk is a pipeline: each step tests the
 * objects loaded two steps ago, fetches vertices for the next ones and takes new leaves from the
 * hierarchy, so restart must come first and step be repeated until it returns false. LeafObjects
 * sorts objects by vertex count, and LeafIndex builds on it, keeping objects with neither one nor
 * three vertices aside to raise their error.
 */
#include <kdtree/LeafIndex.h>
#include <kdtree/Distances.h>
#include <kdtree/Prefetch.h>
#include <kdtree/WideKernels.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <stdexcept>

namespace kdtree {

namespace {

// The half-width of a point object's box: the 0.1 of its test, plus room for the rounding of
// the test's squared distance (the widening by Ray::slack covers the rest).
constexpr double pointReach = 0.1 * (1 + 0x1p-30);

// A point at x = 1 gets a box from just under 0.9 to just over 1.1, since a ray passing nearby may
// hit it. A triangle's box is exactly that of its corners.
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

// The largest index let through is 2^32 - 1; anything above throws instead of wrapping round to
// another object's index.
std::uint32_t narrowObjectIndex(std::uint64_t index) {
    if (index > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("Leaf indices address at most 2^32 geometry objects");
    return static_cast<std::uint32_t>(index);
}

// The corners are read from one vertex list, taken from the first object, so all the objects must
// share the same mesh. The order of the steps matters: building the hierarchy settles the order
// that corners, objectIds and objectBoxes are then filled in.
ObjectIndex::ObjectIndex(const std::vector<GeometryObject>& geometry, std::span<const std::uint32_t> objects,
                         Shape objectShape)
    : objectCount(objects.size()), shape(objectShape) {
    // An empty index keeps all its arrays and its hierarchy empty; the code below reads
    // objects.front() and needs at least one object.
    if (objects.empty()) return;
    std::vector<std::uint32_t> order(objects.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::vector<Box> boxes;
    boxes.reserve(objects.size());
    for (const std::uint32_t index : objects) boxes.push_back(objectBox(geometry[index], shape));
    // With fewer objects than the cutoff the hierarchy stays empty and the order stays that of the
    // input.
    if (objects.size() >= hierarchyCutoff) hierarchy = BoxHierarchy(boxes, order);
    // Vertices are numbered in order of first use, so objects near each other in the hierarchy
    // find their corners near each other too.
    const std::size_t perObject = shape == Shape::Points ? 1 : 3;
    corners.reserve(objects.size() * perObject);
    std::unordered_map<std::uint64_t, std::uint32_t> local;
    local.reserve(objects.size() * perObject);
    std::vector<std::uint64_t> used;
    for (const std::uint32_t position : order) {
        const GeometryObject& object = geometry[objects[position]];
        for (std::size_t corner = 0; corner < perObject; ++corner) {
            // The number offered is the count of vertices seen so far, and it is taken only if the
            // vertex is new. Triangles (7, 9, 4) and (9, 4, 8) give corners 0, 1, 2, 1, 2, 3 and
            // used = 7, 9, 4, 8.
            const auto [entry, added] =
                local.try_emplace(object.vertex_indices[corner], static_cast<std::uint32_t>(used.size()));
            if (added) used.push_back(object.vertex_indices[corner]);
            corners.push_back(entry->second);
        }
    }
    objectIds.reserve(objects.size());
    for (const std::uint32_t position : order) objectIds.push_back(objects[position]);
    const VertexList& mesh = geometry[objects.front()].vertexEntries();
    // A copy pays where vertices are shared; it is left out where it would hold over 1.5 vertices
    // per object (and where the mesh's indices would not fit the corners).
    if (2 * used.size() > 3 * objects.size() && mesh.size() <= std::numeric_limits<std::uint32_t>::max()) {
        // Ten triangles with 16 vertices come here (32 > 30), with 15 they get a copy. Points have
        // at most one vertex each, so they never do. Only the address is kept, so the mesh's
        // vertex list must stay in place as long as this index is used.
        meshVertices = &mesh;
        // From here on the corners number vertices of the mesh, no longer entries of used.
        for (std::uint32_t& corner : corners) corner = static_cast<std::uint32_t>(used[corner]);
        grid = BoxGrid(boundingBoxOf(std::span<const Box>(boxes)));
        // Without object boxes the walk treats every object of a leaf it reaches as picked.
        if (grid.empty()) return;
        objectBoxes.reserve(objects.size());
        for (const std::uint32_t position : order) objectBoxes.push_back(grid.enclose(boxes[position]));
        return;
    }
    vertices.reserve(used.size());
    for (const std::uint64_t vertex : used) vertices.push_back(resolveVertex(mesh[vertex]));
}

// Takes a position in the index's own order; objectIds turns it back into the caller's object
// index for the hit.
void ObjectIndex::test(std::uint32_t position, const Ray& ray, std::vector<ObjectHit>& hits) const {
    const std::optional<RayHit> hit =
        shape == Shape::Points ? rayHitsPoint(ray.origin, ray.direction, corner(position))
                               : rayHitsTriangle(ray.origin, ray.direction, corner(3 * position),
                                                 corner(3 * position + 1), corner(3 * position + 2));
    if (hit) hits.push_back({hit->point, hit->t, objectIds[position]});
}

// The distance returned is squared, so it should be compared only with other squared distances.
ClosestHit ObjectIndex::closestHit(std::uint32_t position, const Point& point) const {
    const Point closest = shape == Shape::Points ? corner(position)
                                                 : closestPointOnTriangle(point, corner(3 * position),
                                                                          corner(3 * position + 1),
                                                                          corner(3 * position + 2));
    return {closest, squaredDistance(point, closest), objectIds[position]};
}

// Bit i of a leaf's mask stands for position first + i. With first = 40 and mask 0b1010 the
// positions 41 and 43 are visited; picked &= picked - 1 clears the lowest bit each time.
void ObjectIndex::testPicked(const Walk::Leaves& leaves, const Ray& ray, std::vector<ObjectHit>& hits) const {
    const auto forEachPicked = [&](const auto& visit) {
        for (std::size_t leaf = 0; leaf < leaves.size; ++leaf)
            for (std::uint32_t picked = leaves.picked[leaf]; picked != 0; picked &= picked - 1)
                visit(leaves.first[leaf] + static_cast<std::uint32_t>(std::countr_zero(picked)));
    };
    if (shape == Shape::Points) {
        forEachPicked([&](std::uint32_t position) { test(position, ray, hits); });
        return;
    }
    // Most picked triangles are misses. Where a step picked enough of them to fill a vector or so,
    // the single-precision pre-test throws out, a vector at a time, those the exact test surely
    // misses (conservatively: it never throws out a hit, see geometry/WideKernels.cpp); the
    // survivors get the exact test, two at a time in the two double-precision lanes, and its hits
    // are the answer. A few triangles go straight to the exact test: filling the pre-test's rows
    // and its bounds on rounding would cost more than the tests they save.
    static_assert(4 * BoxHierarchy::largestLeaf <= PreTestTriangles::capacity &&
                  hierarchyCutoff <= PreTestTriangles::capacity);
    // Filled without a bounds check: the assertion above keeps the leaves of one step, or all
    // objects of an index without hierarchy, within the capacity.
    std::array<std::uint32_t, PreTestTriangles::capacity> positions;
    std::size_t count = 0;
    forEachPicked([&](std::uint32_t position) { positions[count++] = position; });
    // One bit per position, so 5 positions give 0b11111. A count of 64 is handled apart because
    // shifting a 64-bit value by 64 is undefined. Without the pre-test all of them survive.
    std::uint64_t survivors = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    if (count >= preTestFrom) {
        PreTestTriangles batch;
        for (std::size_t i = 0; i < count; ++i)
            batch.add(ray.origin, corner(3 * positions[i]), corner(3 * positions[i] + 1), corner(3 * positions[i] + 2));
        survivors = preTestTriangles(ray.direction, batch);
    }
    const auto cornersOf = [&](std::uint32_t position) {
        return TriangleCorners{&corner(3 * position), &corner(3 * position + 1), &corner(3 * position + 2)};
    };
    // Holds the first of a pair until the second turns up. Of three survivors, the first two are
    // tested together and the third alone after the loop.
    std::optional<std::uint32_t> waiting;
    for (; survivors != 0; survivors &= survivors - 1) {
        const std::uint32_t position = positions[static_cast<std::size_t>(std::countr_zero(survivors))];
        if (!waiting) {
            waiting = position;
            continue;
        }
        const std::array<std::optional<RayHit>, 2> pair =
            rayHitsTriangles(ray.origin, ray.direction, {cornersOf(*waiting), cornersOf(position)});
        const std::array<std::uint32_t, 2> tested{*waiting, position};
        for (std::size_t lane = 0; lane < 2; ++lane)
            if (pair[lane]) hits.push_back({pair[lane]->point, pair[lane]->t, objectIds[tested[lane]]});
        waiting.reset();
    }
    if (waiting) test(*waiting, ray, hits);
}

// Resets every stage, so one walk can serve many rays and indices. The range only prunes by boxes;
// the exact tests don't look at it, so a hit outside it can still be reported.
void ObjectIndex::Walk::restart(const ObjectIndex& objects, const Ray& ray, const RayRange& range) {
    index = &objects;
    boxes.restart(objects.hierarchy, ray, range);
    boxesLeft = !objects.hierarchy.empty();
    clip = range;
    // Leaves left over from an earlier ray would otherwise be tested against this one.
    cornersLoading.size = 0;
    verticesLoading.size = 0;
    if (!objects.objectBoxes.empty()) local = LocalRay(ray, objects.grid.base());
    // Without a hierarchy every object is a candidate, after the same two steps of loading.
    if (objects.hierarchy.empty() && !objects.empty()) {
        __builtin_prefetch(objects.corners.data());
        prefetchLines(objects.objectBoxes.data(), objects.objectBoxes.size() * sizeof(GridBox));
        cornersLoading.first[0] = 0;
        // The whole index acts as one leaf. Its count, like any leaf's, must not exceed 32, as
        // step marks its objects in a 32-bit mask.
        cornersLoading.count[0] = static_cast<std::uint32_t>(objects.objectCount);
        cornersLoading.size = 1;
    }
}

// The stages run from last to first, so each batch waits one call between being requested and
// being read. Hits are added even by the call that returns false: an index without hierarchy gets
// its leaf's vertices requested in the first step (true) and is tested in the second (false).
bool ObjectIndex::Walk::step(const Ray& ray, std::vector<ObjectHit>& hits) {
    if (index == nullptr) return false;
    const std::size_t perObject = index->shape == Shape::Points ? 1 : 3;
    index->testPicked(verticesLoading, ray, hits);
    verticesLoading = cornersLoading;
    const bool withBoxes = !index->objectBoxes.empty();
    for (std::size_t leaf = 0; leaf < verticesLoading.size; ++leaf) {
        std::uint32_t picked = 0;
        for (std::uint32_t i = 0; i < verticesLoading.count[leaf]; ++i) {
            const std::uint32_t position = verticesLoading.first[leaf] + i;
            // An object whose box the ray misses within the range leaves its bit at 0, which saves
            // both fetching its vertices and the exact test.
            if (withBoxes && !meets(local, index->grid, index->objectBoxes[position], clip)) continue;
            picked |= std::uint32_t{1} << i;
            for (std::size_t corner = perObject * position; corner < perObject * (position + 1); ++corner)
                __builtin_prefetch(index->cornerAddress(static_cast<std::uint32_t>(corner)));
        }
        verticesLoading.picked[leaf] = picked;
    }
    // Emptied only after its leaves have moved on to verticesLoading; the callback below appends
    // from slot 0.
    cornersLoading.size = 0;
    if (boxesLeft) {
        boxesLeft = boxes.step([&](std::uint32_t first, std::uint32_t count) {
            __builtin_prefetch(&index->corners[perObject * first]);
            if (withBoxes) prefetchLines(&index->objectBoxes[first], count * sizeof(GridBox));
            cornersLoading.first[cornersLoading.size] = first;
            cornersLoading.count[cornersLoading.size] = count;
            ++cornersLoading.size;
        });
    }
    return boxesLeft || cornersLoading.size > 0 || verticesLoading.size > 0;
}

// Goes through the corners rather than the vertices, because vertices is empty when the mesh is
// used directly. Shared vertices are grown in repeatedly without effect, and an empty index gives
// emptyBox.
Box ObjectIndex::cornerBounds() const {
    Box bounds = emptyBox;
    for (std::uint32_t position = 0; position < corners.size(); ++position) {
        const Point& point = corner(position);
        grow(bounds, Box{point, point});
    }
    return bounds;
}

// Counts capacity, not size, and leaves out the mesh's vertices, which the index refers to but
// does not own.
std::size_t ObjectIndex::memoryBytes() const {
    return vertices.capacity() * sizeof(Point) + (corners.capacity() + objectIds.capacity()) * sizeof(std::uint32_t) +
           objectBoxes.capacity() * sizeof(GridBox) + hierarchy.memoryBytes();
}

// Invalid objects keep their 64-bit index; the other two kinds are narrowed, which throws for an
// index that does not fit.
LeafObjects::LeafObjects(const std::vector<GeometryObject>& geometry, std::span<const std::uint64_t> objects) {
    triangles.reserve(objects.size());
    for (const std::uint64_t index : objects) {
        switch (geometry[index].vertex_indices.size()) {
            case 3: triangles.push_back(narrowObjectIndex(index)); break;
            case 1: points.push_back(narrowObjectIndex(index)); break;
            default: invalid.push_back(index);
        }
    }
    // The space was reserved as if every object were a triangle.
    triangles.shrink_to_fit();
}

LeafIndex::LeafIndex(const std::vector<GeometryObject>& geometry, const LeafObjects& objects)
    : triangles(geometry, objects.triangles, ObjectIndex::Shape::Triangles),
      points(objects.points),
      invalid(objects.invalid) {}

void LeafIndex::collectTriangleHits(const std::vector<GeometryObject>& geometry, const Ray& ray,
                                    std::vector<ObjectHit>& hits) const {
    // All the work happens in the loop's condition; the last step, which ends the loop, may still
    // add hits.
    ObjectIndex::Walk walk = triangleWalk(geometry, ray);
    while (walk.step(ray, hits)) {
    }
}

void LeafIndex::startTriangleWalk(const std::vector<GeometryObject>& geometry, const Ray& ray,
                                  ObjectIndex::Walk& walk) const {
    // Throws, with the error line of the object test.
    for (const std::uint64_t index : invalid) rayIntersectsObject(geometry[index], ray.origin, ray.direction);
    // Reached only if no invalid object threw, so after an exception the walk is still in its
    // former state.
    walk.restart(triangles, ray, halfLine);
}

// The ray is arbitrary: the call is made for its exception and its result is dropped.
void LeafIndex::refuseInvalid(const std::vector<GeometryObject>& geometry) const {
    for (const std::uint64_t index : invalid) rayIntersectsObject(geometry[index], Point{}, Point{1, 0, 0});
}

// With an invalid object the bounds cover all of space, so a caller that skips leaves by their
// bounds still comes to this one and meets the error.
Box LeafIndex::triangleBounds() const { return invalid.empty() ? triangles.cornerBounds() : wholeSpace; }

// Points are tried one by one, without hierarchy or boxes, and the list holds object indices
// directly, so no translation through objectIds is needed.
void LeafIndex::collectPointHits(const std::vector<GeometryObject>& geometry, const Ray& ray,
                                 std::vector<ObjectHit>& hits) const {
    for (const std::uint32_t index : points)
        if (const auto hit = rayHitsPoint(ray.origin, ray.direction, geometry[index].corner(0)))
            hits.push_back({hit->point, hit->t, index});
}

std::size_t LeafIndex::memoryBytes() const {
    return triangles.memoryBytes() + points.capacity() * sizeof(std::uint32_t) +
           invalid.capacity() * sizeof(std::uint64_t);
}

}  // namespace kdtree
