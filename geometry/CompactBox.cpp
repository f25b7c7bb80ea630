#include <kdtree/CompactBox.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kdtree {

namespace {

// The float nearest `value` on the side away from the box's inside: never inside the true bound.
float roundedDown(double value) {
    const auto rounded = static_cast<float>(value);
    return static_cast<double>(rounded) > value ? std::nextafter(rounded, -std::numeric_limits<float>::infinity())
                                                : rounded;
}

float roundedUp(double value) {
    const auto rounded = static_cast<float>(value);
    return static_cast<double>(rounded) < value ? std::nextafter(rounded, std::numeric_limits<float>::infinity())
                                                : rounded;
}

// A box bound as an offset from `base`, pushed outwards by more than the subtraction's own
// rounding (which may go either way): below the true offset for a lower bound, above for an upper.
double lowerOffset(double bound, double base) {
    const double offset = bound - base;
    return offset - std::abs(offset) * 0x1p-52;
}

double upperOffset(double bound, double base) {
    const double offset = bound - base;
    return offset + std::abs(offset) * 0x1p-52;
}

}  // namespace

CompactBox compactBox(const Box& box, const Point& base) {
    CompactBox compact{};
    for (const Direction axis : allDirections) {
        compact.lower[axis] = roundedDown(lowerOffset(box.minPoint[axis], base[axis]));
        compact.upper[axis] = roundedUp(upperOffset(box.maxPoint[axis], base[axis]));
    }
    return compact;
}

BoxGrid::BoxGrid(const Box& bounds) : origin(bounds.minPoint) {
    // 65000 steps span the bounds, below the 65535 a step count holds even after rounding outwards.
    constexpr double steps = 65000;
    for (const Direction axis : allDirections) {
        const double extent = bounds.maxPoint[axis] - bounds.minPoint[axis];
        if (!(extent >= 0 && extent <= 0x1p1000)) return;
        // At least 2^-1000: a step stays a normal number, and step counts times it stay exact.
        int exponent = 0;
        std::frexp(std::max(extent / steps, 0x1p-1000), &exponent);
        step[axis] = std::ldexp(1.0, exponent);
    }
    fitted = true;
}

GridBox BoxGrid::enclose(const Box& box) const {
    GridBox enclosing{};
    for (const Direction axis : allDirections) {
        // A box's lower offset is never below 0 (its minimum is at least the base's), but may be
        // pushed a hair below it.
        const double lowSteps = std::floor(lowerOffset(box.minPoint[axis], origin[axis]) / step[axis]);
        const double highSteps = std::ceil(upperOffset(box.maxPoint[axis], origin[axis]) / step[axis]);
        enclosing.lower[axis] = static_cast<std::uint16_t>(std::max(lowSteps, 0.0));
        enclosing.upper[axis] = static_cast<std::uint16_t>(highSteps);
    }
    return enclosing;
}

}  // namespace kdtree
