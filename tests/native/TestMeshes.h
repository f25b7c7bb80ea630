/*
 * Builds random meshes and rays for tests. Each generator seeds its own engine, so the functions
 * share no state and a call with the same arguments repeats its result. A mesh's faces are
 * zero-based indices into its own vertex list, so each builder adds vertices in a fixed order and
 * works out face indices from that order. Rays are made as origin and direction pairs, which can
 * then be split into parallel lists.
 */
#pragma once

#include <kdtree/KDTree.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kdtree::testing {

struct Mesh {
    std::vector<Point> vertices;
    KDTree::Faces faces;
};

// A seeded soup of small random triangles in [0, 10]^3, with some point objects.
inline Mesh randomSoup(std::size_t triangles, std::size_t points, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> position(0.0, 10.0);
    std::uniform_real_distribution<double> offset(-1.0, 1.0);
    Mesh mesh;
    for (std::size_t i = 0; i < triangles; ++i) {
        // Only centres are confined to the cube: with offsets of up to 1, corners can lie anywhere
        // from -1 to 11. Braced lists evaluate left to right, which fixes the order of the draws.
        const Point centre{position(random), position(random), position(random)};
        for (int corner = 0; corner < 3; ++corner)
            mesh.vertices.push_back({centre[0] + offset(random), centre[1] + offset(random), centre[2] + offset(random)});
        // Holds only because the triangles come first and share no vertices: triangle 2 owns
        // vertices 6, 7 and 8.
        mesh.faces.push_back({3 * i, 3 * i + 1, 3 * i + 2});
    }
    // Drawn after the triangles, so changing the number of points leaves the triangles of a seed
    // unchanged.
    for (std::size_t i = 0; i < points; ++i) {
        mesh.vertices.push_back({position(random), position(random), position(random)});
        mesh.faces.push_back({mesh.vertices.size() - 1});
    }
    return mesh;
}

// Rays from outside the soup's cube towards random targets inside it.
inline std::vector<std::pair<Point, Point>> randomRays(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> inside(0.0, 10.0);
    std::vector<std::pair<Point, Point>> rays;
    for (std::size_t i = 0; i < count; ++i) {
        // x = -5 lies clear of the soup, whose corners reach no lower than -1.
        const Point origin{-5.0, inside(random), inside(random)};
        const Point target{inside(random), inside(random), inside(random)};
        // The direction is not normalised: the target lies at parameter 1.
        rays.push_back({origin, {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]}});
    }
    return rays;
}

// The rays' origins and directions, each a list, as the batches take them.
struct RayRows {
    std::vector<Point> origins;
    std::vector<Point> directions;
};
inline RayRows rayRows(const std::vector<std::pair<Point, Point>>& rays) {
    RayRows rows;
    for (const auto& [origin, direction] : rays) {
        rows.origins.push_back(origin);
        rows.directions.push_back(direction);
    }
    return rows;
}

// A closed sphere of radius 4 about (5, 5, 5), `rings` rings of 2 * rings vertices, each vertex
// moved along its radius by up to 2 % (seeded): a surface whose vertices are shared.
inline Mesh noisySphere(std::size_t rings, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(0.98, 1.02);
    constexpr double pi = 3.14159265358979323846;
    Mesh mesh;
    // rings must be at least 2, as the caps below index ring 1. With rings = 4 there are 3 rings
    // of 8 vertices between two poles, 26 vertices in all.
    const std::size_t around = 2 * rings;
    mesh.vertices.push_back({5, 5, 9});
    for (std::size_t ring = 1; ring < rings; ++ring)
        for (std::size_t k = 0; k < around; ++k) {
            const double polar = pi * static_cast<double>(ring) / static_cast<double>(rings);
            const double azimuth = 2 * pi * static_cast<double>(k) / static_cast<double>(around);
            const double r = 4 * noise(random);
            mesh.vertices.push_back({5 + r * std::sin(polar) * std::cos(azimuth),
                                     5 + r * std::sin(polar) * std::sin(azimuth), 5 + r * std::cos(polar)});
        }
    mesh.vertices.push_back({5, 5, 1});
    // The modulo closes each ring: for 8 around, at(2, 8) is at(2, 0), vertex 9.
    const auto at = [&](std::size_t ring, std::size_t k) { return 1 + (ring - 1) * around + k % around; };
    const std::size_t south = mesh.vertices.size() - 1;
    for (std::size_t k = 0; k < around; ++k) {
        // All faces wind counter-clockwise seen from outside, caps and bands alike.
        mesh.faces.push_back({0, at(1, k), at(1, k + 1)});
        for (std::size_t ring = 1; ring + 1 < rings; ++ring) {
            mesh.faces.push_back({at(ring, k), at(ring + 1, k), at(ring + 1, k + 1)});
            mesh.faces.push_back({at(ring, k), at(ring + 1, k + 1), at(ring, k + 1)});
        }
        mesh.faces.push_back({at(rings - 1, k), south, at(rings - 1, k + 1)});
    }
    return mesh;
}

// A height field over [0, 10]^2 on an n by n grid of squares, two triangles each (seeded heights).
inline Mesh terrain(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> height(4.0, 6.0);
    Mesh mesh;
    // n must not be 0. n squares need n + 1 vertices a side.
    const double step = 10.0 / static_cast<double>(n);
    for (std::size_t i = 0; i <= n; ++i)
        for (std::size_t j = 0; j <= n; ++j)
            mesh.vertices.push_back({step * static_cast<double>(i), step * static_cast<double>(j), height(random)});
    // Must match the loops above, where j runs fastest: for n = 4, at(1, 2) is 7.
    const auto at = [&](std::size_t i, std::size_t j) { return i * (n + 1) + j; };
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            // Both triangles share the diagonal from (i, j) to (i + 1, j + 1) and wind
            // counter-clockwise seen from above.
            mesh.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            mesh.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    return mesh;
}

}  // namespace kdtree::testing
