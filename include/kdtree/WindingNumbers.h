#pragma once

#include <kdtree/FlatTree.h>
#include <kdtree/GeometryObject.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kdtree {

// The generalized winding number of a point: the sum of the triangles' signed solid angles seen
// from it, over 4 pi (Jacobson, Kavan and Sorkine-Hornung 2013): 1 inside a closed mesh whose
// normals face out, 0 outside, and in between, smoothly, across holes. Point objects add nothing.
//
// The clusters are the nodes of the tree's flat layout and, below each leaf, halves of the leaf's
// triangles split at the median of their centroids down to a few triangles (a leaf of the tree
// holds hundreds: its box hierarchy serves the rays and distances). Each triangle counts once, in
// the first leaf (in the layout's order) that holds it, and each cluster keeps what its
// triangles sum to: their area A, their area vector N (the sum of each triangle's area times its unit normal),
// the area-weighted centre c, the radius R of a ball about c that holds every one of them whole,
// and the first moment M = sum of a_t (c_t - c)^T (a_t a triangle's area vector, c_t its centroid).
//
// Seen from p at d = |p - c| > R, with f(x) = (x - p) / |x - p|^3 (a flat triangle's solid angle is
// the integral of n.f over it), the cluster's solid angle is about N.f(c) + sum_ij M_ij Df(c)_ij: the
// expansion of f about c to first order, integrated over the triangles exactly (Barill et al.'s
// second-order fast winding numbers). Its error is at most 3 A R^2 / (d - R)^4, for f's second
// derivative has norm at most 6 / r^4 at distance r, and every point of the cluster lies within R
// of c and beyond d - R of p.
//
// A query takes a cluster whole where R <= theta (d - R), adds up those clusters' error bounds as
// it goes, and sums the triangles of the leaves it opens exactly (triangleSolidAngle). Where the
// bounds add up to more than 4 pi tolerance, it starts again with a smaller theta, down to the
// exact sum: the winding number it returns is always within `tolerance` of the exact sum over
// every triangle, plus rounding. Theta starts where a point within a closed surface (where the
// bounds add up to about 3 theta^2 times twice the surface's solid angle) needs one pass.
class WindingClusters {
public:
    // Over the tree laid out in `flat`, every node built; prepares every leaf's index.
    WindingClusters(const FlatTree& flat, const std::vector<GeometryObject>& geometry);

    double windingNumber(const Point& point, double tolerance) const;
    // Whether the winding number is at least 0.5, as windingNumber(point, tolerance) says. A
    // coarse pass comes first: where its number lies farther from 0.5 than its own error bound,
    // the exact sum and every finer approximation fall on the same side, so the answer is theirs.
    bool atLeastHalf(const Point& point, double tolerance) const;
    // One pass with opening ratio theta: the solid angle sum and the sum of its clusters' error bounds.
    std::pair<double, double> solidAngle(const Point& point, double theta) const;
    std::size_t memoryBytes() const;

private:
    struct Cluster {
        Point centre;
        Point areaVector;
        std::array<Point, 3> moment;  // M, a row for each component of the area vectors
        double radius;
        double area;
        // The cluster's triangles are owned[first, first + count) where it has no children (a
        // node of the flat layout has its own count only if it is a leaf). Children: clusters.
        std::uint32_t first;
        std::uint32_t count;
        std::array<std::uint32_t, 2> children;
    };
    static constexpr std::uint32_t noChild = 0;  // cluster 0 is the root, nobody's child

    // Sums a cluster's triangles owned[first, first + count) into it.
    void summarize(Cluster& cluster) const;
    // Splits a summarized cluster of a leaf's triangles into halves, recursively.
    void split(std::uint32_t index);

    const FlatTree* flat;
    std::vector<Cluster> clusters;  // by position in the flat layout
    std::vector<Point> vertices;
    std::vector<std::array<std::uint32_t, 3>> owned;  // corners in `vertices`
};

// The default accuracy of winding numbers: the largest error of a winding number's approximation.
inline constexpr double defaultWindingTolerance = 0.1;

}  // namespace kdtree
