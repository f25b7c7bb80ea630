#pragma once

#include <kdtree/Plane.h>

#include <utility>
#include <vector>

namespace kdtree {

// Axis-aligned box: a node's cell or a mesh's bounds. minPoint <= maxPoint is not enforced.
struct Box {
    Point minPoint{0.0, 0.0, 0.0};
    Point maxPoint{0.0, 0.0, 0.0};

    // Slab test: (entry, exit) ray parameters of the ray's line; entry > exit is a miss.
    std::pair<double, double> rayBoxIntersection(const Point& origin, const Point& inverseRay) const;
    double surfaceArea() const;
    // (lower, upper) halves; the plane is not checked against the bounds.
    std::pair<Box, Box> splitBox(const Plane& plane) const;
    // Sutherland-Hodgman clipping of a closed polygon against the six faces.
    std::vector<Point> clipToVoxel(const std::vector<Point>& points) const;
};

// Bounding box of a point list; the zero box for an empty list.
Box boundingBoxOf(const std::vector<Point>& points);

}  // namespace kdtree
