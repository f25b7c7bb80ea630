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

using BoxLanes = double __attribute__((vector_size(16)));
using BoxLaneMask = decltype(BoxLanes{} < BoxLanes{});

inline bool metAndNotEmpty(bool inside, bool empty) { return inside && !empty; }
inline BoxLaneMask metAndNotEmpty(BoxLaneMask inside, BoxLaneMask empty) { return inside & ~empty; }

// The slab test, written once over a number that is a double or two lanes of them (a box a lane):
// every lane takes the scalar test's operations in the same order, the ternaries resolving ties and
// NaN as std::min and std::max do, so that boxes tested side by side are decided as alone.
// `lowerAt(axis)` and `upperAt(axis)` give the bounds as that number.
template <typename Real, typename Lower, typename Upper>
auto slabsMet(const LocalRay& ray, const Lower& lowerAt, const Upper& upperAt, const RayRange& range) {
    Real tMin = Real{} + range.tMin;
    Real tMax = Real{} + range.tMax;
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

}  // namespace detail

// Whether the ray meets the slabs [lower, upper] (lower <= upper on every axis, as in every compact
// and grid box) within `range`: what clipToSlabs decides. With ordered bounds the near crossing of
// an axis is the lesser of its two in either direction (rounding is monotone), so no branch waits
// on the sign of the ray's direction, which walks of many rays taken in turn make unpredictable.
template <typename Bounds>
bool meetsOrderedSlabs(const LocalRay& ray, const Bounds& lower, const Bounds& upper, const RayRange& range) {
    return detail::slabsMet<double>(
        ray, [&](std::size_t axis) { return static_cast<double>(lower[axis]); },
        [&](std::size_t axis) { return static_cast<double>(upper[axis]); }, range);
}

// Whether the ray meets the box, widened by the ray's slack, within `range` (as clipToBox).
inline bool meets(const LocalRay& ray, const CompactBox& box, const RayRange& range) {
    return meetsOrderedSlabs(ray, box.lower, box.upper, range);
}

// Which of two compact boxes the ray meets within `range` (bit 0: the first, bit 1: the second),
// each decided exactly as meets() decides it, two lanes at a time.
inline unsigned meetsEach(const LocalRay& ray, const CompactBox& first, const CompactBox& second,
                          const RayRange& range) {
    using detail::BoxLanes;
    const detail::BoxLaneMask met = detail::slabsMet<BoxLanes>(
        ray, [&](std::size_t axis) { return BoxLanes{first.lower[axis], second.lower[axis]}; },
        [&](std::size_t axis) { return BoxLanes{first.upper[axis], second.upper[axis]}; }, range);
    return static_cast<unsigned>(met[0] & 1) | static_cast<unsigned>(met[1] & 2);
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
