#include <kdtree/Distances.h>
#include <kdtree/LeafIndex.h>
#include <kdtree/Parallel.h>
#include <kdtree/PointMath.h>
#include <kdtree/TreeNode.h>
#include <kdtree/WindingNumbers.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <numbers>

namespace kdtree {

namespace {

// Radii are rounded up by far more than their few operations can round them down.
double roundedUp(double radius) { return radius * (1 + 0x1p-40); }

}  // namespace

namespace {

// Triangles of a cluster below which it is summed exactly rather than split.
constexpr std::uint32_t clusterTriangles = 8;

Point areaVectorOf(const Point& a, const Point& b, const Point& c) {
    const Point normal = cross(minus(b, a), minus(c, a));
    return {0.5 * normal[0], 0.5 * normal[1], 0.5 * normal[2]};
}

}  // namespace

void WindingClusters::summarize(Cluster& cluster) const {
    Point weighted{};
    double weight = 0;
    for (std::uint32_t t = cluster.first; t < cluster.first + cluster.count; ++t) {
        const Point& a = vertices[owned[t][0]];
        const Point& b = vertices[owned[t][1]];
        const Point& c = vertices[owned[t][2]];
        const Point half = areaVectorOf(a, b, c);
        const double area = norm(half);
        cluster.area += area;
        // Centroids weighted by area; a triangle of no area weighs a little, so that a cluster of
        // such triangles has its centre among them.
        weight += area + 0x1p-60;
        for (const Direction axis : allDirections) {
            cluster.areaVector[axis] += half[axis];
            weighted[axis] += (area + 0x1p-60) * ((a[axis] + b[axis] + c[axis]) / 3);
        }
    }
    for (const Direction axis : allDirections) cluster.centre[axis] = weighted[axis] / weight;
    double radius = 0;
    for (std::uint32_t t = cluster.first; t < cluster.first + cluster.count; ++t) {
        const Point& a = vertices[owned[t][0]];
        const Point& b = vertices[owned[t][1]];
        const Point& c = vertices[owned[t][2]];
        for (const Point* corner : {&a, &b, &c}) radius = std::max(radius, norm(minus(*corner, cluster.centre)));
        const Point half = areaVectorOf(a, b, c);
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                cluster.moment[i][j] += half[i] * ((a[j] + b[j] + c[j]) / 3 - cluster.centre[j]);
    }
    cluster.radius = roundedUp(radius);
}

void WindingClusters::split(std::uint32_t index) {
    const std::uint32_t first = clusters[index].first, count = clusters[index].count;
    if (count <= clusterTriangles) return;
    const auto centroid = [&](const std::array<std::uint32_t, 3>& t, std::size_t axis) {
        return vertices[t[0]][axis] + vertices[t[1]][axis] + vertices[t[2]][axis];
    };
    Box bounds = emptyBox;
    for (std::uint32_t t = first; t < first + count; ++t) {
        const Point c{centroid(owned[t], 0), centroid(owned[t], 1), centroid(owned[t], 2)};
        grow(bounds, Box{c, c});
    }
    std::size_t axis = 0;
    for (std::size_t k = 1; k < 3; ++k)
        if (bounds.maxPoint[k] - bounds.minPoint[k] > bounds.maxPoint[axis] - bounds.minPoint[axis]) axis = k;
    const std::uint32_t half = count / 2;
    std::nth_element(owned.begin() + first, owned.begin() + first + half, owned.begin() + first + count,
                     [&](const auto& a, const auto& b) { return centroid(a, axis) < centroid(b, axis); });
    for (const auto& [childFirst, childCount] : {std::pair{first, half}, std::pair{first + half, count - half}}) {
        const auto child = static_cast<std::uint32_t>(clusters.size());
        clusters.push_back(Cluster{});
        clusters.back().first = childFirst;
        clusters.back().count = childCount;
        summarize(clusters.back());
        clusters[index].children[childFirst == first ? 0 : 1] = child;
        split(child);
    }
}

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
    // Each triangle to the first leaf that holds it.
    std::vector<std::uint8_t> claimed(geometry.size());
    for (const std::uint32_t position : leaves) {
        const ObjectIndex& triangles = flat->nodes[position].leaf->index(true)->triangleIndex();
        Cluster& cluster = clusters[position];
        cluster.first = static_cast<std::uint32_t>(owned.size());
        for (std::uint32_t i = 0; i < triangles.size(); ++i) {
            const std::uint32_t object = triangles.objectAt(i);
            if (claimed[object]) continue;
            claimed[object] = 1;
            const VertexIndexList& corners = geometry[object].vertex_indices;
            owned.push_back({narrowObjectIndex(corners[0]), narrowObjectIndex(corners[1]), narrowObjectIndex(corners[2])});
        }
        cluster.count = static_cast<std::uint32_t>(owned.size()) - cluster.first;
    }
    for (const std::uint32_t position : leaves) {
        if (clusters[position].count == 0) continue;
        summarize(clusters[position]);
        split(position);
    }
    // Split nodes from their children: in the depth-first layout children come after their parent.
    for (std::size_t position = flat->nodes.size(); position-- > 0;) {
        const FlatTree::Node& node = flat->nodes[position];
        if (node.axis == FlatTree::leafAxis) continue;
        Cluster& cluster = clusters[position];
        cluster.children = {static_cast<std::uint32_t>(position + 1), node.greater};
        Point weighted{};
        double weight = 0;
        for (const std::uint32_t child : cluster.children) {
            const Cluster& part = clusters[child];
            if (part.count == 0) continue;
            cluster.count += part.count;
            cluster.area += part.area;
            weight += part.area + 0x1p-60;
            for (const Direction axis : allDirections) {
                cluster.areaVector[axis] += part.areaVector[axis];
                weighted[axis] += (part.area + 0x1p-60) * part.centre[axis];
            }
        }
        if (cluster.count == 0) continue;
        for (const Direction axis : allDirections) cluster.centre[axis] = weighted[axis] / weight;
        double radius = 0;
        for (const std::uint32_t child : cluster.children) {
            const Cluster& part = clusters[child];
            if (part.count == 0) continue;
            const Point offset = minus(part.centre, cluster.centre);
            radius = std::max(radius, roundedUp(norm(offset) + part.radius));
            // The child's moment about its own centre, moved to this one.
            for (std::size_t i = 0; i < 3; ++i)
                for (std::size_t j = 0; j < 3; ++j)
                    cluster.moment[i][j] += part.moment[i][j] + part.areaVector[i] * offset[j];
        }
        cluster.radius = roundedUp(radius);
    }
}

