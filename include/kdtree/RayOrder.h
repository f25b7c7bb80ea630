#pragma once

#include <kdtree/Box.h>
#include <kdtree/HugePages.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kdtree {

// Row i of what a batch gives once for every ray or once per ray (its origins, its directions,
// its limits).
template <typename Row>
const Row& rowFor(std::span<const Row> rows, std::size_t i) {
    return rows[rows.size() == 1 ? 0 : i];
}

// Codes of where rays' half-lines enter and leave a box: a Morton code of both points,
// `pathKeyBits` bits a coordinate, so that rays of nearby codes take nearby paths through the
// box. Rays that miss the box get the largest code. Any input gives a code (NaN and infinite
// points fall into the box's end cells): a code only ever orders work, never decides an answer.
class PathKeys {
public:
    static constexpr int pathKeyBits = 4;
    static constexpr int keyBits = 6 * pathKeyBits;
    static constexpr std::uint32_t miss = (std::uint32_t{1} << keyBits) - 1;

    explicit PathKeys(const Box& box);
    std::uint32_t operator()(const Point& origin, const Point& direction) const;
    // The keys of rays first to last (as operator() gives them), ray i along rowFor(rays, i) from
    // rowFor(origins, i), written to keys[i - first].
    void operator()(std::span<const Point> origins, std::span<const Point> rays, std::size_t first, std::size_t last,
                    std::uint32_t* keys) const;

private:
    // The keys of two rays, as one would give them alone.
    std::array<std::uint32_t, 2> pair(const Point& origin0, const Point& direction0, const Point& origin1,
                                      const Point& direction1) const;

    Box box;
    Point scale;  // cells per unit length along each axis; 0 where the box is flat or overflows
};

// Codes of where rays along one direction cross the plane across it: a Morton code of the two
// coordinates there, `columnKeyBits` bits each, across the shadow of the box. Rays of one code
// pass through one narrow column of the box, and a walk of one finds most of what the next needs
// in the caches (with path keys, which cut the box in sixteen a side, parallel rays from points
// all over it shared far less). Every input gives a code below PathKeys::miss (NaN and infinite
// coordinates fall into the end columns): a code only ever orders work.
class ColumnKeys {
public:
    static constexpr int columnKeyBits = 11;
    static_assert(2 * columnKeyBits < PathKeys::keyBits);
    static constexpr std::uint32_t miss = PathKeys::miss;  // never given: every line crosses the plane

    ColumnKeys(const Box& box, const Point& direction);
    // The key of a ray from `origin` along the keys' own direction (the one given is not read: it
    // is there so that both kinds of key are called alike).
    std::uint32_t operator()(const Point& origin, const Point& direction) const;
    // As PathKeys' batch: the keys of rays first to last, written to keys[i - first].
    void operator()(std::span<const Point> origins, std::span<const Point> rays, std::size_t first, std::size_t last,
                    std::uint32_t* keys) const;

private:
    std::array<Point, 2> across;  // two directions across the rays'
    std::array<double, 2> low{}, scale{};  // where the box's shadow starts along each; columns a unit
};

// Indices of rays, in the order they are walked (order[slot]: the ray walked in that slot): as
// long as a batch, given back to the system once it is answered.
class RayOrder {
public:
    RayOrder() = default;
    RayOrder(MappedList<std::size_t> rays, bool asTheyCome) : slots(std::move(rays)), inInputOrder(asTheyCome) {}

    std::size_t operator[](std::size_t slot) const { return slots[slot]; }
    std::size_t size() const { return slots.size(); }
    bool empty() const { return slots.empty(); }
    // Whether ray i is walked in slot i: what is kept by slot is then in the rays' own order.
    bool asTheyCome() const { return inInputOrder; }

private:
    MappedList<std::size_t> slots;
    bool inInputOrder = false;
};

// 0, 1, ..., count - 1: rays taken as they come.
RayOrder inputOrder(std::size_t count);

// The number of rays of a batch that gives its origins and its directions each once for every
// ray or once per ray.
inline std::size_t rayCount(std::span<const Point> origins, std::span<const Point> rays) {
    return rays.size() == 1 ? origins.size() : rays.size();
}

// The rays' indices in the order of their path keys through `box` (ties in index order), ray i
// along rowFor(rays, i) from rowFor(origins, i): rayCount of them. Answering many rays in this
// order finds the nodes, leaves and vertices the previous rays loaded still in the caches.
// Fewer than a hundred rays keep their own order, and so do rays that come in such an order
// already (most neighbours of one key, as a camera's rows), unless `keepCoherent` is false.
RayOrder coherentOrder(std::span<const Point> origins, std::span<const Point> rays, const Box& box,
                       bool keepCoherent = true);

// The same for rays along one direction, rays[0]'s, by their column keys: rays that follow each
// other then share their paths through the box. (Points ordered for their own queries want
// their neighbours in space, which path keys give and columns do not.)
RayOrder columnOrder(std::span<const Point> origins, std::span<const Point> rays, const Box& box,
                     bool keepCoherent = true);

// Whether rays all go along one direction, as a sample of 64 of them tells (one direction for
// every ray does): whichever the answer, either order is a valid one, and the sample only
// chooses the faster.
bool alongOneDirection(std::span<const Point> rays);

}  // namespace kdtree
