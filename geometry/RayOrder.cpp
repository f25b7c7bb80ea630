#include <kdtree/RayOrder.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <limits>

namespace kdtree {

namespace {

constexpr std::uint32_t cellsPerAxis = std::uint32_t{1} << PathKeys::pathKeyBits;

// The cell of x from `low` at `scale` cells per unit; outside values and NaN go to the end
// cells before any conversion to an integer.
std::uint32_t cellOf(double x, double low, double scale) {
    const double cell = (x - low) * scale;
    if (!(cell >= 1.0)) return 0;
    if (cell >= cellsPerAxis - 1) return cellsPerAxis - 1;
    return static_cast<std::uint32_t>(cell);
}

}  // namespace

PathKeys::PathKeys(const Box& cellBox) : box(cellBox) {
    for (const Direction axis : allDirections) {
        const double extent = box.maxPoint[axis] - box.minPoint[axis];
        scale[axis] = extent > 0 && extent < std::numeric_limits<double>::infinity() ? cellsPerAxis / extent : 0.0;
    }
}

std::uint32_t PathKeys::operator()(const Point& origin, const Point& direction) const {
    // A plain slab clip: an axis the ray does not move along gives infinite or NaN parameters,
    // which the comparisons below pass over or turn into a miss; either only orders the ray.
    double tNear = 0.0;
    double tFar = std::numeric_limits<double>::infinity();
    for (const Direction axis : allDirections) {
        const double inverse = 1.0 / direction[axis];
        const double tLow = (box.minPoint[axis] - origin[axis]) * inverse;
        const double tHigh = (box.maxPoint[axis] - origin[axis]) * inverse;
        tNear = std::max(tNear, std::min(tLow, tHigh));
        tFar = std::min(tFar, std::max(tLow, tHigh));
    }
    if (!(tNear <= tFar)) return miss;
    std::array<std::uint32_t, 6> cells{};
    for (const Direction axis : allDirections) {
        cells[axis] = cellOf(origin[axis] + tNear * direction[axis], box.minPoint[axis], scale[axis]);
        cells[3 + axis] = cellOf(origin[axis] + tFar * direction[axis], box.minPoint[axis], scale[axis]);
    }
    std::uint32_t key = 0;
    for (int bit = pathKeyBits - 1; bit >= 0; --bit) {
        for (const std::uint32_t cell : cells) key = key << 1 | (cell >> bit & 1u);
    }
    return key;
}

std::vector<std::size_t> coherentOrder(std::span<const Point> origins, std::span<const Point> rays, const Box& box) {
    // Sort entries hold the key above the ray's index.
    constexpr int indexBits = 64 - PathKeys::keyBits;
    const std::size_t count = rays.size();
    std::vector<std::size_t> order(count);
    // Below a hundred rays the sort's passes over its buckets cost more than the cache hits save.
    constexpr std::size_t fewRays = 100;
    if (count < fewRays || count >= std::uint64_t{1} << indexBits) {
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        return order;
    }
    const PathKeys keys(box);
    std::vector<std::uint64_t> entries(count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i)
            entries[i] = std::uint64_t{keys(origins[origins.size() == 1 ? 0 : i], rays[i])} << indexBits | i;
    });
    // A stable radix sort by key, half of the key's bits a pass.
    constexpr int passBits = PathKeys::keyBits / 2;
    constexpr std::uint64_t passMask = (std::uint64_t{1} << passBits) - 1;
    std::vector<std::uint64_t> sorted(count);
    for (int shift = indexBits; shift < 64; shift += passBits) {
        std::vector<std::size_t> starts(passMask + 2, 0);
        for (const std::uint64_t entry : entries) ++starts[(entry >> shift & passMask) + 1];
        for (std::size_t bucket = 1; bucket < starts.size(); ++bucket) starts[bucket] += starts[bucket - 1];
        for (const std::uint64_t entry : entries) sorted[starts[entry >> shift & passMask]++] = entry;
        entries.swap(sorted);
    }
    constexpr std::uint64_t indexMask = (std::uint64_t{1} << indexBits) - 1;
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::size_t>(entries[i] & indexMask);
    return order;
}

}  // namespace kdtree
