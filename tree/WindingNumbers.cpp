#include <kdtree/Distances.h>
#include <kdtree/LeafIndex.h>
#include <kdtree/Parallel.h>
#include <kdtree/TreeNode.h>
#include <kdtree/WindingNumbers.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kdtree {

namespace {

Point minus(const Point& p, const Point& q) { return {p[0] - q[0], p[1] - q[1], p[2] - q[2]}; }
double dot(const Point& u, const Point& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }
double length(const Point& u) { return std::sqrt(dot(u, u)); }
// Radii are rounded up by far more than their few operations can round them down.
double roundedUp(double radius) { return radius * (1 + 0x1p-40); }

}  // namespace

WindingClusters::WindingClusters(const FlatTree& flatTree, const std::vector<GeometryObject>& geometry)
    : flat(&flatTree), clusters(flatTree.nodes.size()) {
    std::vector<std::uint32_t> leaves;
    for (std::uint32_t position = 0; position < flat->nodes.size(); ++position) {
        const FlatTree::Node& node = flat->nodes[position];
        if (node.axis == FlatTree::leafAxis && node.greater != FlatTree::emptyLeaf) leaves.push_back(position);
    }
    // Leaf indices are prepared on every core: the first leaf to hold a triangle is read from them.
    tbb::parallel_for(std::size_t{0}, leaves.size(), [&](std::size_t leaf) {
        flat->nodes[leaves[leaf]].leaf->index(true);
    });
    throwIfCancelled();
    if (!geometry.empty()) {
        const VertexList& mesh = geometry.front().vertexEntries();
        vertices.reserve(mesh.size());
        for (const VertexEntry& entry : mesh) vertices.push_back(resolveVertex(entry));
    }
    // Each triangle to the first leaf that holds it; the leaf's area, area vector and centre.
    std::vector<std::uint8_t> claimed(geometry.size());
    for (const std::uint32_t position : leaves) {
        const ObjectIndex& triangles = flat->nodes[position].leaf->index(true)->triangleIndex();
        Cluster& cluster = clusters[position];
        cluster.first = static_cast<std::uint32_t>(owned.size());
        Point weighted{};
        for (std::uint32_t i = 0; i < triangles.size(); ++i) {
            const std::uint32_t object = triangles.objectAt(i);
            if (claimed[object]) continue;
            claimed[object] = 1;
            const std::vector<std::uint64_t>& corners = geometry[object].vertex_indices;
            owned.push_back({narrowObjectIndex(corners[0]), narrowObjectIndex(corners[1]), narrowObjectIndex(corners[2])});
            const Point& a = vertices[corners[0]];
            const Point e1 = minus(vertices[corners[1]], a), e2 = minus(vertices[corners[2]], a);
            const Point half{0.5 * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]),
                             0.5 * (e1[0] * e2[1] - e1[1] * e2[0])};
            const double area = length(half);
            for (const Direction axis : allDirections) {
                cluster.areaVector[axis] += half[axis];
                // The centroid, weighted by area; a triangle of no area weighs a little, so that a
                // cluster of such triangles has a centre among them.
                const double centroid = (a[axis] + vertices[corners[1]][axis] + vertices[corners[2]][axis]) / 3;
                weighted[axis] += (area + 0x1p-60) * centroid;
            }
            cluster.area += area + 0x1p-60;
        }
        cluster.count = static_cast<std::uint32_t>(owned.size()) - cluster.first;
        if (cluster.count == 0) continue;
        for (const Direction axis : allDirections) cluster.centre[axis] = weighted[axis] / cluster.area;
        double radius = 0;
        for (std::uint32_t t = cluster.first; t < cluster.first + cluster.count; ++t)
            for (const std::uint32_t corner : owned[t])
                radius = std::max(radius, length(minus(vertices[corner], cluster.centre)));
        cluster.radius = roundedUp(radius);
    }
    // Split nodes from their children: in the depth-first layout children come after their parent.
    for (std::size_t position = flat->nodes.size(); position-- > 0;) {
        const FlatTree::Node& node = flat->nodes[position];
        if (node.axis == FlatTree::leafAxis) continue;
        Cluster& cluster = clusters[position];
        const std::array<const Cluster*, 2> children{&clusters[position + 1], &clusters[node.greater]};
        Point weighted{};
        for (const Cluster* child : children) {
            if (child->count == 0) continue;
            cluster.count += child->count;
            cluster.area += child->area;
            for (const Direction axis : allDirections) {
                cluster.areaVector[axis] += child->areaVector[axis];
                weighted[axis] += child->area * child->centre[axis];
            }
        }
        if (cluster.count == 0) continue;
        for (const Direction axis : allDirections) cluster.centre[axis] = weighted[axis] / cluster.area;
        double radius = 0;
        for (const Cluster* child : children)
            if (child->count != 0)
                radius = std::max(radius, roundedUp(length(minus(child->centre, cluster.centre)) + child->radius));
        cluster.radius = roundedUp(radius);
    }
    // The true areas, without the weights given to triangles of no area: what the bound spreads.
    for (const auto& corners : owned) {
        const Point e1 = minus(vertices[corners[1]], vertices[corners[0]]);
        const Point e2 = minus(vertices[corners[2]], vertices[corners[0]]);
        totalArea += 0.5 * length({e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]});
    }
}

double WindingClusters::windingNumber(const Point& point, double tolerance) const {
    // A cluster is taken whole where radius * A_total <= (d - radius)^3 * 2 pi tolerance.
    const double budget = 2 * std::numbers::pi * tolerance;
    double sum = 0;
    std::array<std::uint32_t, 2 * 66> pending;
    std::size_t pendingCount = 0;
    if (!clusters.empty()) pending[pendingCount++] = 0;
    while (pendingCount > 0) {
        const std::uint32_t position = pending[--pendingCount];
        const Cluster& cluster = clusters[position];
        if (cluster.count == 0) continue;
        const Point towards = minus(cluster.centre, point);
        const double distance = length(towards);
        const double clearance = distance - cluster.radius;
        if (clearance > 0 && cluster.radius * totalArea <= clearance * clearance * clearance * budget) {
            sum += dot(cluster.areaVector, towards) / (distance * distance * distance);
            continue;
        }
        const FlatTree::Node& node = flat->nodes[position];
        if (node.axis == FlatTree::leafAxis) {
            for (std::uint32_t t = cluster.first; t < cluster.first + cluster.count; ++t)
                sum += triangleSolidAngle(point, vertices[owned[t][0]], vertices[owned[t][1]], vertices[owned[t][2]]);
            continue;
        }
        pending[pendingCount++] = node.greater;
        pending[pendingCount++] = position + 1;
    }
    return sum / (4 * std::numbers::pi);
}

std::size_t WindingClusters::memoryBytes() const {
    return clusters.capacity() * sizeof(Cluster) + vertices.capacity() * sizeof(Point) +
           owned.capacity() * sizeof(owned[0]);
}

}  // namespace kdtree
