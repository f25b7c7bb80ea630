#pragma once

#include <kdtree/Plane.h>

#include <cmath>

namespace kdtree {

// Vector arithmetic on points, a coordinate at a time in this order: every caller's sums round
// alike, so that results compared bit for bit (a query against its brute force) agree.
inline Point minus(const Point& p, const Point& q) { return {p[0] - q[0], p[1] - q[1], p[2] - q[2]}; }
inline double dot(const Point& u, const Point& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }
inline Point cross(const Point& u, const Point& v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
inline double norm(const Point& u) { return std::sqrt(dot(u, u)); }

}  // namespace kdtree
