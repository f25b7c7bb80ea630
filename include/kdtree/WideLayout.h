#pragma once

#include <kdtree/GeometryObject.h>
#include <kdtree/HitKeepers.h>
#include <kdtree/Ray.h>
#include <kdtree/TreeNode.h>
#include <kdtree/WideHierarchy.h>

#include <optional>
#include <vector>

namespace kdtree {

// The triangles of a fully built tree under one wide hierarchy, the layout its rays walk: the
// tree's splits above, and below them groups, each the triangles of a subtree of at most a few
// thousand triangle references (a large leaf alone, or many small ones, whose triangles a
// straddling split put in several of them tested once), under a surface area build of its own.
// Each group's boxes are its triangles' boxes clipped to the group's cell, widened by far more
// than the tree's own clipping rounds (WideLayout.cpp): a ray meets a box of every triangle it
// hits, around the point it hits. None where a leaf holds an object
// that is neither triangle nor point (its test fails, which only the tree's own walk reports), or
// past the hierarchy's limits.
//
// Subtrees of at most `groupReferences` triangle references are one group. A ray meets a handful
// of groups on a surface (whose leaves hold a thousand or two each); in a soup of small leaves it
// would otherwise meet hundreds of tiny ones, each a few blocks of its own.
inline constexpr std::size_t defaultGroupReferences = 4096;
std::optional<WideHierarchy> layOutWide(TreeNode& root, const std::vector<GeometryObject>& geometry, const Box& bounds,
                                        std::size_t groupReferences = defaultGroupReferences);

// The walk of a wide hierarchy (walkWideHierarchy), compiled for the instruction set in use: AVX2
// where the processor has it, else the x86-64 baseline (or the processor's own portable code).
// It follows the wide kernels' target (WideKernels.h): forcing a target below AVX2 forces the
// baseline walk. The answers are the same bits either way.
template <typename Keeper>
using WideWalk = bool (*)(const WideHierarchy&, const Ray&, Keeper&);
template <typename Keeper>
WideWalk<Keeper> wideWalkInUse();

}  // namespace kdtree
