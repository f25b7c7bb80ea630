#include <kdtree/BoxHierarchy.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kdtree {

namespace {

constexpr std::uint32_t leafSize = 4;
constexpr std::size_t binCount = 16;
// Below this depth only median splits: they halve the count, so the depth stays below maxDepth.
constexpr std::size_t sahDepth = 28;
constexpr double traversalCost = 1.0;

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

}  // namespace

// The binary hierarchy the build makes first: an inner node has count 0 and its children in
// binary[offset] and binary[offset + 1]; a leaf holds the positions [offset, offset + count).
struct BoxHierarchy::Binary {
    Box box;
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
};

class BoxHierarchy::BinaryBuild {
public:
    BinaryBuild(std::span<const Box> boxList, std::vector<std::uint32_t>& positions) : boxes(boxList), order(positions) {
        nodes.reserve(2 * (boxes.size() / leafSize) + 2);
        nodes.emplace_back();
        // Children are built into a local node first: a build may grow `nodes` and move them.
        Binary root;
        build(root, 0, static_cast<std::uint32_t>(boxes.size()), 0);
        nodes[0] = root;
    }

    std::vector<Binary> nodes;  // the root is nodes[0]

private:
    void build(Binary& node, std::uint32_t first, std::uint32_t last, std::size_t depth);

    std::span<const Box> boxes;
    std::vector<std::uint32_t>& order;
};

BoxHierarchy::BoxHierarchy(std::span<const Box> boxes, std::vector<std::uint32_t>& order) {
    if (boxes.size() >= std::numeric_limits<std::uint32_t>::max() / 2)
        throw std::length_error("BoxHierarchy: too many boxes");
    order.resize(boxes.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    if (boxes.empty()) return;
    frame = BoxFrame(boundingBoxOf(boxes));
    const BinaryBuild binary(boxes, order);
    nodes.reserve(binary.nodes.size() / 3 + 1);
    collapse(binary.nodes, 0);
    nodes.shrink_to_fit();
}

// A node of four from a binary one: its children, the inner child of largest area replaced by
// its own two children while lanes are left (as the best binary trees are made wide), so that
// nodes are full and a walk meets fewer of them. The whole hierarchy may be one leaf.
std::uint32_t BoxHierarchy::collapse(const std::vector<Binary>& binary, std::uint32_t top) {
    std::array<std::uint32_t, 4> children{top};
    std::uint8_t lanes = 1;
    while (lanes < 4) {
        std::size_t widest = lanes;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Binary& child = binary[children[lane]];
            if (child.count == 0 &&
                (widest == lanes || child.box.surfaceArea() > binary[children[widest]].box.surfaceArea()))
                widest = lane;
        }
        if (widest == lanes) break;
        const std::uint32_t expanded = binary[children[widest]].offset;
        children[widest] = expanded;
        children[lanes++] = expanded + 1;
    }
    const auto index = static_cast<std::uint32_t>(nodes.size());
    nodes.emplace_back();
    nodes[index].lanes = lanes;
    for (std::uint8_t lane = 0; lane < lanes; ++lane) {
        const Binary& child = binary[children[lane]];
        frame.place(nodes[index].boxes, lane, child.box);
        // Collapsing a child may grow `nodes` and move them.
        const std::uint32_t offset = child.count > 0 ? child.offset : collapse(binary, children[lane]);
        nodes[index].offset[lane] = offset;
        nodes[index].count[lane] = static_cast<std::uint8_t>(child.count);
    }
    return index;
}

void BoxHierarchy::BinaryBuild::build(Binary& node, std::uint32_t first, std::uint32_t last, std::size_t depth) {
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
    if (count <= leafSize) return;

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
            lowerCost[b] = sweptCount == 0 ? 0.0 : swept.surfaceArea() * sweptCount;
        }
        sweptCount = 0;
        double bestCost = std::numeric_limits<double>::infinity();
        std::size_t bestBin = 0;
        for (std::size_t b = binCount - 1; b > 0; --b) {
            include(swept, sweptCount, binBounds[b], binSizes[b]);
            const double cost = lowerCost[b - 1] + (sweptCount == 0 ? 0.0 : swept.surfaceArea() * sweptCount);
            if (cost < bestCost) {
                bestCost = cost;
                bestBin = b - 1;
            }
        }
        const double area = bounds.surfaceArea();
        const double splitCost = traversalCost + (area > 0 ? bestCost / area : static_cast<double>(count));
        if (count <= largestLeaf && splitCost >= count) return;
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
    const auto children = static_cast<std::uint32_t>(nodes.size());
    nodes.resize(children + 2);
    node.offset = children;
    node.count = 0;
    Binary lesser, greater;
    build(lesser, first, middle, depth + 1);
    build(greater, middle, last, depth + 1);
    nodes[children] = lesser;
    nodes[children + 1] = greater;
}

}  // namespace kdtree
