#pragma once

#include <kdtree/Plane.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace kdtree {

// Axis-aligned box: a node's cell or a mesh's bounds. minPoint <= maxPoint is not enforced.
// The area and the split are inline: the sweeps price one plane per event with them.
struct Box {
    Point minPoint{0.0, 0.0, 0.0};
    Point maxPoint{0.0, 0.0, 0.0};

    // Slab test: (entry, exit) ray parameters of the ray's line; entry > exit is a miss.
    std::pair<double, double> rayBoxIntersection(const Point& origin, const Point& inverseRay) const;
    double surfaceArea() const {
        const double dx = std::abs(maxPoint[X] - minPoint[X]);
        const double dy = std::abs(maxPoint[Y] - minPoint[Y]);
        const double dz = std::abs(maxPoint[Z] - minPoint[Z]);
        return 2 * ((dy * dx + dz * dx) + dz * dy);
    }
    // (lower, upper) halves; the plane is not checked against the bounds.
    std::pair<Box, Box> splitBox(const Plane& plane) const {
        Box lower = *this;
        Box upper = *this;
        lower.maxPoint[plane.orientation] = plane.axisCoordinate;
        upper.minPoint[plane.orientation] = plane.axisCoordinate;
        return {lower, upper};
    }
    // Sutherland-Hodgman clipping of a closed polygon against the six faces.
    std::vector<Point> clipToVoxel(const std::vector<Point>& points) const;
};

inline constexpr double infiniteCoordinate = std::numeric_limits<double>::infinity();
// The box that holds nothing (each minimum above its maximum), and the one that holds everything.
inline constexpr Box emptyBox{{infiniteCoordinate, infiniteCoordinate, infiniteCoordinate},
                              {-infiniteCoordinate, -infiniteCoordinate, -infiniteCoordinate}};
inline constexpr Box wholeSpace{{-infiniteCoordinate, -infiniteCoordinate, -infiniteCoordinate},
                                {infiniteCoordinate, infiniteCoordinate, infiniteCoordinate}};
// Whether a minimum lies above its maximum: the box holds no point.
inline bool holdsNothing(const Box& box) {
    return box.minPoint[X] > box.maxPoint[X] || box.minPoint[Y] > box.maxPoint[Y] || box.minPoint[Z] > box.maxPoint[Z];
}

// Widens `box` to hold `other` as well.
inline void grow(Box& box, const Box& other) {
    for (const Direction axis : allDirections) {
        box.minPoint[axis] = std::min(box.minPoint[axis], other.minPoint[axis]);
        box.maxPoint[axis] = std::max(box.maxPoint[axis], other.maxPoint[axis]);
    }
}

// Bounding box of a point list, or of a box list; the zero box for an empty list.
Box boundingBoxOf(std::span<const Point> points);
Box boundingBoxOf(std::span<const Box> boxes);

// The ways out of a box a ray from a point may take: three directions and their opposites, each
// with every component nonzero. `soonest` picks, for a point, the way that leaves the box's slabs
// at the smallest ray parameter: below 0 for one that moves away from a side the point lies beyond
// (it never enters the box), else the shortest way out; ties go to the earlier (directions[0], its
// opposite, directions[1], ...).
class WaysOut {
public:
    WaysOut(const Box& bounds, const std::array<Point, 3>& directions);
    Point soonest(const Point& from) const;

private:
    Box box;
    std::array<Point, 3> ways;
    std::array<Point, 3> inverses;
};

// boundingBoxOf(cell.clipToVoxel(points)), without clipping a polygon that lies wholly
// inside the cell: clipping such a polygon only rotates it.
Box clippedBoundingBox(const Box& cell, std::span<const Point> points);

}  // namespace kdtree
