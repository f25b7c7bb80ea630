#include <kdtree/Ray.h>

#include <algorithm>
#include <cmath>

namespace kdtree {

namespace {

double maxNorm(const Point& point) {
    return std::max({std::abs(point[0]), std::abs(point[1]), std::abs(point[2])});
}

}  // namespace

Ray::Ray(const Point& start, const Point& caller, double meshMagnitude) : origin(start) {
    int exponent = 0;
    std::frexp(maxNorm(caller), &exponent);
    directionExponent = 1 - exponent;
    for (const Direction axis : allDirections) {
        direction[axis] = std::ldexp(caller[axis], directionExponent);
        inverse[axis] = 1.0 / direction[axis];
        // Zero, or so small (below 2^-1022 of the largest) that its inverse overflows: across the
        // mesh's box the ray then moves along this axis by less than 2^-1020 of the box's size,
        // far inside the slack, so its slabs are decided by the origin's coordinate.
        parallel[axis] = std::isinf(inverse[axis]);
    }
    slack = 0x1p-32 * std::max(meshMagnitude, maxNorm(origin));
    for (const Direction axis : allDirections) {
        originLow[axis] = origin[axis] - slack;
        originHigh[axis] = origin[axis] + slack;
    }
}

double magnitude(const Box& box) { return std::max(maxNorm(box.minPoint), maxNorm(box.maxPoint)); }

}  // namespace kdtree
