#pragma once

#include <kdtree/FlatTree.h>
#include <kdtree/GeometryObject.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdtree {

// The generalized winding number of a point: the sum of the triangles' signed solid angles seen
// from it, over 4 pi (Jacobson, Kavan and Sorkine-Hornung 2013): 1 inside a closed mesh whose
// normals face out, 0 outside, and in between, smoothly, across holes. Point objects add nothing.
//
// The clusters are the nodes of the tree's flat layout. Each triangle counts once, in the first
// leaf (in the layout's order) that holds it, and each node keeps what its leaves' triangles sum
// to: their area A, their area vector N (sum of area times unit normal), its area-weighted centre
// c and the radius R of a ball about c that holds every one of them whole. Seen from p at
// d = |p - c| > R, the cluster's solid angle is about N.(c - p) / d^3 (the triangles as one dipole
// at c). Its error is at most 2 A R / (d - R)^3: the kernel (x - p) / |x - p|^3 has a derivative of
// norm 2 / r^3 at distance r, and each point of the cluster lies within R of c and beyond d - R of
// p. A cluster is taken whole where R / (d - R)^3 <= 2 pi tolerance / A_total; the errors of the
// clusters taken then sum to at most 4 pi tolerance (the areas sum to at most A_total), and the
// winding number's error to at most `tolerance`, plus rounding. Elsewhere the cluster is opened,
// and a leaf's triangles are summed exactly (triangleSolidAngle).
class WindingClusters {
public:
    // Over the tree laid out in `flat`, every node built; prepares every leaf's index.
    WindingClusters(const FlatTree& flat, const std::vector<GeometryObject>& geometry);

    double windingNumber(const Point& point, double tolerance) const;
    std::size_t memoryBytes() const;

private:
    struct Cluster {
        Point centre;
        Point areaVector;
        double radius;
        double area;
        // A leaf's own triangles are owned[first, first + count); a node's count is its subtree's.
        std::uint32_t first;
        std::uint32_t count;
    };

    const FlatTree* flat;
    std::vector<Cluster> clusters;  // by position in the flat layout
    std::vector<Point> vertices;
    std::vector<std::array<std::uint32_t, 3>> owned;  // corners in `vertices`
    double totalArea = 0;
};

// The default accuracy of winding numbers: the largest error of a winding number's approximation.
inline constexpr double defaultWindingTolerance = 1e-3;

}  // namespace kdtree
