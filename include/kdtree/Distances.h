#pragma once

#include <kdtree/Box.h>

namespace kdtree {

// The geometry of the point queries: distances to the mesh's objects and the solid angles that
// make winding numbers. Plain functions of their arguments, written so that the same operations
// in the same order (tests/python/reference.py) give the same bits.

// The closest point of the triangle (a, b, c) to p, by the vertex, edge and face regions
// (Ericson, Real-Time Collision Detection, 5.1.5). A triangle of no area (ab x ac exactly zero:
// collinear or repeated corners), or so thin that the face case's barycentric weights come out
// negative, is taken as its three edges: the closest of their closest points, the first of
// equals in the order ab, bc, ca.
Point closestPointOnTriangle(const Point& p, const Point& a, const Point& b, const Point& c);

// The closest point of the segment [a, b] to p: an end where the projection falls outside (or
// the segment is a point), else a + t (b - a).
Point closestPointOnSegment(const Point& p, const Point& a, const Point& b);

// |p - q|^2, summed x, y, z.
inline double squaredDistance(const Point& p, const Point& q) {
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return dx * dx + dy * dy + dz * dz;
}

// The squared distance from p to the box (zero inside it).
double squaredDistanceToBox(const Point& p, const Box& box);

// The signed solid angle of the triangle (a, b, c) seen from p, in [-2 pi, 2 pi]: positive where
// p lies behind the triangle's winding normal (inside a closed mesh whose normals face out). Van
// Oosterom and Strackee's formula, tan(omega / 2) = a.(b x c) / (|a||b||c| + (a.b)|c| + (b.c)|a| +
// (c.a)|b|) with the corners taken from p, through atan2, which keeps the right branch where the
// denominator is negative (p close to the triangle). Zero where p is a corner.
double triangleSolidAngle(const Point& p, const Point& a, const Point& b, const Point& c);

}  // namespace kdtree
