#pragma once

#include <kdtree/Ray.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kdtree {

// A box in single precision, as offsets from a base point near it, rounded outwards: it holds
// the true box whole in half the bytes. Offsets from the base keep single precision fine near
// the mesh, wherever the mesh lies.
struct CompactBox {
    std::array<float, 3> lower;
    std::array<float, 3> upper;
};

CompactBox compactBox(const Box& box, const Point& base);

// A ray as compact boxes of one base meet it: its widened origin moved to the base. The
// subtraction rounds by far less than the slack.
struct LocalRay {
    LocalRay() = default;
    LocalRay(const Ray& ray, const Point& base) : inverse(ray.inverse), parallel(ray.parallel) {
        for (const Direction axis : allDirections) {
            low[axis] = ray.originLow[axis] - base[axis];
            high[axis] = ray.originHigh[axis] - base[axis];
        }
    }

    Point low{}, high{}, inverse{};
    std::array<bool, 3> parallel{};
};

namespace detail {

using FloatLanes = float __attribute__((vector_size(16)));
using FloatLaneMask = decltype(FloatLanes{} < FloatLanes{});

inline bool metAndNotEmpty(bool inside, bool empty) { return inside && !empty; }
// Inlined wherever called: eight-lane masks and values pass between these helpers, and a call that
// is not inlined would pass them by different conventions with and without AVX (which GCC warns
// of, though no such call is left).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <typename LaneMask>
[[gnu::always_inline]] inline LaneMask metAndNotEmpty(LaneMask inside, LaneMask empty) {
    return inside & ~empty;
}

// The slab test, written once over a number that is a double (one box) or four lanes of floats
// (four boxes, side by side), for a ray whose widened origin is [low, high] in the boxes' own
// coordinates. Bounds are ordered, so the near crossing of an axis is the lesser of its two in
// either direction (rounding is monotone): no branch waits on the sign of the ray's direction,
// which walks of many rays taken in turn make unpredictable. Met unless plainly empty: a NaN
// meets. `lowerAt(axis)` and `upperAt(axis)` give the bounds as that number.
// `tMin` and `tMax` narrow to the part of the range within the slabs (the entry and exit of each
// lane's box).
template <typename Real, typename LocalRayLike, typename Lower, typename Upper>
[[gnu::always_inline]] inline auto slabsClip(const LocalRayLike& ray, const Lower& lowerAt, const Upper& upperAt, Real& tMin, Real& tMax) {
    decltype(Real{} < Real{}) inside = Real{} == Real{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const Real low = lowerAt(axis);
        const Real high = upperAt(axis);
        if (ray.parallel[axis]) {
            inside &= (ray.high[axis] >= low) & (ray.low[axis] <= high);
            continue;
        }
        const Real tLow = (low - ray.high[axis]) * ray.inverse[axis];
        const Real tHigh = (high - ray.low[axis]) * ray.inverse[axis];
        const Real near = tHigh < tLow ? tHigh : tLow;
        const Real far = tLow < tHigh ? tHigh : tLow;
        tMin = tMin < near ? near : tMin;
        tMax = far < tMax ? far : tMax;
    }
    return metAndNotEmpty(inside, tMin > tMax);
}

template <typename Real, typename LocalRayLike, typename Lower, typename Upper>
[[gnu::always_inline]] inline auto slabsMet(const LocalRayLike& ray, const Lower& lowerAt, const Upper& upperAt, Real tMin, Real tMax) {
    return slabsClip(ray, lowerAt, upperAt, tMin, tMax);
}
#pragma GCC diagnostic pop

}  // namespace detail

// Whether the ray meets the slabs [lower, upper] (lower <= upper on every axis, as in every compact
// and grid box) within `range`: what clipToSlabs decides.
template <typename Bounds>
bool meetsOrderedSlabs(const LocalRay& ray, const Bounds& lower, const Bounds& upper, const RayRange& range) {
    return detail::slabsMet<double>(
        ray, [&](std::size_t axis) { return static_cast<double>(lower[axis]); },
        [&](std::size_t axis) { return static_cast<double>(upper[axis]); }, range.tMin, range.tMax);
}

// Whether the ray meets the box, widened by the ray's slack, within `range` (as clipToBox).
inline bool meets(const LocalRay& ray, const CompactBox& box, const RayRange& range) {
    return meetsOrderedSlabs(ray, box.lower, box.upper, range);
}

// Four boxes side by side, one a lane, in single precision: offsets from a frame's base scaled by
// its power of two, rounded outwards. Tested together in one pass of four-lane arithmetic.
struct BoxQuad {
    std::array<std::array<float, 4>, 3> lower;  // [axis][lane]
    std::array<std::array<float, 4>, 3> upper;
};

// Where the boxes of a BoxQuad are measured from: offsets from `base` times a power of two, so that
// the boxes of a group span about 1 whatever the mesh's unit and place, and single precision
// (with its narrow range of exponents) is as fine near every group.
class BoxFrame {
public:
    BoxFrame() = default;
    // Fitted to `bounds`; where their extent is not a finite number, every box is met.
    explicit BoxFrame(const Box& bounds);

