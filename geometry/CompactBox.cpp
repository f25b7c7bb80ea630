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

// The same for values within 2^100 in size, without a branch or a call: a shift by 2^-23 of the
// value (and 2^-140, for values below single precision's normal range) is more than the rounding to
// the nearest float, so that lands on the wanted side. Rays are prepared for every leaf they meet.
float roundedDownNear(double value) { return static_cast<float>(value - (std::abs(value) * 0x1p-23 + 0x1p-140)); }
float roundedUpNear(double value) { return static_cast<float>(value + (std::abs(value) * 0x1p-23 + 0x1p-140)); }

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

BoxFrame::BoxFrame(const Box& bounds) : base(bounds.minPoint) {
    double extent = 0;
    for (const Direction axis : allDirections) {
        const double axisExtent = bounds.maxPoint[axis] - bounds.minPoint[axis];
        if (!(axisExtent >= 0 && axisExtent <= 0x1p1000)) return;
        extent = std::max(extent, axisExtent);
    }
    // The largest extent scaled into [1, 2) (below 2^-999, to less); a group of one point keeps
    // its unit.
    if (extent > 0) {
        int exponent = 0;
        std::frexp(extent, &exponent);
        scale = std::ldexp(1.0, std::min(1 - exponent, 1000));
    }
    fitted = true;
}

std::array<std::array<float, 3>, 2> BoxFrame::bounds(const Box& box) const {
    std::array<std::array<float, 3>, 2> rounded{};
    for (const Direction axis : allDirections) {
        // Scaling by a power of two is exact but where it leaves the normal range: 2^-100 of the
        // span, far below the rounding to single precision, covers that.
        rounded[0][axis] = roundedDown(lowerOffset(box.minPoint[axis], base[axis]) * scale - 0x1p-100);
        rounded[1][axis] = roundedUp(upperOffset(box.maxPoint[axis], base[axis]) * scale + 0x1p-100);
    }
    return rounded;
}

void BoxFrame::place(BoxQuad& quad, std::size_t lane, const Box& box) const {
    const auto [lower, upper] = bounds(box);
    for (const Direction axis : allDirections) {
        quad.lower[axis][lane] = lower[axis];
        quad.upper[axis][lane] = upper[axis];
    }
}

Point BoxFrame::local(const Point& point) const {
    return {(point[0] - base[0]) * scale, (point[1] - base[1]) * scale, (point[2] - base[2]) * scale};
}

QuadRay::QuadRay(const Ray& ray, const BoxFrame& frame, const RayRange& range) {
    everything = true;
    if (!frame.fitted) return;
    Point origin{};
    double distance = 0;
    for (const Direction axis : allDirections) {
        origin[axis] = (ray.origin[axis] - frame.base[axis]) * frame.scale;
        distance = std::max(distance, std::abs(origin[axis]));
    }
    const double slack = ray.slack * frame.scale;
    if (!(distance <= 0x1p60 && slack <= 0x1p60)) return;
    const double widening = slack + 0x1p-20 * (2 + distance);
    for (const Direction axis : allDirections) {
        low[axis] = roundedDownNear(origin[axis] - widening);
        high[axis] = roundedUpNear(origin[axis] + widening);
        // The direction's largest component lies in [1, 2) (Ray).
        parallel[axis] = !(std::abs(ray.direction[axis]) >= 0x1p-60);
        inverse[axis] = parallel[axis] ? 0.0f : static_cast<float>(ray.inverse[axis]);
    }
    tMin = roundedDownNear(parameter(frame, range.tMin));
    tMax = roundedUpNear(parameter(frame, range.tMax));
    everything = false;
}

// Parameters scale with the frame (the direction does not). Within a box a parameter is below
// 2^62 in size, so clamping at 2^100 (infinities included) keeps every decision.
double QuadRay::parameter(const BoxFrame& frame, double t) { return std::clamp(t * frame.scale, -0x1p100, 0x1p100); }

void QuadRay::narrow(const BoxFrame& frame, double end) {
    if (everything) return;
    tMax = std::min(tMax, roundedUpNear(parameter(frame, end)));
}

QuadPoint::QuadPoint(const Point& point, const BoxFrame& frame, double searchSlack) {
    everything = !frame.fitted;
    scale = frame.scale;
    for (const Direction axis : allDirections) local[axis] = (point[axis] - frame.base[axis]) * frame.scale;
    // The move rounds by under 2^-52 of the point's offset, far inside the slack the search adds.
    slack = searchSlack * frame.scale;
}

double QuadPoint::within(double distance) const {
    // Rounded up by far more than its three operations can round down, and widened by the slack.
    const double reach = (distance * scale + slack) * (1 + 0x1p-40);
    return reach * reach * (1 + 0x1p-40);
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
