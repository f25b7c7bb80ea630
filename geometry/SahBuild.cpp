#include <kdtree/Parallel.h>
#include <kdtree/SahBuild.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace kdtree {

namespace {

constexpr std::size_t binCount = 16;
// Below this depth only median splits: they halve the count, so the depth stays below sahMaxDepth.
constexpr std::size_t sahDepth = 28;
constexpr double traversalCost = 1.0;
// Nodes of fewer boxes than this are swept exactly where leaves test several boxes at once.
constexpr std::uint32_t exactSweepBelow = 64;
// Nodes of at least this many boxes have their two sides built side by side. A fresh tree's
// first ray meets leaves of a hundred thousand triangles (a flat stretch of terrain no plane
// divides), whose hierarchy was the longest task of that first answer, on one core.
constexpr std::uint32_t parallelBelowSize = 8192;

// Adds `count` boxes bounded by `box` to a group of `groupCount` boxes bounded by `group`.
void include(Box& group, std::uint32_t& groupCount, const Box& box, std::uint32_t count) {
    if (count == 0) return;
    if (groupCount == 0)
        group = box;
    else
        grow(group, box);
    groupCount += count;
}

double centroid(const Box& box, Direction axis) { return 0.5 * box.minPoint[axis] + 0.5 * box.maxPoint[axis]; }

class SahBuild {
public:
    // The hierarchy of positions [first, last) of the order, its root nodes[0], as a node at `depth`.
    SahBuild(std::span<const Box> boxList, std::vector<std::uint32_t>& positions, const SahSettings& chosen,
             std::uint32_t first, std::uint32_t last, std::size_t depth)
        : boxes(boxList), order(positions), settings(chosen) {
        nodes.reserve(2 * ((last - first) / std::max<std::uint32_t>(settings.smallestSplit, 1)) + 2);
        nodes.emplace_back();
        // Children are built into a local node first: a build may grow `nodes` and move them.
        SahNode root;
        build(root, first, last, depth);
        nodes[0] = root;
    }

    std::vector<SahNode> nodes;

private:
    void build(SahNode& node, std::uint32_t first, std::uint32_t last, std::size_t depth);
    void splitAt(SahNode& node, std::uint32_t first, std::uint32_t middle, std::uint32_t last, std::size_t depth);
    // Appends a separate build's nodes but its root, and returns that root, their children's
    // places moved to where they now are.
    SahNode append(const std::vector<SahNode>& built);
    // For the few boxes of a node near the leaves, where leaves test several boxes at once: the
    // best cut of the boxes sorted by centroid along each axis, at every position (a cut at a
    // multiple of the test's width fills every block), rather than at a bin's edge. Orders the
    // positions and returns where the upper child starts, or `first` for a leaf.
    std::uint32_t sweepExactly(std::uint32_t first, std::uint32_t last, const Box& bounds);
    // The cost of testing `count` boxes in a leaf.
    double tests(std::uint32_t count) const {
        return static_cast<double>((count + settings.testWidth - 1) / settings.testWidth);
    }

