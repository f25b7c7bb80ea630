#include <kdtree/Ray.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kdtree {

namespace {

double maxNorm(const Point& point) {
    return std::max({std::abs(point[0]), std::abs(point[1]), std::abs(point[2])});
}

// 2^k for k from -1074 to 1023, from its bits.
double powerOfTwo(int k) {
    const std::uint64_t bits = k >= -1022 ? static_cast<std::uint64_t>(k + 1023) << 52 : std::uint64_t{1} << (k + 1074);
    return std::bit_cast<double>(bits);
}

// The exponent e of x = m 2^e with m in [0.5, 1), as frexp gives it (0 for 0 and, as glibc's,
// for what is not finite).
int binaryExponent(double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63);
    const auto biased = static_cast<int>(bits >> 52);
    if (bits == 0 || biased == 2047) return 0;
    if (biased != 0) return biased - 1022;
    // Below the normal range: the leading bit of the significand.
    return -1022 - (std::countl_zero(bits) - 12);
}

}  // namespace

Ray::Ray(const Point& start, const Point& caller, double meshMagnitude) : origin(start) {
    // Batches prepare every ray: the scaling by 2^k is a product, exact as ldexp is (one rounding,
    // only where a component falls below the normal range), without its library call; past 2^1023
    // it takes two, each exact (the direction's largest component is then below 2^-1022).
    directionExponent = 1 - binaryExponent(maxNorm(caller));
    const double first = powerOfTwo(std::min(directionExponent, 1023));
    const double second = powerOfTwo(std::max(directionExponent - 1023, 0));
    for (const Direction axis : allDirections) {
        direction[axis] = caller[axis] * first * second;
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
