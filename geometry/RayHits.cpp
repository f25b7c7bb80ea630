#include <kdtree/GeometryObject.h>
#include <kdtree/Log.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kdtree {

namespace {

Point alongRay(const Point& origin, double t, const Point& ray) {
    return {origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2]};
}
// A hit must be an ordinary point: NaN would break the ordering of the intersection set.
std::optional<Point> finiteHit(const Point& point) {
    if (std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2])) return point;
    return std::nullopt;
}

// The triangle test is written once, over a number that is one double or two lanes of them, so
// that two triangles tested side by side get exactly the hits of two single tests: every lane
// takes the same operations in the same order (no fused multiply-add), and min, max and abs
// resolve ties, signed zeros and NaN as std::max and std::abs do.
using Lanes = double __attribute__((vector_size(16)));
template <typename Real>
using Vector = std::array<Real, 3>;

double absolute(double x) { return std::abs(x); }
Lanes absolute(Lanes x) {
    using Bits = std::uint64_t __attribute__((vector_size(16)));
    return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) & ~(Bits{1, 1} << 63));
}
template <typename Real>
Real larger(Real a, Real b) {
    return a < b ? b : a;
}
template <typename Real>
Vector<Real> subtract(const Vector<Real>& a, const Vector<Real>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
template <typename Real>
Real dot(const Vector<Real>& a, const Vector<Real>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
template <typename Real>
Vector<Real> cross(const Vector<Real>& a, const Vector<Real>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
template <typename Real>
Real maxNorm(const Vector<Real>& a) {
    return larger(larger(absolute(a[0]), absolute(a[1])), absolute(a[2]));
}

// Where the ray meets the triangle's plane (t), and whether that is a hit.
template <typename Real>
struct TriangleCrossing {
    decltype(Real{} < Real{}) hit;
    Real t;
};

template <typename Real>
TriangleCrossing<Real> crossTriangle(const Vector<Real>& origin, const Vector<Real>& ray, const Vector<Real>& p0,
                                     const Vector<Real>& p1, const Vector<Real>& p2) {
    // Both tolerances are relative to the lengths that enter their products (max norms, so that
    // scaling by a power of two scales them exactly): a mesh in any unit, and a ray of any length,
    // get the same hits, scaled. With unit-sized edges and rays both are 1e-14.
    constexpr double epsilon = 1e-14;
    const Vector<Real> e1 = subtract(p1, p0);
    const Vector<Real> e2 = subtract(p2, p0);
    const Vector<Real> p = cross(ray, e2);
    const Real det = dot(e1, p);
    const Real rayLength = maxNorm(ray);
    // Every value is computed and the tests are joined without branches: which of them fails is
    // unpredictable from one triangle to the next, and a mispredicted branch costs more than the
    // arithmetic it would skip. Values past a failed test (an infinite inv, say) are discarded.
    // det is the triple product of ray, e1 and e2: below the threshold the ray is parallel to the
    // plane. A triangle shrunk to a point has a threshold of 0, and det = 0 is no plane at all.
    decltype(Real{} < Real{}) hit =
        (absolute(det) >= epsilon * (maxNorm(e1) * maxNorm(e2) * rayLength)) & (det != 0.0);
    const Real inv = 1.0 / det;
    const Vector<Real> s = subtract(origin, p0);
    const Real u = dot(p, s) * inv;
    hit &= (u >= 0.0) & (u <= 1.0);
    const Vector<Real> q = cross(s, e1);
    const Real w = dot(q, ray) * inv;
    hit &= (w >= 0.0) & (u + w <= 1.0);
    const Real t = dot(q, e2) * inv;
    // The distance travelled, t * |ray|, must exceed 1e-14 of the triangle's size: a hit at (or,
    // by rounding, just around) the origin is not beyond it.
    hit &= t * rayLength > epsilon * larger(maxNorm(e1), maxNorm(e2));
    return {hit, t};
}

Vector<Lanes> lanes(const Point& first, const Point& second) {
    return {Lanes{first[0], second[0]}, Lanes{first[1], second[1]}, Lanes{first[2], second[2]}};
}

}  // namespace

// Every test is written so that a NaN anywhere falls through to "no hit".
std::optional<Point> rayIntersectsTriangle(const Point& origin, const Point& ray, const std::vector<Point>& corners) {
    return rayIntersectsTriangle(origin, ray, corners[0], corners[1], corners[2]);
}

std::optional<Point> rayIntersectsTriangle(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                           const Point& p2) {
    const TriangleCrossing<double> crossing = crossTriangle(origin, ray, p0, p1, p2);
    if (!crossing.hit) return std::nullopt;
    return finiteHit(alongRay(origin, crossing.t, ray));
}

std::array<std::optional<Point>, 2> rayIntersectsTriangles(const Point& origin, const Point& ray,
                                                           const std::array<TriangleCorners, 2>& triangles) {
    const Vector<Lanes> origins = lanes(origin, origin);
    const Vector<Lanes> rays = lanes(ray, ray);
    const auto& [a, b] = triangles;
    const TriangleCrossing<Lanes> crossing = crossTriangle(origins, rays, lanes(*a[0], *b[0]), lanes(*a[1], *b[1]),
                                                           lanes(*a[2], *b[2]));
    std::array<std::optional<Point>, 2> hits;
    for (std::size_t lane = 0; lane < 2; ++lane)
        if (crossing.hit[lane]) hits[lane] = finiteHit(alongRay(origin, crossing.t[lane], ray));
    return hits;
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
