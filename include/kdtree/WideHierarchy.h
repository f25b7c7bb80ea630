#pragma once

#include <kdtree/CompactBox.h>
#include <kdtree/GeometryObject.h>
#include <kdtree/SahBuild.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kdtree {

// Triangles under a hierarchy of eight-wide nodes, laid out for the walks of rays as a renderer
// lays out its bounding volume hierarchy: a node holds its eight children's boxes side by side (one
// pass of eight-lane single-precision arithmetic meets them all), and a leaf is a block of up to
// four triangles whose corners single precision holds too, for a pre-test that throws out the
// triangles a ray surely misses (WideWalk.h). Only the survivors get the object test, in double
// precision, on the mesh's own vertices: the hits are those of testing every triangle, bit for bit.
//
// Everything is measured in one frame, fitted to the bounds the hierarchy is made for (a tree's
// whole mesh), so that a walk prepares its ray once, wherever it goes; boxes are rounded outwards,
// so a stored box holds the true one whole.
//
// It is made of parts (Builder): groups of triangles, each under a surface area build of its own,
// joined two by two (a k-d tree's splits above its leaves). Each group is laid out on its own, side
// by side with the others, in arrays that stay its own; the joins above are made eight-wide over
// the groups' roots.
class WideHierarchy {
public:
    static constexpr std::size_t width = 8;
    static constexpr std::size_t blockWidth = 4;
    // Levels of nodes at most (a tree's splits above its groups, and a group's own build), so
    // that a walk's stack is bounded: a node pushes at most eight children and takes one.
    static constexpr std::size_t maxLevels = 128;
    static constexpr std::size_t stackSize = (width - 1) * maxLevels + width;

    // Four triangles' first corners and edges (e1 = p1 - p0, e2 = p2 - p0, computed in double
    // precision as the object test computes them, then moved to the frame and rounded to single
    // precision), by row: p0 x, y, z, e1 x, y, z, e2 x, y, z; their places in the geometry list;
    // and their corners' places in the mesh's vertex list, so that a survivor's vertices are one
    // load away (and asked for while the walk goes on), not two.
    struct alignas(16) Block {
        std::array<std::array<float, blockWidth>, 9> rows;
        std::array<std::uint32_t, blockWidth> objects;
        std::array<std::array<std::uint32_t, 3>, blockWidth> corners;
        // Lane `lane` set to the triangle (p0, p1, p2), measured in `frame`.
        void place(std::size_t lane, const BoxFrame& frame, const Point& p0, const Point& p1, const Point& p2);
    };

    struct alignas(32) Node {
        std::array<std::array<float, width>, 3> lower;  // [axis][lane], rounded outwards
        std::array<std::array<float, width>, 3> upper;
        // The inner children, in the order of their lanes, side by side; likewise the leaves' blocks.
        const Node* children = nullptr;
        const Block* blocks = nullptr;
        std::uint8_t lanes = 0;      // children from lane 0 on
        std::uint8_t leafLanes = 0;  // bit i: child i is a leaf
        std::uint16_t counts = 0;    // two bits a lane: a leaf's triangles less one
    };
    static_assert(sizeof(Node) == 224);

    // A child, as a walk keeps it: a node's address, or a block's with its count of triangles
    // less one (bits 1 and 2) and bit 0 set.
    using Reference = std::uintptr_t;
    static bool isLeaf(Reference reference) { return (reference & 1) != 0; }
    static const Node& node(Reference reference) { return *reinterpret_cast<const Node*>(reference); }
    static const Block& block(Reference reference) { return *reinterpret_cast<const Block*>(reference & ~Reference{7}); }
    static unsigned triangleCount(Reference reference) { return static_cast<unsigned>((reference >> 1) & 3) + 1; }
    static Reference leafReference(const Block& block, unsigned count) {
        return reinterpret_cast<Reference>(&block) | ((count - 1) << 1) | 1;
    }
    static Reference nodeReference(const Node& node) { return reinterpret_cast<Reference>(&node); }
    // Lane `lane`'s child of `node`.
    static Reference child(const Node& node, unsigned lane) {
        const unsigned before = (1u << lane) - 1;
        if ((node.leafLanes >> lane & 1) != 0)
            return leafReference(node.blocks[std::popcount(node.leafLanes & before)], (node.counts >> (2 * lane) & 3) + 1);
        return nodeReference(node.children[std::popcount(~static_cast<unsigned>(node.leafLanes) & before)]);
    }

    // A binary tree of parts, made eight-wide by finish().
    class Builder {
    public:
        Builder(const std::vector<GeometryObject>& geometry, const Box& bounds);
        // A group of triangles (their places in the geometry list, every one a triangle, none
        // twice): a part of its own, built by finish(), the groups side by side. Each triangle's
        // box is clipped to `within`: the caller's to choose, so that every point of a triangle a
        // ray may hit lies within some group's clip of it.
        std::uint32_t group(std::vector<std::uint32_t> objects, const Box& within = wholeSpace);
        // A part holding two others.
        std::uint32_t join(std::uint32_t lesser, std::uint32_t greater);
        // The hierarchy over the part `root`. Throws std::length_error past maxLevels levels, or
        // for a vertex list of 2^32 vertices or more.
        WideHierarchy finish(std::uint32_t root);

    private:
        struct Part {
            std::vector<std::uint32_t> objects;  // a group's
            Box within = wholeSpace;
            std::array<std::uint32_t, 2> joined{};
            bool isGroup = true;
        };
        const std::vector<GeometryObject>* geometry;
        Box bounds;
        std::vector<Part> parts;
    };

    WideHierarchy() = default;
    WideHierarchy(WideHierarchy&&) noexcept = default;
    WideHierarchy& operator=(WideHierarchy&&) noexcept = default;

    bool empty() const { return rootReference == 0; }
    std::size_t memoryBytes() const;
    // The inner nodes a line across the hierarchy's box meets, on average over lines spread evenly
    // (each node's chance is its box's surface over the root's): how long a walk is, a measure of
    // the mesh, known before any ray.
    double nodesMet() const { return expectedNodesMet; }
    const BoxFrame& frame() const { return boxFrame; }
    // Corner `k` of the triangle in lane `lane` of `block`.
    const Point& corner(const Block& block, std::size_t lane, std::size_t k) const {
        return resolveVertex(cornerEntry(block, lane, k));
    }
    const void* cornerAddress(const Block& block, std::size_t lane, std::size_t k) const {
        return &cornerEntry(block, lane, k);
    }
    // The walk's first node or leaf.
    Reference root() const { return rootReference; }

    // Nodes and blocks of one group, or of the joins above the groups, in arrays of their own.
    struct Storage {
        std::unique_ptr<Node[]> nodes;
        std::unique_ptr<Block[]> blocks;
        std::size_t nodeCount = 0;
        std::size_t blockCount = 0;
    };

private:
    friend class Builder;
    static double nodesMetBy(const WideHierarchy& hierarchy);
    const VertexEntry& cornerEntry(const Block& block, std::size_t lane, std::size_t k) const {
        return (*vertices)[block.corners[lane][k]];
    }
    BoxFrame boxFrame;
    const VertexList* vertices = nullptr;  // the mesh's, shared by its objects
    std::vector<Storage> storage;
    Reference rootReference = 0;
    double expectedNodesMet = 0;
};

}  // namespace kdtree