    std::span<const Box> boxes;
    std::vector<std::uint32_t>& order;
    SahSettings settings;
};

void SahBuild::build(SahNode& node, std::uint32_t first, std::uint32_t last, std::size_t depth) {
    const std::uint32_t count = last - first;
    Box bounds = boxes[order[first]];
    Box centroids{};
    for (const Direction axis : allDirections)
        centroids.minPoint[axis] = centroids.maxPoint[axis] = centroid(bounds, axis);
    for (std::uint32_t i = first; i < last; ++i) {
        const Box& box = boxes[order[i]];
        grow(bounds, box);
        for (const Direction axis : allDirections) {
            centroids.minPoint[axis] = std::min(centroids.minPoint[axis], centroid(box, axis));
            centroids.maxPoint[axis] = std::max(centroids.maxPoint[axis], centroid(box, axis));
        }
    }
    node.box = bounds;
    node.offset = first;
    node.count = count;
    if (count <= settings.smallestSplit) return;

    if (settings.testWidth > 1 && count <= exactSweepBelow && depth < sahDepth) {
        const std::uint32_t middle = sweepExactly(first, last, bounds);
        if (middle == first) return;  // a leaf
        splitAt(node, first, middle, last, depth);
        return;
    }
    Direction axis = X;
    for (const Direction candidate : allDirections) {
        if (centroids.maxPoint[candidate] - centroids.minPoint[candidate] >
            centroids.maxPoint[axis] - centroids.minPoint[axis])
            axis = candidate;
    }
    const double low = centroids.minPoint[axis];
    const double extent = centroids.maxPoint[axis] - low;
    std::uint32_t middle = first;
    if (extent > 0 && depth < sahDepth) {
        const auto binOf = [&](std::uint32_t box) {
            const double relative = (centroid(boxes[box], axis) - low) / extent;
            return std::min(binCount - 1, static_cast<std::size_t>(relative * binCount));
        };
        std::array<std::uint32_t, binCount> binSizes{};
        std::array<Box, binCount> binBounds{};
        for (std::uint32_t i = first; i < last; ++i) {
            const std::size_t bin = binOf(order[i]);
            include(binBounds[bin], binSizes[bin], boxes[order[i]], 1);
        }
        // Cost of cutting after bin b: areas and counts swept from both ends.
        std::array<double, binCount> lowerCost{};
        Box swept{};
        std::uint32_t sweptCount = 0;
        for (std::size_t b = 0; b + 1 < binCount; ++b) {
            include(swept, sweptCount, binBounds[b], binSizes[b]);
            lowerCost[b] = sweptCount == 0 ? 0.0 : swept.surfaceArea() * tests(sweptCount);
        }
        sweptCount = 0;
        double bestCost = std::numeric_limits<double>::infinity();
        std::size_t bestBin = 0;
        for (std::size_t b = binCount - 1; b > 0; --b) {
            include(swept, sweptCount, binBounds[b], binSizes[b]);
            const double cost = lowerCost[b - 1] + (sweptCount == 0 ? 0.0 : swept.surfaceArea() * tests(sweptCount));
            if (cost < bestCost) {
                bestCost = cost;
                bestBin = b - 1;
            }
        }
        const double area = bounds.surfaceArea();
        const double splitCost = traversalCost + (area > 0 ? bestCost / area : tests(count));
        if (count <= settings.largestLeaf && splitCost >= tests(count)) return;
        middle = static_cast<std::uint32_t>(
            std::partition(order.begin() + first, order.begin() + last,
                           [&](std::uint32_t box) { return binOf(box) <= bestBin; }) -
            order.begin());
    }
    if (middle == first || middle == last) {
        // Equal centroids, a lopsided bin split or a deep branch: halve by count.
        middle = first + count / 2;
        std::nth_element(order.begin() + first, order.begin() + middle, order.begin() + last,
                         [&](std::uint32_t a, std::uint32_t b) {
                             return centroid(boxes[a], axis) < centroid(boxes[b], axis);
                         });
    }
    splitAt(node, first, middle, last, depth);
}

void SahBuild::splitAt(SahNode& node, std::uint32_t first, std::uint32_t middle, std::uint32_t last, std::size_t depth) {
    const auto children = static_cast<std::uint32_t>(nodes.size());
    nodes.resize(children + 2);
    node.offset = children;
    node.count = 0;
    if (last - first >= parallelBelowSize) {
        // The sides order disjoint ranges of positions; each is built apart, then joined. The
        // hierarchy is the one a build on one core makes, its nodes in another order.
        std::optional<SahBuild> sides[2];
        tbb::this_task_arena::isolate([&] {
            runBoth([&] { sides[0].emplace(boxes, order, settings, first, middle, depth + 1); },
                    [&] { sides[1].emplace(boxes, order, settings, middle, last, depth + 1); });
        });
        // A cancelled group may have skipped a side.
        throwIfCancelled();
        if (!sides[0] || !sides[1]) throw Cancelled{};
        nodes[children] = append(sides[0]->nodes);
        nodes[children + 1] = append(sides[1]->nodes);
        return;
    }
    SahNode lesser, greater;
    build(lesser, first, middle, depth + 1);
    build(greater, middle, last, depth + 1);
    nodes[children] = lesser;
    nodes[children + 1] = greater;
}

SahNode SahBuild::append(const std::vector<SahNode>& built) {
    const auto shift = static_cast<std::uint32_t>(nodes.size() - 1);
    const auto moved = [shift](SahNode node) {
        if (node.count == 0) node.offset += shift;  // an inner node; a leaf's offset is a position
        return node;
    };
    for (std::size_t i = 1; i < built.size(); ++i) nodes.push_back(moved(built[i]));
    return moved(built[0]);
}

std::uint32_t SahBuild::sweepExactly(std::uint32_t first, std::uint32_t last, const Box& bounds) {
    const std::uint32_t count = last - first;
    std::array<std::uint32_t, exactSweepBelow> sorted{}, best{};
    std::array<double, exactSweepBelow> upperCost{};
    double bestCost = std::numeric_limits<double>::infinity();
    std::uint32_t bestCut = 0;
    for (const Direction axis : allDirections) {
        std::copy(order.begin() + first, order.begin() + last, sorted.begin());
        std::sort(sorted.begin(), sorted.begin() + count, [&](std::uint32_t a, std::uint32_t b) {
            return centroid(boxes[a], axis) < centroid(boxes[b], axis);
        });
        // Cutting before position k: the boxes below it and those from it on, swept from both ends.
        Box swept = boxes[sorted[count - 1]];
        for (std::uint32_t k = count - 1; k > 0; --k) {
            grow(swept, boxes[sorted[k]]);
            upperCost[k] = swept.surfaceArea() * tests(count - k);
        }
        swept = boxes[sorted[0]];
        for (std::uint32_t k = 1; k < count; ++k) {
            grow(swept, boxes[sorted[k - 1]]);
            const double cost = swept.surfaceArea() * tests(k) + upperCost[k];
            if (cost < bestCost) {
                bestCost = cost;
                bestCut = k;
                std::copy(sorted.begin(), sorted.begin() + count, best.begin());
            }
        }
    }
    const double area = bounds.surfaceArea();
    const double splitCost = traversalCost + (area > 0 ? bestCost / area : tests(count));
    if (bestCut == 0 || (count <= settings.largestLeaf && splitCost >= tests(count))) return first;
    std::copy(best.begin(), best.begin() + count, order.begin() + first);
    return first + bestCut;
}

}  // namespace

std::vector<SahNode> buildSahHierarchy(std::span<const Box> boxes, std::vector<std::uint32_t>& order,
                                       const SahSettings& settings) {
    if (boxes.size() >= std::numeric_limits<std::uint32_t>::max() / 2)
        throw std::length_error("BoxHierarchy: too many boxes");
    order.resize(boxes.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    if (boxes.empty()) return {};
    return SahBuild(boxes, order, settings, 0, static_cast<std::uint32_t>(boxes.size()), 0).nodes;
}

}  // namespace kdtree
