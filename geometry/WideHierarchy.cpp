#include <kdtree/WideHierarchy.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kdtree {

namespace {

// A leaf is one block: a walk tests its four triangles at once, so a leaf of four costs what a leaf
// of one does.
constexpr SahSettings leafBlocks{.smallestSplit = 2, .largestLeaf = WideHierarchy::blockWidth,
                                 .testWidth = WideHierarchy::blockWidth};

Box triangleBox(const GeometryObject& object) {
    const std::array<Point, 3> corners{object.corner(0), object.corner(1), object.corner(2)};
    return boundingBoxOf(corners);
}

// The binary tree of every part, one vector: a group's nodes after its own, a join's two children
// copied side by side (where a SahNode's children sit) and the join after them. Leaves hold
// positions of `triangles`.
struct Binary {
    std::vector<SahNode> nodes;
    std::vector<std::uint32_t> triangles;
};

// The groups' surface area builds, each over its own triangles, side by side.
struct GroupBuild {
    std::vector<SahNode> nodes;
    std::vector<std::uint32_t> triangles;  // in the order of the build's positions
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

std::uint32_t WideHierarchy::Builder::group(std::vector<std::uint32_t> triangles) {
    parts.push_back(Part{std::move(triangles), {}, true});
    return static_cast<std::uint32_t>(parts.size() - 1);
}

std::uint32_t WideHierarchy::Builder::join(std::uint32_t lesser, std::uint32_t greater) {
    parts.push_back(Part{{}, {lesser, greater}, false});
    return static_cast<std::uint32_t>(parts.size() - 1);
}

namespace {

// Writes the eight-wide nodes and the blocks of the binary tree below `top`, depth first (a node's
// children after it, a leaf's block where the walk reaches it), and returns its reference.
class Collapse {
public:
    Collapse(const Binary& tree, const std::vector<GeometryObject>& objects, WideHierarchy& into,
             std::vector<WideHierarchy::Node>& nodeList, std::vector<WideHierarchy::Block>& blockList,
             std::vector<std::uint32_t>& objectList)
        : binary(tree), geometry(objects), hierarchy(into), nodes(nodeList), blocks(blockList), placed(objectList) {}

    std::uint32_t reference(std::uint32_t top, std::size_t level = 0) {
        const SahNode& node = binary.nodes[top];
        if (node.count > 0) return leaf(node);
        if (level >= WideHierarchy::maxLevels) throw std::length_error("WideHierarchy: too many levels");
        std::array<std::uint32_t, WideHierarchy::width> children{};
        const std::size_t lanes = wideChildren(std::span<const SahNode>(binary.nodes), top, children);
        if (nodes.size() > WideHierarchy::largestIndex) throw std::length_error("WideHierarchy: too many nodes");
        const auto index = static_cast<std::uint32_t>(nodes.size());
        nodes.emplace_back();
        WideHierarchy::Node made{};
        made.lanes = static_cast<std::uint32_t>(lanes);
        for (std::size_t lane = 0; lane < WideHierarchy::width; ++lane) {
            for (const Direction axis : allDirections) {
                // Unused lanes hold no point; the walk does not read them (lanes).
                made.lower[axis][lane] = std::numeric_limits<float>::infinity();
                made.upper[axis][lane] = -std::numeric_limits<float>::infinity();
            }
        }
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const auto [lower, upper] = hierarchy.frame().bounds(binary.nodes[children[lane]].box);
            for (const Direction axis : allDirections) {
                made.lower[axis][lane] = lower[axis];
                made.upper[axis][lane] = upper[axis];
            }
            // Collapsing a child may grow `nodes` and move them.
            made.child[lane] = reference(children[lane], level + 1);
        }
        nodes[index] = made;
        return index;
    }

private:
    std::uint32_t leaf(const SahNode& node) {
        if (blocks.size() > WideHierarchy::largestIndex) throw std::length_error("WideHierarchy: too many blocks");
        const auto index = static_cast<std::uint32_t>(blocks.size());
        WideHierarchy::Block block{};
        for (std::uint32_t lane = 0; lane < node.count; ++lane) {
            const std::uint32_t object = binary.triangles[node.offset + lane];
            const GeometryObject& triangle = geometry[object];
            block.place(lane, hierarchy.frame(), triangle.corner(0), triangle.corner(1), triangle.corner(2));
            placed.push_back(object);
        }
        for (std::uint32_t lane = node.count; lane < WideHierarchy::blockWidth; ++lane)
            placed.push_back(std::numeric_limits<std::uint32_t>::max());
        blocks.push_back(block);
        return WideHierarchy::leafBit | (index << 2) | (node.count - 1);
    }

