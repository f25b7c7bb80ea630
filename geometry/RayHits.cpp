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
    Real u;
    Real w;
    Real det;
};

// The test of a triangle with edges e1 and e2 from its first corner, whose first corner lies at s
// from the ray's origin.
template <typename Real>
TriangleCrossing<Real> crossTriangle(const Vector<Real>& ray, const Vector<Real>& e1, const Vector<Real>& e2,
                                     const Vector<Real>& s) {
    // Both tolerances are relative to the lengths that enter their products (max norms, so that
    // scaling by a power of two scales them exactly): a mesh in any unit, and a ray of any length,
    // get the same hits, scaled. With unit-sized edges and rays both are 1e-14.
    constexpr double epsilon = 1e-14;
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
    const Real u = dot(p, s) * inv;
    hit &= (u >= 0.0) & (u <= 1.0);
    const Vector<Real> q = cross(s, e1);
    const Real w = dot(q, ray) * inv;
    hit &= (w >= 0.0) & (u + w <= 1.0);
    const Real t = dot(q, e2) * inv;
    // The distance travelled, t * |ray|, must exceed 1e-14 of the triangle's size: a hit at (or,
    // by rounding, just around) the origin is not beyond it.
    hit &= t * rayLength > epsilon * larger(maxNorm(e1), maxNorm(e2));
    return {hit, t, u, w, det};
}

// The test's products are of up to three lengths (two edges and the origin's offset, the ray's
// largest component lying in [1, 2)): edges past about 2^340 overflow them and edges below about
// 2^-340 underflow them, so that such a triangle would never be hit. Within these bounds (and for
// a triangle shrunk to a point, which is never hit) the lengths are taken as they are.
bool productsStayNormal(double size, double offset) {
    return !(size > 0x1p300 || (size < 0x1p-300 && size != 0) || offset > 0x1p300);
}

// The test of a triangle outside those bounds: corners and origin are moved by the power of two
// that puts the triangle's largest edge component in [1, 2). Scaling by a power of two is exact,
// so the test decides as it would in a wider range of exponents, and t, measured in the scaled
// lengths, is scaled back. The edges are first measured from the corners over 16, which cannot
// overflow for any finite corners.
TriangleCrossing<double> crossRescaledTriangle(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                               const Point& p2) {
    const auto scaled = [](const Point& point, int exponent) {
        return Point{std::ldexp(point[0], exponent), std::ldexp(point[1], exponent), std::ldexp(point[2], exponent)};
    };
    const Point q0 = scaled(p0, -4);
    const double size = larger(maxNorm(subtract(scaled(p1, -4), q0)), maxNorm(subtract(scaled(p2, -4), q0)));
    int exponent = 0;
    std::frexp(size, &exponent);
    const int shift = 1 - exponent - 4;
    const Point corner = scaled(p0, shift);
    const TriangleCrossing<double> crossing = crossTriangle(ray, subtract(scaled(p1, shift), corner),
                                                            subtract(scaled(p2, shift), corner),
                                                            subtract(scaled(origin, shift), corner));
    return {crossing.hit, std::ldexp(crossing.t, -shift), crossing.u, crossing.w, crossing.det};
}

TriangleCrossing<double> crossTriangle(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                       const Point& p2) {
    const Point e1 = subtract(p1, p0);
    const Point e2 = subtract(p2, p0);
    const Point s = subtract(origin, p0);
    if (!productsStayNormal(larger(maxNorm(e1), maxNorm(e2)), maxNorm(s)))
        return crossRescaledTriangle(origin, ray, p0, p1, p2);
    return crossTriangle(ray, e1, e2, s);
}

Vector<Lanes> lanes(const Point& first, const Point& second) {
    return {Lanes{first[0], second[0]}, Lanes{first[1], second[1]}, Lanes{first[2], second[2]}};
}

// The hit a crossing of the triangle test makes.
std::optional<TriangleHit> hitOf(const TriangleCrossing<double>& crossing, const Point& origin, const Point& ray) {
    if (!crossing.hit) return std::nullopt;
    const std::optional<Point> point = finiteHit(alongRay(origin, crossing.t, ray));
    if (!point) return std::nullopt;
    return TriangleHit{{*point, crossing.t}, crossing.u, crossing.w};
}

}  // namespace

// Every test is written so that a NaN anywhere falls through to "no hit".
std::optional<Point> rayIntersectsTriangle(const Point& origin, const Point& ray, const std::vector<Point>& corners) {
    return rayIntersectsTriangle(origin, ray, corners[0], corners[1], corners[2]);
}

std::optional<Point> rayIntersectsTriangle(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                           const Point& p2) {
    const std::optional<TriangleHit> hit = rayHitsTriangle(origin, ray, p0, p1, p2);
    if (!hit) return std::nullopt;
    return hit->point;
}

std::optional<TriangleHit> rayHitsTriangle(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                           const Point& p2) {
    return hitOf(crossTriangle(origin, ray, p0, p1, p2), origin, ray);
}

