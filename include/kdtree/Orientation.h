#pragma once

#include <kdtree/Plane.h>

#include <vector>

namespace kdtree {

// Exact tests (floating-point filter, then expansion arithmetic) on double coordinates.
// Exactness holds while the coordinates' triple products neither overflow nor underflow;
// callers bound the magnitude first.
bool collinear(const Point& a, const Point& b, const Point& c);
bool coplanar(const Point& a, const Point& b, const Point& c, const Point& d);
// The sign (-1, 0, 1) of det [a 1; b 1; c 1; d 1]: which side of the plane through a, b and c d lies on.
int orientation(const Point& a, const Point& b, const Point& c, const Point& d);

// How a point set fills space: 0 for one point (or none), up to 3 for a set with volume.
int affineDimension(const std::vector<Point>& points);

}  // namespace kdtree
