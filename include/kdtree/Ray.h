#pragma once

#include <kdtree/Box.h>

#include <algorithm>
#include <array>
#include <limits>

namespace kdtree {

// A closed range [tMin, tMax] of ray parameters; empty when tMin > tMax. Never NaN.
struct RayRange {
    double tMin = 0.0;
    double tMax = std::numeric_limits<double>::infinity();
    bool empty() const { return tMin > tMax; }
};

inline constexpr RayRange halfLine{0.0, std::numeric_limits<double>::infinity()};
inline constexpr RayRange wholeLine{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};

// A query's ray, prepared once for the descent, the leaf indices and the object tests.
//
// Cells and boxes are met as closed sets widened by `slack`, a length far above the rounding
// of the builds (clipped triangles) and of the object tests, yet far below any feature of the
// mesh: so a cell that holds an object the ray hits is never skipped. Extra cells only cost
// time: every hit is computed the same way wherever it is found.
struct Ray {
    Ray() = default;
    // `meshMagnitude` is the largest coordinate magnitude of the mesh's cells.
    Ray(const Point& origin, const Point& direction, double meshMagnitude);

    Point origin;
    // The caller's direction times a power of two, its largest component in [1, 2): every hit
    // and ray parameter comes out the same as with the caller's direction, bit for bit (but
    // where the caller's own products would over- or underflow), and so the same for every
    // length of the caller's ray.
    Point direction;
    int directionExponent = 0;      // direction = the caller's times 2^directionExponent
    Point inverse;                  // 1 / direction
    // inverse[a] is infinite (direction[a] is zero or below 2^-1022): the slabs of axis a are
    // met by comparing coordinates, never through a 0 * inf product.
    std::array<bool, 3> parallel;
    double slack;                   // 2^-32 of the larger of the mesh's and the origin's magnitude
    Point originLow, originHigh;    // origin -/+ slack: widens every box by slack, at no cost per box
};

// The part of `range` in which a ray from an origin widened to [originLow, originHigh] lies
// between the slabs [lower, upper] of the three axes, the slabs thereby widened alike. An axis the
// ray does not move along compares coordinates instead of forming 0 * inf. The bounds may be of
// any precision (a box, or a hierarchy's single-precision nodes).
template <typename Bounds>
RayRange clipToSlabs(const Point& originLow, const Point& originHigh, const Point& inverse,
                     const std::array<bool, 3>& parallel, const Bounds& lower, const Bounds& upper, RayRange range) {
    for (const Direction axis : allDirections) {
        const double low = lower[axis];
        const double high = upper[axis];
        if (parallel[axis]) {
            if (!(originHigh[axis] >= low && originLow[axis] <= high)) return RayRange{1.0, 0.0};
            continue;
        }
        const double tLow = (low - originHigh[axis]) * inverse[axis];
        const double tHigh = (high - originLow[axis]) * inverse[axis];
        const bool forward = inverse[axis] > 0;
        const double tNear = forward ? tLow : tHigh;
        const double tFar = forward ? tHigh : tLow;
        if (tNear > range.tMin) range.tMin = tNear;
        if (tFar < range.tMax) range.tMax = tFar;
    }
    return range;
}

// The part of `range` in which the ray lies inside `box` widened by ray.slack.
inline RayRange clipToBox(const Ray& ray, const Box& box, RayRange range) {
    return clipToSlabs(ray.originLow, ray.originHigh, ray.inverse, ray.parallel, box.minPoint, box.maxPoint, range);
}

// The parts of `range` (the ray within a cell) that lie in the cell's lesser and greater halves
// at `plane`, both halves closed and widened by ray.slack; an empty range means the ray cannot
// meet that half. A ray lying in the plane gets both halves.
inline std::array<RayRange, 2> splitRange(const Ray& ray, const RayRange& range, const Plane& plane) {
    constexpr RayRange none{1.0, 0.0};
    const Direction axis = plane.orientation;
    const double position = plane.axisCoordinate;
    if (ray.parallel[axis]) {
        // The ray never crosses the plane: its side is decided by its coordinate, and a ray in the
        // plane (within the slack) lies in both closed halves.
        return {ray.originLow[axis] <= position ? range : none, ray.originHigh[axis] >= position ? range : none};
    }
    // Where the ray crosses the lesser half's widened upper face (position + slack) and the
    // greater half's widened lower face (position - slack).
    const double tLesserFace = (position - ray.originLow[axis]) * ray.inverse[axis];
    const double tGreaterFace = (position - ray.originHigh[axis]) * ray.inverse[axis];
    if (ray.direction[axis] > 0)
        return {RayRange{range.tMin, std::min(range.tMax, tLesserFace)},
                RayRange{std::max(range.tMin, tGreaterFace), range.tMax}};
    return {RayRange{std::max(range.tMin, tLesserFace), range.tMax},
            RayRange{range.tMin, std::min(range.tMax, tGreaterFace)}};
}

// Largest absolute coordinate of a box's corners.
double magnitude(const Box& box);

}  // namespace kdtree