std::pair<double, double> WindingClusters::solidAngle(const Point& point, double theta) const {
    double sum = 0;
    double errorBound = 0;
    // Depth first, a sibling waiting per level: the flat layout's 64 levels below the root, and
    // under 32 of halving a leaf's triangles.
    std::array<std::uint32_t, 100> pending;
    std::size_t pendingCount = 0;
    if (!clusters.empty()) pending[pendingCount++] = 0;
    while (pendingCount > 0) {
        const std::uint32_t position = pending[--pendingCount];
        const Cluster& cluster = clusters[position];
        if (cluster.count == 0) continue;
        const Point towards = minus(cluster.centre, point);
        const double squared = dot(towards, towards);
        // R <= theta (d - R) is R (1 + theta) <= theta d: most clusters opened are refused without
        // a square root (rounding that decides a cluster either way is covered by its bound).
        const double opened = cluster.radius * (1 + theta);
        const bool far = opened * opened <= theta * theta * squared;
        const double distance = far ? std::sqrt(squared) : 0;
        const double clearance = distance - cluster.radius;
        if (far && clearance > 0) {
            // f(c) = u / r^2 and Df(c) = (I - 3 u u^T) / r^3, u the unit vector from p to c.
            const double inverse = 1 / distance;
            const Point u{towards[0] * inverse, towards[1] * inverse, towards[2] * inverse};
            const auto& m = cluster.moment;
            double uMu = 0;
            for (std::size_t i = 0; i < 3; ++i) uMu += u[i] * (m[i][0] * u[0] + m[i][1] * u[1] + m[i][2] * u[2]);
            const double trace = m[0][0] + m[1][1] + m[2][2];
            sum += dot(cluster.areaVector, u) * inverse * inverse + (trace - 3 * uMu) * inverse * inverse * inverse;
            const double reach = cluster.radius / clearance;
            errorBound += 3 * cluster.area * reach * reach / (clearance * clearance);
            continue;
        }
        if (cluster.children[0] == noChild) {
            for (std::uint32_t t = cluster.first; t < cluster.first + cluster.count; ++t)
                sum += triangleSolidAngle(point, vertices[owned[t][0]], vertices[owned[t][1]], vertices[owned[t][2]]);
            continue;
        }
        pending[pendingCount++] = cluster.children[1];
        pending[pendingCount++] = cluster.children[0];
    }
    return {sum, errorBound};
}

double WindingClusters::windingNumber(const Point& point, double tolerance) const {
    const double budget = 4 * std::numbers::pi * tolerance;
    // One pass for a point inside a closed surface: bounds of about 3 theta^2 (8 pi).
    double theta = std::min(0.5, std::sqrt(budget / (3 * 8 * std::numbers::pi)));
    while (true) {
        const auto [sum, errorBound] = solidAngle(point, theta);
        // Rounded up: the bound is a sum of rounded terms, each far from its last bits.
        if (errorBound * (1 + 0x1p-30) <= budget || theta == 0) return sum / (4 * std::numbers::pi);
        // The bounds grow with theta squared: the next pass aims at half the budget.
        theta = theta * std::sqrt(0.5 * budget / errorBound);
        if (theta < 1e-3) theta = 0;
    }
}

bool WindingClusters::atLeastHalf(const Point& point, double tolerance) const {
    // Far from the surface most points are decided by the coarse pass, which opens few clusters.
    constexpr double coarse = 0.4;
    if (tolerance < coarse) {
        const double rough = windingNumber(point, coarse);
        if (std::abs(rough - 0.5) > coarse) return rough >= 0.5;
    }
    return windingNumber(point, tolerance) >= 0.5;
}

std::size_t WindingClusters::memoryBytes() const {
    return clusters.capacity() * sizeof(Cluster) + vertices.capacity() * sizeof(Point) +
           owned.capacity() * sizeof(owned[0]);
}

}  // namespace kdtree
