#include <kdtree/Distances.h>
#include <kdtree/PointMath.h>

#include <cmath>

namespace kdtree {

namespace {

// p + s u, a coordinate at a time.
Point along(const Point& p, double s, const Point& u) { return {p[0] + s * u[0], p[1] + s * u[1], p[2] + s * u[2]}; }

}  // namespace

Point closestPointOnSegment(const Point& p, const Point& a, const Point& b) {
    const Point ab = minus(b, a);
    const double projected = dot(minus(p, a), ab);
    if (projected <= 0) return a;
    const double length = dot(ab, ab);
    if (projected >= length) return b;
    return along(a, projected / length, ab);
}

namespace {

// The closest of the edges' closest points, the first of equals in the order ab, bc, ca.
Point closestPointOnEdges(const Point& p, const Point& a, const Point& b, const Point& c) {
    Point best = closestPointOnSegment(p, a, b);
    double bestDistance = squaredDistance(p, best);
    for (const Point& candidate : {closestPointOnSegment(p, b, c), closestPointOnSegment(p, c, a)}) {
        const double distance = squaredDistance(p, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace

Point closestPointOnTriangle(const Point& p, const Point& a, const Point& b, const Point& c) {
    const Point ab = minus(b, a);
    const Point ac = minus(c, a);
    // No area (collinear or repeated corners): the regions below assume a triangle, and an edge of
    // no length would divide 0 by 0. Such a triangle is its edges.
    const Point normal = cross(ab, ac);
    if (normal[0] == 0 && normal[1] == 0 && normal[2] == 0) return closestPointOnEdges(p, a, b, c);
    const Point ap = minus(p, a);
    const double d1 = dot(ab, ap);
    const double d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Point bp = minus(p, b);
    const double d3 = dot(ab, bp);
    const double d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    // On an edge: the denominators are its length squared, which may underflow to 0 for an edge
    // of under 2^-537 (its first corner then answers).
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return d1 - d3 > 0 ? along(a, d1 / (d1 - d3), ab) : a;
    const Point cp = minus(p, c);
    const double d5 = dot(ab, cp);
    const double d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return d2 - d6 > 0 ? along(a, d2 / (d2 - d6), ac) : a;
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        const double length = (d4 - d3) + (d5 - d6);
        return length > 0 ? along(b, (d4 - d3) / length, minus(c, b)) : b;
    }
    // The face. Its weights are differences of products of rounded dot products: for a sliver they
    // may come out negative, and the point would leave the triangle. Such a triangle is its edges.
    const double denominator = va + vb + vc;
    if (va >= 0 && vb >= 0 && vc >= 0 && denominator > 0) {
        const double v = vb / denominator;
        const double w = vc / denominator;
        return along(along(a, v, ab), w, ac);
    }
    return closestPointOnEdges(p, a, b, c);
}

double squaredDistanceToBox(const Point& p, const Box& box) {
    double sum = 0;
    for (const Direction axis : allDirections) {
        double gap = 0;
        if (p[axis] < box.minPoint[axis]) gap = box.minPoint[axis] - p[axis];
        if (p[axis] > box.maxPoint[axis]) gap = p[axis] - box.maxPoint[axis];
        sum += gap * gap;
    }
    return sum;
}

double triangleSolidAngle(const Point& p, const Point& a, const Point& b, const Point& c) {
    const Point pa = minus(a, p), pb = minus(b, p), pc = minus(c, p);
    const double la = norm(pa), lb = norm(pb), lc = norm(pc);
    const Point bc = cross(pb, pc);
    const double numerator = dot(pa, bc);
    const double denominator = la * lb * lc + dot(pa, pb) * lc + dot(pb, pc) * la + dot(pc, pa) * lb;
    return 2 * std::atan2(numerator, denominator);
}

}  // namespace kdtree
