#pragma once

#include <kdtree/KDTree.h>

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
        const Point centre{position(random), position(random), position(random)};
        for (int corner = 0; corner < 3; ++corner)
            mesh.vertices.push_back({centre[0] + offset(random), centre[1] + offset(random), centre[2] + offset(random)});
        mesh.faces.push_back({3 * i, 3 * i + 1, 3 * i + 2});
    }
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
        const Point origin{-5.0, inside(random), inside(random)};
        const Point target{inside(random), inside(random), inside(random)};
        rays.push_back({origin, {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]}});
    }
    return rays;
}

}  // namespace kdtree::testing
