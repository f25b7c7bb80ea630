#include <kdtree/WideLayout.h>

#include <algorithm>
#include <stdexcept>

namespace kdtree {

namespace {

// The triangles of a subtree not yet made a part (small enough to be merged with a sibling's),
// or the part it was made; and the subtree's cell.
struct Piece {
    std::vector<std::uint32_t> triangles;
    std::optional<std::uint32_t> part;
    std::size_t references = 0;
    Box cell;
};

// A group's triangles' boxes are clipped to its cell, widened (below): a straddling triangle's
// whole box reaches into its neighbours' cells, where a ray meets it for nothing, and on a mesh of
// spiky or scattered triangles that was up to a fifth of a coherent ray's walk. No hit is lost.
// Every strategy puts a triangle on each side of a split that its polygon, clipped to the cell,
// reaches; so a point of a triangle lies in a leaf's closed cell that holds the triangle, or the
// clipping's rounding (a few units in the last place of the coordinates at each split, in double
// precision, under 2^-43 of the mesh's largest coordinate over a path's 64 splits at most) kept
// it from a cell it enters by no more than that. The widening, 2^-30 of that coordinate, covers it.
Box widened(const Box& cell, double by) {
    Box wide = cell;
    for (const Direction axis : allDirections) {
        wide.minPoint[axis] -= by;
        wide.maxPoint[axis] += by;
    }
    return wide;
}

class Layout {
public:
    Layout(const std::vector<GeometryObject>& objects, const Box& bounds, std::size_t referencesAGroup)
        : builder(objects, bounds), widening(0x1p-30 * magnitude(bounds)), groupReferences(referencesAGroup) {}

    Piece visit(TreeNode& node, const Box& cell) {
        if (node.kind == TreeNode::Kind::Leaf) {
            const LeafObjects& objects = static_cast<LeafNode&>(node).objects();
            refused = refused || !objects.invalid.empty();
            return Piece{objects.triangles, std::nullopt, objects.triangles.size(), cell};
        }
        auto& split = static_cast<SplitNode&>(node);
        const auto [lesserCell, greaterCell] = cell.splitBox(split.plane);
        Piece lesser = visit(*split.children(true, true, false)[0], lesserCell);
        Piece greater = visit(*split.children(true, true, false)[1], greaterCell);
        if (!lesser.part && !greater.part && lesser.references + greater.references <= groupReferences) {
            lesser.triangles.insert(lesser.triangles.end(), greater.triangles.begin(), greater.triangles.end());
            lesser.references += greater.references;
            lesser.cell = cell;
            return lesser;
        }
        const std::optional<std::uint32_t> first = made(lesser), second = made(greater);
        Piece joined;
        joined.references = lesser.references + greater.references;
        joined.part = first && second ? std::optional(builder.join(*first, *second)) : first ? first : second;
        // A part, even of no triangles: its siblings are parts too, never merged with it.
        if (!joined.part) joined.part = builder.group({});
        return joined;
    }

    // The piece as a part: its triangles, each once, a group; none for no triangles.
    std::optional<std::uint32_t> made(Piece& piece) {
        if (piece.part) return piece.part;
        if (piece.triangles.empty()) return std::nullopt;
        std::sort(piece.triangles.begin(), piece.triangles.end());
        piece.triangles.erase(std::unique(piece.triangles.begin(), piece.triangles.end()), piece.triangles.end());
        return builder.group(std::move(piece.triangles), widened(piece.cell, widening));
    }

    WideHierarchy::Builder builder;
    double widening;
    std::size_t groupReferences;
    bool refused = false;
};

}  // namespace

std::optional<WideHierarchy> layOutWide(TreeNode& root, const std::vector<GeometryObject>& geometry, const Box& bounds,
                                        std::size_t groupReferences) {
    Layout layout(geometry, bounds, groupReferences);
    Piece whole = layout.visit(root, bounds);
    if (layout.refused) return std::nullopt;
    const std::optional<std::uint32_t> part = layout.made(whole);
    if (!part) return WideHierarchy{};
    try {
        return layout.builder.finish(*part);
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

}  // namespace kdtree