    // Lane `lane` of `quad` set to hold `box` (which must lie within the bounds) whole.
    void place(BoxQuad& quad, std::size_t lane, const Box& box) const;
    // The bounds of `box` (which must lie within the frame's bounds) in the frame's units,
    // rounded outwards: lower, then upper, an axis each.
    std::array<std::array<float, 3>, 2> bounds(const Box& box) const;
    // A point in the frame's units: its offset from the base times the scale (rounded as one
    // subtraction), and a length in them (exact, but out of the normal range).
    Point local(const Point& point) const;
    double length(double value) const { return value * scale; }
    bool isFitted() const { return fitted; }

private:
    friend struct QuadRay;
    friend struct QuadPoint;
    Point base{};
    double scale = 1;
    bool fitted = false;
};

// A ray prepared to meet the boxes of one frame, four at a time.
//
// Single precision rounds by 2^-24 where the boxes' bounds are rounded outwards: a crossing
// computed from the origin, a bound and the inverse direction is the exact crossing of a plane
// moved by under 2^-21 of (2 + the origin's scaled distance from the base), for |t * direction| never
// exceeds that distance within a box. The origin is widened by the ray's slack plus 2^-20 of the
// same: every computed crossing is then that of a box at least as wide as the box widened by the
// slack, and a box the exact ray meets within the range is never skipped. Axes along which the
// ray moves by under 2^-60 of its largest step are decided by the origin's coordinate, as
// parallel ones; an origin over 2^60 of the frame's span away meets every box.
struct QuadRay {
    QuadRay() = default;
    QuadRay(const Ray& ray, const BoxFrame& frame, const RayRange& range);
    // Ends the range at tMax, where that is nearer than its end (rounded outwards as the range).
    void narrow(const BoxFrame& frame, double tMax);

    std::array<float, 3> low{}, high{}, inverse{};
    std::array<bool, 3> parallel{};
    float tMin = 0, tMax = 0;
    bool everything = false;

private:
    // A ray parameter as the frame's boxes measure it.
    static double parameter(const BoxFrame& frame, double t);
};

// Which lanes of `quad` (bit i: lane i) the ray meets within its range.
inline unsigned meetsQuad(const QuadRay& ray, const BoxQuad& quad) {
    using detail::FloatLanes;
    if (ray.everything) return 0xF;
    const auto load = [](const std::array<float, 4>& lanes) {
        FloatLanes loaded;
        __builtin_memcpy(&loaded, lanes.data(), sizeof(FloatLanes));
        return loaded;
    };
    const detail::FloatLaneMask met = detail::slabsMet<FloatLanes>(
        ray, [&](std::size_t axis) { return load(quad.lower[axis]); },
        [&](std::size_t axis) { return load(quad.upper[axis]); }, FloatLanes{} + ray.tMin, FloatLanes{} + ray.tMax);
    return static_cast<unsigned>((met[0] & 1) | (met[1] & 2) | (met[2] & 4) | (met[3] & 8));
}

// A point prepared to measure its distance to the boxes of one frame, four at a time, for a search
// of the nearest object. Distances are squared and in the frame's units; a box passes while its
// distance is at most a bound that the search sets in the caller's units (within), widened by the
// search's slack: the rounding of the point's move into the frame and of the objects' own distance
// computations, which make a box's object look nearer than its box by at most that much.
struct QuadPoint {
    QuadPoint() = default;
    QuadPoint(const Point& point, const BoxFrame& frame, double slack);
    // The squared distance in the frame's units below which a box may hold an object at most
    // `distance` (caller's units) from the point.
    double within(double distance) const;

    Point local{};
    double scale = 1;
    double slack = 0;
    bool everything = false;
};

// The squared distance from the point to each lane's box of `quad`, in the frame's units (0 for
// every lane where the frame is not fitted).
inline std::array<double, 4> squaredGaps(const QuadPoint& point, const BoxQuad& quad) {
    std::array<double, 4> sums{};
    if (point.everything) return sums;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const double below = static_cast<double>(quad.lower[axis][lane]) - point.local[axis];
            const double above = point.local[axis] - static_cast<double>(quad.upper[axis][lane]);
            const double gap = std::max(std::max(below, above), 0.0);
            sums[lane] += gap * gap;
        }
    }
    return sums;
}

// A box in 16-bit steps of a BoxGrid: 12 bytes, holding the true box whole.
struct GridBox {
    std::array<std::uint16_t, 3> lower;
    std::array<std::uint16_t, 3> upper;
};

// Steps fitted to the bounds of a group of boxes, a power of two per axis, so that a step count
// times its step is exact and a ray meets a GridBox exactly as it meets that box of doubles.
class BoxGrid {
public:
    BoxGrid() = default;
    // Fitted to `bounds`; empty where the bounds are too large for exact steps.
    explicit BoxGrid(const Box& bounds);

    bool empty() const { return !fitted; }
    const Point& base() const { return origin; }
    // The smallest grid box that holds `box`, which must lie within the bounds.
    GridBox enclose(const Box& box) const;

    // A grid box's bounds as offsets from the base, for meetsOrderedSlabs.
    struct Corner {
        const std::array<std::uint16_t, 3>& steps;
        const std::array<double, 3>& size;
        double operator[](std::size_t axis) const { return steps[axis] * size[axis]; }
    };
    Corner lower(const GridBox& box) const { return {box.lower, step}; }
    Corner upper(const GridBox& box) const { return {box.upper, step}; }

private:
    Point origin{};
    std::array<double, 3> step{};
    bool fitted = false;
};

// Whether the ray, moved to the grid's base, meets the grid box widened by its slack within `range`.
inline bool meets(const LocalRay& ray, const BoxGrid& grid, const GridBox& box, const RayRange& range) {
    return meetsOrderedSlabs(ray, grid.lower(box), grid.upper(box), range);
}

}  // namespace kdtree
