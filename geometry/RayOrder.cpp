#include <kdtree/Parallel.h>
#include <kdtree/PointMath.h>
#include <kdtree/RayOrder.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <limits>
#include <utility>

namespace kdtree {

namespace {

constexpr std::uint32_t cellsPerAxis = std::uint32_t{1} << PathKeys::pathKeyBits;

// A cell's bits spread for interleaving: bit b of the cell goes to bit 6 * b + 5 of the key, and
// coordinate c's spread cell, shifted right by c, fills bits 6 * b + 5 - c.
constexpr std::array<std::uint32_t, cellsPerAxis> spreadCells = [] {
    std::array<std::uint32_t, cellsPerAxis> spread{};
    for (std::uint32_t cell = 0; cell < cellsPerAxis; ++cell)
        for (int bit = 0; bit < PathKeys::pathKeyBits; ++bit)
            spread[cell] |= (cell >> bit & 1u) << (6 * bit + 5);
    return spread;
}();

}  // namespace

PathKeys::PathKeys(const Box& cellBox) : box(cellBox) {
    for (const Direction axis : allDirections) {
        const double extent = box.maxPoint[axis] - box.minPoint[axis];
        scale[axis] = extent > 0 && extent < std::numeric_limits<double>::infinity() ? cellsPerAxis / extent : 0.0;
    }
}

std::array<std::uint32_t, 2> PathKeys::pair(const Point& origin0, const Point& direction0, const Point& origin1,
                                            const Point& direction1) const {
    // Two rays side by side, a lane each, which halves the divisions and conversions a key takes.
    // A plain slab clip, inline: Box::rayBoxIntersection, out of line, took the key from 25 to 58
    // ns. An axis the ray does not move along gives infinite or NaN parameters, which the
    // selections below pass over or turn into a miss (each chooses as std::min or std::max
    // would); either only orders the ray.
    using Lanes = double __attribute__((vector_size(16)));
    using Cells = long long __attribute__((vector_size(16)));
    constexpr double infinity = std::numeric_limits<double>::infinity();
    Lanes tNear{0.0, 0.0};
    Lanes tFar{infinity, infinity};
    std::array<Lanes, 3> origin, direction;
    for (const Direction axis : allDirections) {
        origin[axis] = Lanes{origin0[axis], origin1[axis]};
        direction[axis] = Lanes{direction0[axis], direction1[axis]};
        const Lanes inverse = 1.0 / direction[axis];
        const Lanes tLow = (box.minPoint[axis] - origin[axis]) * inverse;
        const Lanes tHigh = (box.maxPoint[axis] - origin[axis]) * inverse;
        const Lanes low = tHigh < tLow ? tHigh : tLow;
        const Lanes high = tLow < tHigh ? tHigh : tLow;
        tNear = tNear < low ? low : tNear;
        tFar = high < tFar ? high : tFar;
    }
    // Where the half-lines enter and leave, in cells. The clamping is written as selections,
    // which compile without branches (whether a point lies outside is not predictable), and
    // turns NaN into 0 before any conversion to an integer.
    std::array<std::uint32_t, 2> keys{0, 0};
    for (std::size_t coordinate = 0; coordinate < 6; ++coordinate) {
        const std::size_t axis = coordinate % 3;
        Lanes cell = (origin[axis] + (coordinate < 3 ? tNear : tFar) * direction[axis] - box.minPoint[axis]) * scale[axis];
        cell = cell > 0.0 ? cell : Lanes{};
        cell = cell < cellsPerAxis - 1.0 ? cell : Lanes{} + (cellsPerAxis - 1.0);
        const Cells cells = __builtin_convertvector(cell, Cells);
        for (std::size_t lane = 0; lane < 2; ++lane)
            keys[lane] |= spreadCells[static_cast<std::uint32_t>(cells[lane])] >> coordinate;
    }
    const auto met = tNear <= tFar;
    for (std::size_t lane = 0; lane < 2; ++lane) keys[lane] = met[lane] ? keys[lane] : miss;
    return keys;
}

std::uint32_t PathKeys::operator()(const Point& origin, const Point& direction) const {
    return pair(origin, direction, origin, direction)[0];
}

void PathKeys::operator()(std::span<const Point> origins, std::span<const Point> rays, std::size_t first,
                          std::size_t last, std::uint32_t* keys) const {
    std::size_t i = first;
    for (; i + 1 < last; i += 2) {
        const std::array<std::uint32_t, 2> both =
            pair(rowFor(origins, i), rowFor(rays, i), rowFor(origins, i + 1), rowFor(rays, i + 1));
        keys[i - first] = both[0];
        keys[i + 1 - first] = both[1];
    }
    if (i < last) keys[i - first] = (*this)(rowFor(origins, i), rowFor(rays, i));
}

ColumnKeys::ColumnKeys(const Box& box, const Point& direction) {
    // Across the direction: its cross products with the axis it moves along least, and with that.
    Point least{0.0, 0.0, 0.0};
    const auto magnitudes = std::array<double, 3>{std::abs(direction[X]), std::abs(direction[Y]), std::abs(direction[Z])};
    least[static_cast<std::size_t>(std::min_element(magnitudes.begin(), magnitudes.end()) - magnitudes.begin())] = 1.0;
    across[0] = cross(direction, least);
    across[1] = cross(direction, across[0]);
    constexpr double columns = std::uint32_t{1} << columnKeyBits;
    for (std::size_t k = 0; k < 2; ++k) {
        double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
        for (unsigned corner = 0; corner < 8; ++corner) {
            Point at{};
            for (const Direction axis : allDirections)
                at[axis] = (corner >> axis & 1u) != 0 ? box.maxPoint[axis] : box.minPoint[axis];
            const double along = dot(across[k], at);
            lowest = std::min(lowest, along);
            highest = std::max(highest, along);
        }
        const double extent = highest - lowest;
        low[k] = std::isfinite(lowest) ? lowest : 0.0;
        scale[k] = extent > 0 && extent < std::numeric_limits<double>::infinity() ? columns / extent : 0.0;
    }
}

std::uint32_t ColumnKeys::operator()(const Point& origin, const Point&) const {
    constexpr double lastColumn = (std::uint32_t{1} << columnKeyBits) - 1;
    std::uint32_t key = 0;
    for (std::size_t k = 0; k < 2; ++k) {
        double column = (dot(across[k], origin) - low[k]) * scale[k];
        // Selections, as in the path keys: NaN becomes 0 before any conversion.
        column = column > 0.0 ? column : 0.0;
        column = column < lastColumn ? column : lastColumn;
        const auto bits = static_cast<std::uint32_t>(column);
        for (int bit = 0; bit < columnKeyBits; ++bit) key |= (bits >> bit & 1u) << (2 * bit + 1 - k);
    }
    return key;
}

void ColumnKeys::operator()(std::span<const Point> origins, std::span<const Point> rays, std::size_t first,
                            std::size_t last, std::uint32_t* keys) const {
    for (std::size_t i = first; i < last; ++i) keys[i - first] = (*this)(rowFor(origins, i), rowFor(rays, i));
}

RayOrder inputOrder(std::size_t count) {
    MappedList<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return {std::move(order), true};
}

namespace {

// The order of the rays' keys (Keys: PathKeys or ColumnKeys), as coherentOrder gives it.
template <typename Keys>
RayOrder orderByKeys(const Keys& keys, std::span<const Point> origins, std::span<const Point> rays, bool keepCoherent) {
    // Sort entries hold the key above the ray's index; once sorted, the indices alone are the order.
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    constexpr int indexBits = 64 - PathKeys::keyBits;
    const std::size_t count = rayCount(origins, rays);
    // Below a hundred rays the sort's passes over its buckets cost more than the cache hits save.
    constexpr std::size_t fewRays = 100;
    if (count < fewRays || count >= std::size_t{1} << indexBits) return inputOrder(count);
    const auto keyOf = [&](std::size_t i) { return keys(rowFor(origins, i), rowFor(rays, i)); };
    // Rays that come in coherent order already (a camera's, row by row) keep it, where the caller
    // asks (keepCoherent): most neighbours
    // that meet the box then share their path's key (nine in ten of a 1024-pixel camera's), and the
    // sort would cost more than it gives (a tenth of a camera batch on a small mesh); random rays
    // hardly ever do. A few hundred neighbours, spread over the batch, tell; pairs that both miss
    // the box say nothing.
    if (keepCoherent) {
        constexpr std::size_t samples = 256;
        std::size_t meeting = 0, shared = 0;
        for (std::size_t k = 0; k < samples; ++k) {
            // Spread by the golden ratio: even strides would fall on the same columns of an image
            // whose width divides them.
            const double spread = static_cast<double>(k) * 0.6180339887498949;
            const auto i = static_cast<std::size_t>((spread - std::floor(spread)) * static_cast<double>(count - 1));
            const std::uint32_t key = keyOf(i), next = keyOf(i + 1);
            if (key == Keys::miss && next == Keys::miss) continue;
            ++meeting;
            shared += key == next ? 1 : 0;
        }
        if (2 * shared >= meeting) return inputOrder(count);
    }
    // A stable radix sort by key, half of the key's bits a pass, from the entries to a scratch list
    // and back, each pass on every core: each part of the list counts its digits, the parts' runs
    // of each digit are laid out in part order (so the sort stays stable), and each part then
    // moves its entries to its runs. With the passes on one core, the ordering was a seventh of a
    // million random rays' batch on fifteen cores (4.3 of 29 ms on the terrain), half of it theirs.
    constexpr int passBits = PathKeys::keyBits / 2;
    constexpr std::size_t digits = std::size_t{1} << passBits;
    constexpr std::size_t indexMask = (std::size_t{1} << indexBits) - 1;
    const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    const std::size_t parts = std::clamp<std::size_t>(count / 8192, 1, threads);
    const auto partBegin = [&](std::size_t part) { return count * part / parts; };
    // runs[part * digits + digit]: where the part's entries of that digit go next.
    std::vector<std::size_t> runs(parts * digits);
    const auto forEachPart = [&](const auto& work) {
        tbb::parallel_for(std::size_t{0}, parts, [&](std::size_t part) { work(part, partBegin(part), partBegin(part + 1)); },
                          tbb::static_partitioner());
    };
    const auto layOutRuns = [&] {
        std::size_t at = 0;
        for (std::size_t digit = 0; digit < digits; ++digit)
            for (std::size_t part = 0; part < parts; ++part) {
                const std::size_t length = runs[part * digits + digit];
                runs[part * digits + digit] = at;
                at += length;
            }
    };
    // One pass: `from`'s entries to their runs in `to` by the digit at `shift`, `mask` kept of each.
    const auto pass = [&](const std::size_t* from, std::size_t* to, int shift, std::size_t mask) {
        std::fill(runs.begin(), runs.end(), std::size_t{0});
        forEachPart([&](std::size_t part, std::size_t begin, std::size_t end) {
            std::size_t* const counts = runs.data() + part * digits;
            for (std::size_t i = begin; i < end; ++i) ++counts[from[i] >> shift & (digits - 1)];
        });
        // Counts a cancelled loop left short would lay out runs its entries overrun.
        throwIfCancelled();
        layOutRuns();
        forEachPart([&](std::size_t part, std::size_t begin, std::size_t end) {
            std::size_t* const next = runs.data() + part * digits;
            for (std::size_t i = begin; i < end; ++i) to[next[from[i] >> shift & (digits - 1)]++] = from[i] & mask;
        });
    };
    MappedList<std::size_t> entries(count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096), [&](const tbb::blocked_range<std::size_t>& range) {
        // Keys two rays a step (the ordering's time a fifth less than one ray a step).
        std::array<std::uint32_t, 256> batch;
        for (std::size_t from = range.begin(); from < range.end(); from += batch.size()) {
            const std::size_t to = std::min(range.end(), from + batch.size());
            keys(origins, rays, from, to, batch.data());
            for (std::size_t i = from; i < to; ++i) entries[i] = std::size_t{batch[i - from]} << indexBits | i;
        }
    });
    throwIfCancelled();
    MappedList<std::size_t> scratch(count);
    pass(entries.data(), scratch.data(), indexBits, ~std::size_t{0});
    pass(scratch.data(), entries.data(), indexBits + passBits, indexMask);
    return {std::move(entries), false};
}

}  // namespace

RayOrder coherentOrder(std::span<const Point> origins, std::span<const Point> rays, const Box& box,
                       bool keepCoherent) {
    return orderByKeys(PathKeys(box), origins, rays, keepCoherent);
}

RayOrder columnOrder(std::span<const Point> origins, std::span<const Point> rays, const Box& box,
                     bool keepCoherent) {
    if (rays.empty()) return {};
    return orderByKeys(ColumnKeys(box, rays[0]), origins, rays, keepCoherent);
}

bool alongOneDirection(std::span<const Point> rays) {
    constexpr std::size_t samples = 64;
    if (rays.empty()) return false;
    for (std::size_t k = 1; k <= samples; ++k)
        if (rays[k * (rays.size() - 1) / samples] != rays[0]) return false;
    return true;
}

}  // namespace kdtree