    const Binary& binary;
    const std::vector<GeometryObject>& geometry;
    WideHierarchy& hierarchy;
    std::vector<WideHierarchy::Node>& nodes;
    std::vector<WideHierarchy::Block>& blocks;
    std::vector<std::uint32_t>& placed;
};

}  // namespace

WideHierarchy WideHierarchy::Builder::finish(std::uint32_t root) {
    WideHierarchy made;
    made.boxFrame = BoxFrame(bounds);
    std::vector<GroupBuild> groups(parts.size());
    tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t part) {
        if (!parts[part].isGroup || parts[part].objects.empty()) return;
        const std::vector<std::uint32_t>& objects = parts[part].objects;
        std::vector<Box> boxes;
        boxes.reserve(objects.size());
        for (const std::uint32_t object : objects) boxes.push_back(triangleBox((*geometry)[object]));
        std::vector<std::uint32_t> order;
        groups[part].nodes = buildSahHierarchy(boxes, order, leafBlocks);
        groups[part].triangles.reserve(objects.size());
        for (const std::uint32_t position : order) groups[part].triangles.push_back(objects[position]);
    });
    // The parts in one binary tree; each part's root node, or none for an empty group.
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    Binary binary;
    std::vector<std::uint32_t> roots(parts.size(), none);
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (parts[part].isGroup) {
            GroupBuild& built = groups[part];
            if (built.nodes.empty()) continue;
            const auto nodeBase = static_cast<std::uint32_t>(binary.nodes.size());
            const auto triangleBase = static_cast<std::uint32_t>(binary.triangles.size());
            for (SahNode node : built.nodes) {
                node.offset += node.count == 0 ? nodeBase : triangleBase;
                binary.nodes.push_back(node);
            }
            binary.triangles.insert(binary.triangles.end(), built.triangles.begin(), built.triangles.end());
            roots[part] = nodeBase;
            built = GroupBuild{};
            continue;
        }
        const std::uint32_t lesser = roots[parts[part].joined[0]];
        const std::uint32_t greater = roots[parts[part].joined[1]];
        if (lesser == none || greater == none) {
            roots[part] = lesser == none ? greater : lesser;
            continue;
        }
        const auto children = static_cast<std::uint32_t>(binary.nodes.size());
        SahNode joined{binary.nodes[lesser].box, children, 0};
        grow(joined.box, binary.nodes[greater].box);
        binary.nodes.push_back(binary.nodes[lesser]);
        binary.nodes.push_back(binary.nodes[greater]);
        binary.nodes.push_back(joined);
        roots[part] = children + 2;
    }
    parts.clear();
    if (roots[root] == none) return made;
    made.nodes.reserve(binary.nodes.size() / 4 + 1);
    made.blocks.reserve(binary.triangles.size() / 2 + 1);
    made.objects.reserve(binary.triangles.size() * 2 + blockWidth);
    Collapse collapse(binary, *geometry, made, made.nodes, made.blocks, made.objects);
    made.rootReference = collapse.reference(roots[root]);
    made.nodes.shrink_to_fit();
    made.blocks.shrink_to_fit();
    made.objects.shrink_to_fit();
    return made;
}

std::size_t WideHierarchy::memoryBytes() const {
    return nodes.capacity() * sizeof(Node) + blocks.capacity() * sizeof(Block) +
           objects.capacity() * sizeof(std::uint32_t);
}

}  // namespace kdtree
