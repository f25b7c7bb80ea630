#pragma once

#include <kdtree/CompactBox.h>
#include <kdtree/GeometryObject.h>
#include <kdtree/SahBuild.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kdtree {

// Triangles under a hierarchy of eight-wide nodes, laid out for the walks of rays as a renderer
// lays out its bounding volume hierarchy: a node holds its eight children's boxes side by side in
// single precision (one pass of eight-lane arithmetic meets them all), and a leaf is a block of up
// to four triangles whose corners single precision holds too, for a pre-test that throws out the
// triangles a ray surely misses (WideWalk.h). Only the survivors get the object test, in double
// precision, on the mesh's own vertices: the hits are those of testing every triangle, bit for bit.
//
// Everything is measured in one frame, fitted to the bounds the hierarchy is made for (a tree's
// whole mesh), so that a walk prepares its ray once, wherever it goes. Boxes are rounded outwards,
// so a stored box holds the true one whole.
//
// It is made of parts (Builder): groups of triangles, each under a surface area build of its own,
// joined two by two (a k-d tree's splits above its leaves), and the whole made eight-wide at once.
class WideHierarchy {
public:
    static constexpr std::size_t width = 8;
    static constexpr std::size_t blockWidth = 4;
    // A child: an inner node's index, or (with leafBit) a block's index times four plus the
    // number of its triangles less one.
    static constexpr std::uint32_t leafBit = std::uint32_t{1} << 31;
    // Nodes and blocks the references can address.
    static constexpr std::size_t largestIndex = (std::size_t{1} << 29) - 1;
    // Levels of nodes at most (a tree's splits above its groups, and a group's own build), so
    // that a walk's stack is bounded: a node pushes at most eight children and takes one.
    static constexpr std::size_t maxLevels = 128;
    static constexpr std::size_t stackSize = (width - 1) * maxLevels + width;

    struct alignas(64) Node {
        std::array<std::array<float, width>, 3> lower;  // [axis][lane]
        std::array<std::array<float, width>, 3> upper;
        std::array<std::uint32_t, width> child;
        std::uint32_t lanes = 0;  // children from lane 0 on
    };
    // Four triangles' first corners and edges (e1 = p1 - p0, e2 = p2 - p0, computed in double
    // precision as the object test computes them, then moved to the frame and rounded to single
    // precision), by row: p0 x, y, z, e1 x, y, z, e2 x, y, z. The triangles' places in the
    // geometry list are kept apart (objects), since only the survivors' are read.
    struct alignas(16) Block {
        std::array<std::array<float, blockWidth>, 9> rows;
        // Lane `lane` set to the triangle (p0, p1, p2), measured in `frame`.
        void place(std::size_t lane, const BoxFrame& frame, const Point& p0, const Point& p1, const Point& p2);
    };

    // A binary tree of parts, made eight-wide by finish().
    class Builder {
    public:
        Builder(const std::vector<GeometryObject>& geometry, const Box& bounds);
        // A group of triangles (their places in the geometry list, every one a triangle, none
        // twice): a part of its own, built by finish(), the groups side by side.
        std::uint32_t group(std::vector<std::uint32_t> objects);
        // A part holding two others.
        std::uint32_t join(std::uint32_t lesser, std::uint32_t greater);
        // The hierarchy over the part `root`. Throws std::length_error past largestIndex nodes
        // or blocks, or maxLevels levels.
        WideHierarchy finish(std::uint32_t root);

    private:
        struct Part {
            std::vector<std::uint32_t> objects;  // a group's
            std::array<std::uint32_t, 2> joined{};
            bool isGroup = true;
        };
        const std::vector<GeometryObject>* geometry;
        Box bounds;
        std::vector<Part> parts;
    };

    WideHierarchy() = default;

    bool empty() const { return blocks.empty(); }
    std::size_t memoryBytes() const;
    const BoxFrame& frame() const { return boxFrame; }
    // The reference of the root: the walk's first node.
    std::uint32_t root() const { return rootReference; }
    const Node& node(std::uint32_t reference) const { return nodes[reference]; }
    const Block& block(std::uint32_t reference) const { return blocks[(reference & ~leafBit) >> 2]; }
    // The triangles of a leaf: how many, and the place of each in the geometry list.
    static std::uint32_t triangleCount(std::uint32_t reference) { return (reference & 3) + 1; }
    const std::uint32_t* objectsOf(std::uint32_t reference) const {
        return &objects[((reference & ~leafBit) >> 2) * blockWidth];
    }
    // Where a walk will read a reference's node or block, for a prefetch.
    const void* address(std::uint32_t reference) const {
        return (reference & leafBit) != 0 ? static_cast<const void*>(&block(reference))
                                          : static_cast<const void*>(&nodes[reference]);
    }
    static constexpr bool isLeaf(std::uint32_t reference) { return (reference & leafBit) != 0; }

private:
    friend class Builder;
    BoxFrame boxFrame;
    std::vector<Node> nodes;
    std::vector<Block> blocks;
    std::vector<std::uint32_t> objects;  // blockWidth a block; lanes past a leaf's count unused
    std::uint32_t rootReference = 0;
};

}  // namespace kdtree
