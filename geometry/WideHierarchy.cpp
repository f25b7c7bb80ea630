#include <kdtree/WideHierarchy.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace kdtree {

namespace {

// A leaf is one block: a walk tests its four triangles at once, so a leaf of four costs what a leaf
// of one does.
constexpr SahSettings leafBlocks{.smallestSplit = 2, .largestLeaf = WideHierarchy::blockWidth,
                                 .testWidth = WideHierarchy::blockWidth};

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr std::array<std::array<float, 3>, 2> emptyBounds{{{infinity, infinity, infinity}, {-infinity, -infinity, -infinity}}};

Box triangleBox(const GeometryObject& object) {
    const std::array<Point, 3> corners{object.corner(0), object.corner(1), object.corner(2)};
    return boundingBoxOf(corners);
}

// `box` within `within` (exact: each bound is one of the two). One that does not reach `within`
// comes out with a lower bound above its upper one, which no ray meets.
Box clippedTo(Box box, const Box& within) {
    for (const Direction axis : allDirections) {
        box.minPoint[axis] = std::max(box.minPoint[axis], within.minPoint[axis]);
        box.maxPoint[axis] = std::min(box.maxPoint[axis], within.maxPoint[axis]);
    }
    return box;
}

// Lays out one binary tree (a group's build, or the joins above the groups) eight-wide: a node's
// inner children side by side, its leaves' blocks side by side, then each inner child filled in
// turn. `terminal` places the binary tree's leaves: a group's are blocks of its triangles; the
// joins' are the groups' roots, nodes or blocks copied in (their children stay in their groups).
template <typename Terminal>
class Collapse {
public:
    Collapse(std::span<const SahNode> tree, const BoxFrame& boxFrame, const Terminal& place, std::size_t levelLimit)
        : binary(tree), frame(boxFrame), terminal(place), limit(levelLimit) {}

    // The storage of the subtree below `top`, and its root's reference.
    WideHierarchy::Reference layOut(std::uint32_t top, WideHierarchy::Storage& storage) {
        std::array<std::size_t, 2> counts{};
        count(top, counts);
        storage.nodes = std::make_unique<WideHierarchy::Node[]>(counts[0]);
        storage.blocks = std::make_unique<WideHierarchy::Block[]>(counts[1]);
        storage.nodeCount = counts[0];
        storage.blockCount = counts[1];
        nodes = storage.nodes.get();
        blocks = storage.blocks.get();
        if (isTerminal(top)) {
            if (terminal.isNode(binary[top])) {
                terminal.node(binary[top], nodes[0]);
                return WideHierarchy::nodeReference(nodes[0]);
            }
            return WideHierarchy::leafReference(blocks[0], terminal.block(binary[top], blocks[0]));
        }
        nextNode = 1;
        fill(0, top, 0);
        return WideHierarchy::nodeReference(nodes[0]);
    }

    std::size_t levels = 0;  // of nodes, at most

private:
    bool isTerminal(std::uint32_t node) const { return binary[node].count > 0; }
    bool takesNodeSlot(std::uint32_t node) const { return !isTerminal(node) || terminal.isNode(binary[node]); }

    void count(std::uint32_t top, std::array<std::size_t, 2>& counts) const {
        if (isTerminal(top)) {
            ++counts[terminal.isNode(binary[top]) ? 0 : 1];
            return;
        }
        ++counts[0];
        std::array<std::uint32_t, WideHierarchy::width> children{};
        const std::size_t lanes = wideChildren(binary, top, children);
        for (std::size_t lane = 0; lane < lanes; ++lane) count(children[lane], counts);
    }

    void fill(std::size_t at, std::uint32_t top, std::size_t level) {
        if (level >= limit) throw std::length_error("WideHierarchy: too many levels");
        levels = std::max(levels, level + 1);
        std::array<std::uint32_t, WideHierarchy::width> children{};
        const std::size_t lanes = wideChildren(binary, top, children);
        WideHierarchy::Node node{};
        node.lanes = static_cast<std::uint8_t>(lanes);
        for (std::size_t lane = 0; lane < WideHierarchy::width; ++lane) {
            // Unused lanes hold no point; the walk does not read them (lanes).
            const auto [lower, upper] = lane < lanes ? frame.bounds(binary[children[lane]].box) : emptyBounds;
            for (const Direction axis : allDirections) {
                node.lower[axis][lane] = lower[axis];
                node.upper[axis][lane] = upper[axis];
            }
        }
        std::size_t slot = nextNode;
        for (std::size_t lane = 0; lane < lanes; ++lane) nextNode += takesNodeSlot(children[lane]);
        node.children = nodes + slot;
        node.blocks = blocks + nextBlock;
        std::array<std::pair<std::size_t, std::uint32_t>, WideHierarchy::width> pending{};
        std::size_t pendingCount = 0;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const std::uint32_t child = children[lane];
            if (!isTerminal(child)) {
                pending[pendingCount++] = {slot++, child};
            } else if (terminal.isNode(binary[child])) {
                terminal.node(binary[child], nodes[slot++]);
            } else {
                const unsigned triangles = terminal.block(binary[child], blocks[nextBlock++]);
                node.leafLanes = static_cast<std::uint8_t>(node.leafLanes | 1u << lane);
                node.counts = static_cast<std::uint16_t>(node.counts | (triangles - 1) << (2 * lane));
            }
        }
        nodes[at] = node;
        for (std::size_t k = 0; k < pendingCount; ++k) fill(pending[k].first, pending[k].second, level + 1);
    }