ClearCrossing rayCrossesTriangleClearly(const Point& origin, const Point& ray, const Point& p0, const Point& p1,
                                        const Point& p2) {
    const Point e1 = subtract(p1, p0);
    const Point e2 = subtract(p2, p0);
    const Point s = subtract(origin, p0);
    const double edge1 = maxNorm(e1), edge2 = maxNorm(e2), offset = maxNorm(s), length = maxNorm(ray);
    // Out of the lengths the test takes as they are, it rescales: not judged here.
    if (!productsStayNormal(larger(edge1, edge2), offset)) return {rayHitsTriangle(origin, ray, p0, p1, p2), false};
    // The values the test decided by. Each of its sums of six products of three factors is off
    // its exact value (of the exact edges and offset) by under 2^-48 of six times the product of
    // the factors' max norms: the inputs' rounding and the sums' own, some ten roundings of 2^-53.
    // Where |det| is at least 2^-10 of its own such bound (the ray is not nearly in the plane), a
    // quotient u = A / det is then off by under 2^-38 (S / E1 + |u|), w by 2^-38 (S / E2 + |w|) and
    // t by 2^-38 (S / |ray| + |t|) (S, E1, E2: the offset's and edges' max norms); twice these
    // are the margins.
    // The very crossing the test makes of lengths it takes as they are: its hit is the answer.
    const TriangleCrossing<double> crossing = crossTriangle(ray, e1, e2, s);
    ClearCrossing answer{hitOf(crossing, origin, ray), false};
    if (!(std::abs(crossing.det) >= 0x1p-10 * (6 * edge1 * edge2 * length))) return answer;
    const double marginU = 0x1p-37 * (offset / edge1 + std::abs(crossing.u));
    const double marginW = 0x1p-37 * (offset / edge2 + std::abs(crossing.w));
    const double marginT = 0x1p-37 * (offset / length + std::abs(crossing.t));
    const double u = crossing.u, w = crossing.w, t = crossing.t;
    const bool inside = u >= marginU && w >= marginW && u + w <= 1 - (marginU + marginW) && t >= marginT &&
                        (t - marginT) * length > 2e-14 * larger(edge1, edge2);
    const bool outside = u <= -marginU || w <= -marginW || u + w >= 1 + (marginU + marginW) || t <= -marginT;
    // Inside, the test found the hit (its values are its own); outside, it found none.
    answer.clear = inside ? answer.hit.has_value() : outside && !answer.hit;
    return answer;
}

std::array<std::optional<RayHit>, 2> rayHitsTriangles(const Point& origin, const Point& ray,
                                                      const std::array<TriangleCorners, 2>& triangles) {
    const auto& [a, b] = triangles;
    const Vector<Lanes> corners = lanes(*a[0], *b[0]);
    const Vector<Lanes> e1 = subtract(lanes(*a[1], *b[1]), corners);
    const Vector<Lanes> e2 = subtract(lanes(*a[2], *b[2]), corners);
    const Vector<Lanes> s = subtract(lanes(origin, origin), corners);
    const Lanes sizes = larger(maxNorm(e1), maxNorm(e2));
    const Lanes offsets = maxNorm(s);
    std::array<std::optional<RayHit>, 2> hits;
    // A triangle out of the lengths the test takes as they are is tested alone, as its single
    // test would take it; so is the other, so that both get their single tests' hits.
    if (!productsStayNormal(sizes[0], offsets[0]) || !productsStayNormal(sizes[1], offsets[1])) {
        for (std::size_t lane = 0; lane < 2; ++lane)
            if (const auto hit = rayHitsTriangle(origin, ray, *triangles[lane][0], *triangles[lane][1], *triangles[lane][2]))
                hits[lane] = RayHit{hit->point, hit->t};
        return hits;
    }
    const TriangleCrossing<Lanes> crossing = crossTriangle(lanes(ray, ray), e1, e2, s);
    for (std::size_t lane = 0; lane < 2; ++lane) {
        if (!crossing.hit[lane]) continue;
        if (const std::optional<Point> point = finiteHit(alongRay(origin, crossing.t[lane], ray)))
            hits[lane] = RayHit{*point, crossing.t[lane]};
    }
    return hits;
}

std::optional<Point> rayIntersectsPoint(const Point& origin, const Point& ray, const Point& point) {
    const std::optional<RayHit> hit = rayHitsPoint(origin, ray, point);
    if (!hit) return std::nullopt;
    return hit->point;
}

std::optional<RayHit> rayHitsPoint(const Point& origin, const Point& ray, const Point& point) {
    const Point w = subtract(origin, point);
    const double s = -dot(w, ray) / dot(ray, ray);
    const Point foot = alongRay(origin, s, ray);
    const Point offset = subtract(foot, point);
    if (!(dot(offset, offset) <= 0.01)) return std::nullopt;
    const std::optional<Point> hit = finiteHit(foot);
    if (!hit) return std::nullopt;
    return RayHit{*hit, s};
}

Point triangleNormal(const Point& p0, const Point& p1, const Point& p2) {
    const Point direct = cross(subtract(p1, p0), subtract(p2, p0));
    if (const double squared = dot(direct, direct); squared >= 0x1p-900 && squared <= 0x1p900) {
        const double length = std::sqrt(squared);
        return {direct[0] / length, direct[1] / length, direct[2] / length};
    }
    // Out of that range, the edges are scaled by a power of two into [1, 2) first: their cross
    // product then neither overflows nor underflows for any finite triangle, and its direction is
    // the same.
    const auto quarter = [](const Point& point) { return Point{point[0] / 4, point[1] / 4, point[2] / 4}; };
    const Point q0 = quarter(p0);
    Point e1 = subtract(quarter(p1), q0);
    Point e2 = subtract(quarter(p2), q0);
    int exponent = 0;
    std::frexp(larger(maxNorm(e1), maxNorm(e2)), &exponent);
    for (const Direction axis : allDirections) {
        e1[axis] = std::ldexp(e1[axis], 1 - exponent);
        e2[axis] = std::ldexp(e2[axis], 1 - exponent);
    }
    const Point normal = cross(e1, e2);
    const double length = std::sqrt(dot(normal, normal));
    return {normal[0] / length, normal[1] / length, normal[2] / length};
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
