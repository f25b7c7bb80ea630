#include <kdtree/Ray.h>

#include <algorithm>
#include <cfloat>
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
    for (const Direction axis : allDirections) {
        // ldexp by a power of two is exact unless the result is subnormal, and those are flushed.
        double component = std::ldexp(caller[axis], 1 - exponent);
        if (std::abs(component) < DBL_MIN) component = std::copysign(0.0, component);
        direction[axis] = component;
        parallel[axis] = component == 0;
        inverse[axis] = 1.0 / component;
    }
    slack = 0x1p-32 * std::max(meshMagnitude, maxNorm(origin));
    for (const Direction axis : allDirections) {
        originLow[axis] = origin[axis] - slack;
        originHigh[axis] = origin[axis] + slack;
    }
}

double magnitude(const Box& box) { return std::max(maxNorm(box.minPoint), maxNorm(box.maxPoint)); }

}  // namespace kdtree
