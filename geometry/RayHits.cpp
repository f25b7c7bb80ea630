#include <kdtree/GeometryObject.h>
#include <kdtree/Log.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kdtree {

namespace {

Point subtract(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point cross(const Point& a, const Point& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double maxNorm(const Point& a) { return std::max({std::abs(a[0]), std::abs(a[1]), std::abs(a[2])}); }
Point alongRay(const Point& origin, double t, const Point& ray) {
    return {origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2]};
}
// A hit must be an ordinary point: NaN would break the ordering of the intersection set.
std::optional<Point> finiteHit(const Point& point) {
    if (std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2])) return point;
    return std::nullopt;
}

}  // namespace

// Every test is written so that a NaN anywhere falls through to "no hit".
std::optional<Point> rayIntersectsTriangle(const Point& origin, const Point& ray, const std::vector<Point>& corners) {
    return rayIntersectsTriangle(origin, ray, corners[0], corners[1], corners[2]);
}

std::optional<Point> rayIntersectsTriangle(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                           const Point& p2) {
    // Both tolerances are relative to the lengths that enter their products (max norms, so that
    // scaling by a power of two scales them exactly): a mesh in any unit, and a ray of any length,
    // get the same hits, scaled. With unit-sized edges and rays both are 1e-14.
    constexpr double epsilon = 1e-14;
    const Point e1 = subtract(p1, p0);
    const Point e2 = subtract(p2, p0);
    const Point p = cross(ray, e2);
    const double det = dot(e1, p);
    const double rayLength = maxNorm(ray);
    // Every value is computed and the tests are joined without branches: which of them fails is
    // unpredictable from one triangle to the next, and a mispredicted branch costs more than the
    // arithmetic it would skip. Values past a failed test (an infinite inv, say) are discarded.
    // det is the triple product of ray, e1 and e2: below the threshold the ray is parallel to the
    // plane. A triangle shrunk to a point has a threshold of 0, and det = 0 is no plane at all.
    bool hit = (std::abs(det) >= epsilon * (maxNorm(e1) * maxNorm(e2) * rayLength)) & (det != 0);
    const double inv = 1.0 / det;
    const Point s = subtract(origin, p0);
    const double u = dot(p, s) * inv;
    hit &= (u >= 0) & (u <= 1);
    const Point q = cross(s, e1);
    const double w = dot(q, ray) * inv;
    hit &= (w >= 0) & (u + w <= 1);
    const double t = dot(q, e2) * inv;
    // The distance travelled, t * |ray|, must exceed 1e-14 of the triangle's size: a hit at (or,
    // by rounding, just around) the origin is not beyond it.
    hit &= t * rayLength > epsilon * std::max(maxNorm(e1), maxNorm(e2));
    if (!hit) return std::nullopt;
    return finiteHit(alongRay(origin, t, ray));
}

std::optional<Point> rayIntersectsPoint(const Point& origin, const Point& ray, const Point& point) {
    const Point w = subtract(origin, point);
    const double s = -dot(w, ray) / dot(ray, ray);
    const Point foot = alongRay(origin, s, ray);
    const Point offset = subtract(foot, point);
    if (!(dot(offset, offset) <= 0.01)) return std::nullopt;
    return finiteHit(foot);
}

std::optional<Point> rayIntersectsObject(const GeometryObject& object, const Point& origin, const Point& ray) {
    switch (object.vertex_indices.size()) {
        case 3: return rayIntersectsTriangle(origin, ray, object.corner(0), object.corner(1), object.corner(2));
        case 1: return rayIntersectsPoint(origin, ray, object.corner(0));
        default:
            logError("LeafNode: rayIntersectsObject called with invalid object (neither triangle nor point)");
            throw std::runtime_error("Error: rayIntersectsObject called with neither a triangle nor a point.");
    }
}

}  // namespace kdtree