    std::span<const SahNode> binary;
    const BoxFrame& frame;
    const Terminal& terminal;
    std::size_t limit;
    WideHierarchy::Node* nodes = nullptr;
    WideHierarchy::Block* blocks = nullptr;
    std::size_t nextNode = 0;
    std::size_t nextBlock = 0;
};

// A group's leaves: blocks of its triangles (positions of `triangles`, in the build's order).
struct GroupLeaves {
    bool isNode(const SahNode&) const { return false; }
    void node(const SahNode&, WideHierarchy::Node&) const {}
    unsigned block(const SahNode& leaf, WideHierarchy::Block& block) const {
        block.objects.fill(std::numeric_limits<std::uint32_t>::max());
        for (std::uint32_t lane = 0; lane < leaf.count; ++lane) {
            const std::uint32_t object = triangles[leaf.offset + lane];
            const GeometryObject& triangle = geometry[object];
            block.place(lane, frame, triangle.corner(0), triangle.corner(1), triangle.corner(2));
            block.objects[lane] = object;
            for (std::size_t k = 0; k < 3; ++k) block.corners[lane][k] = static_cast<std::uint32_t>(triangle.vertex_indices[k]);
        }
        return leaf.count;
    }

    std::span<const std::uint32_t> triangles;
    const std::vector<GeometryObject>& geometry;
    const BoxFrame& frame;
};

// The joins' leaves: the groups' roots (a leaf's offset is its group's part), copied in.
struct GroupRoots {
    bool isNode(const SahNode& leaf) const { return !WideHierarchy::isLeaf(roots[leaf.offset]); }
    void node(const SahNode& leaf, WideHierarchy::Node& slot) const { slot = WideHierarchy::node(roots[leaf.offset]); }
    unsigned block(const SahNode& leaf, WideHierarchy::Block& slot) const {
        slot = WideHierarchy::block(roots[leaf.offset]);
        return WideHierarchy::triangleCount(roots[leaf.offset]);
    }

    std::span<const WideHierarchy::Reference> roots;
};

}  // namespace

void WideHierarchy::Block::place(std::size_t lane, const BoxFrame& frame, const Point& p0, const Point& p1,
                                 const Point& p2) {
    const Point first = frame.local(p0);
    for (const Direction axis : allDirections) {
        rows[axis][lane] = static_cast<float>(first[axis]);
        // The edges as the object test computes them, then moved to the frame.
        rows[3 + axis][lane] = static_cast<float>(frame.length(p1[axis] - p0[axis]));
        rows[6 + axis][lane] = static_cast<float>(frame.length(p2[axis] - p0[axis]));
    }
}

WideHierarchy::Builder::Builder(const std::vector<GeometryObject>& objects, const Box& meshBounds)
    : geometry(&objects), bounds(meshBounds) {}

std::uint32_t WideHierarchy::Builder::group(std::vector<std::uint32_t> triangles, const Box& within) {
    parts.push_back(Part{std::move(triangles), within, {}, true});
    return static_cast<std::uint32_t>(parts.size() - 1);
}

std::uint32_t WideHierarchy::Builder::join(std::uint32_t lesser, std::uint32_t greater) {
    parts.push_back(Part{{}, wholeSpace, {lesser, greater}, false});
    return static_cast<std::uint32_t>(parts.size() - 1);
}

// WideHierarchy::nodesMet, worked out once: the root, and each inner child by its box's surface
// over the root's (the chance that a line across the root's box meets it).
double WideHierarchy::nodesMetBy(const WideHierarchy& hierarchy) {
    if (hierarchy.empty() || WideHierarchy::isLeaf(hierarchy.root())) return 0.0;
    const auto laneBox = [](const Node& node, unsigned lane) {
        return Box{{node.lower[X][lane], node.lower[Y][lane], node.lower[Z][lane]},
                   {node.upper[X][lane], node.upper[Y][lane], node.upper[Z][lane]}};
    };
    const Node& root = WideHierarchy::node(hierarchy.root());
    Box rootBox = emptyBox;
    for (unsigned lane = 0; lane < root.lanes; ++lane) grow(rootBox, laneBox(root, lane));
    const double rootSurface = rootBox.surfaceArea();
    if (!(rootSurface > 0.0)) return 1.0;
    // The nodes a walk can reach, from the root down: the arrays also hold a few that no walk
    // reaches, near the top (summed, they made a soup's 26 nodes a line 31).
    double inner = 0.0;
    std::vector<const Node*> pending{&root};
    while (!pending.empty()) {
        const Node& node = *pending.back();
        pending.pop_back();
        const unsigned innerLanes = ((1u << node.lanes) - 1) & ~static_cast<unsigned>(node.leafLanes);
        for (unsigned lanes = innerLanes; lanes != 0; lanes &= lanes - 1) {
            const auto lane = static_cast<unsigned>(std::countr_zero(lanes));
            // A box of triangles clipped away holds nothing, and no line meets it.
            if (const Box box = laneBox(node, lane); !holdsNothing(box)) inner += box.surfaceArea();
            pending.push_back(&WideHierarchy::node(WideHierarchy::child(node, lane)));
        }
    }
    return 1.0 + inner / rootSurface;
}

WideHierarchy WideHierarchy::Builder::finish(std::uint32_t root) {
    WideHierarchy made;
    made.boxFrame = BoxFrame(bounds);
    if (geometry->empty()) return made;
    made.vertices = &geometry->front().vertexEntries();
    if (made.vertices->size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("WideHierarchy: 2^32 vertices or more");
    // Each group built and laid out on its own, side by side; its storage is final.
    struct Group {
        WideHierarchy::Storage storage;
        WideHierarchy::Reference root = 0;
        Box box;
        std::size_t levels = 0;
    };
    std::vector<Group> groups(parts.size());
    tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t part) {
        if (!parts[part].isGroup || parts[part].objects.empty()) return;
        std::vector<std::uint32_t>& objects = parts[part].objects;
        std::vector<Box> boxes;
        boxes.reserve(objects.size());
        for (const std::uint32_t object : objects) boxes.push_back(clippedTo(triangleBox((*geometry)[object]), parts[part].within));
        std::vector<std::uint32_t> order;
        const std::vector<SahNode> binary = buildSahHierarchy(boxes, order, leafBlocks);
        std::vector<Box>().swap(boxes);
        std::vector<std::uint32_t> triangles;
        triangles.reserve(objects.size());
        for (const std::uint32_t position : order) triangles.push_back(objects[position]);
        std::vector<std::uint32_t>().swap(objects);
        const GroupLeaves leaves{triangles, *geometry, made.boxFrame};
        Collapse collapse(std::span<const SahNode>(binary), made.boxFrame, leaves, maxLevels);
        groups[part].root = collapse.layOut(0, groups[part].storage);
        groups[part].box = binary[0].box;
        groups[part].levels = collapse.levels;
    });
    // The joins above, a binary tree whose leaves are the groups' roots; none for empty groups.
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    std::vector<SahNode> joins;
    std::vector<std::uint32_t> partNodes(parts.size(), none);
    std::vector<WideHierarchy::Reference> roots(parts.size(), 0);
    std::size_t groupLevels = 0;
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (parts[part].isGroup) {
            if (groups[part].root == 0) continue;
            roots[part] = groups[part].root;
            groupLevels = std::max(groupLevels, groups[part].levels);
            partNodes[part] = static_cast<std::uint32_t>(joins.size());
            joins.push_back(SahNode{groups[part].box, static_cast<std::uint32_t>(part), 1});
            continue;
        }
        const std::uint32_t lesser = partNodes[parts[part].joined[0]];
        const std::uint32_t greater = partNodes[parts[part].joined[1]];
        if (lesser == none || greater == none) {
            partNodes[part] = lesser == none ? greater : lesser;
            continue;
        }
        // A node's two children sit side by side: the parts' roots copied there.
        const auto children = static_cast<std::uint32_t>(joins.size());
        SahNode joined{joins[lesser].box, children, 0};
        grow(joined.box, joins[greater].box);
        joins.push_back(joins[lesser]);
        joins.push_back(joins[greater]);
        joins.push_back(joined);
        partNodes[part] = children + 2;
    }
    parts.clear();
    for (Group& group : groups)
        if (group.root != 0) made.storage.push_back(std::move(group.storage));
    if (partNodes[root] == none) return made;
    if (joins[partNodes[root]].count > 0) {
        made.rootReference = roots[joins[partNodes[root]].offset];
    } else {
        const GroupRoots groupRoots{roots};
        Collapse collapse(std::span<const SahNode>(joins), made.boxFrame, groupRoots, maxLevels - groupLevels);
        WideHierarchy::Storage top;
        made.rootReference = collapse.layOut(partNodes[root], top);
        made.storage.push_back(std::move(top));
    }
    made.expectedNodesMet = nodesMetBy(made);
    return made;
}

std::size_t WideHierarchy::memoryBytes() const {
    std::size_t bytes = storage.capacity() * sizeof(Storage);
    for (const Storage& part : storage) bytes += part.nodeCount * sizeof(Node) + part.blockCount * sizeof(Block);
    return bytes;
}

}  // namespace kdtree
