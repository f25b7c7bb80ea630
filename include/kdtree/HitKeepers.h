#pragma once

#include <kdtree/GeometryObject.h>
#include <kdtree/LeafIndex.h>
#include <kdtree/Ray.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace kdtree {

// What a ray's walk keeps of the hits its searches find, and how far it still has to look. One
// walk serves every query; a keeper is what makes a query of it. A keeper's interface:
//  - start(ray, tMax): a new ray, with the farthest ray parameter asked for (in the caller's units);
//  - keep(hit): a hit found, its t in the prepared ray's units;
//  - reach(): no hit beyond this (prepared) ray parameter can change the answer any more: the walk
//    passes cells, leaves and boxes that the ray enters only beyond it;
//  - done(): the answer is known, the walk may stop;
//  - finish(): the walk is over, every hit it could find kept.
// and three constants: whether hits behind the origin count (point objects are hit on the whole
// line); whether the walk should visit the near child of a split first and test what it meets at
// once (which pays where reach() shrinks, or where done() comes with a first hit); and whether
// reach() shrinks as hits are kept, which is what ordering a wide node's children by where the ray
// enters them pays for (an any-hit walk, its children unordered, ran 3-9 % faster).

// A batch's limit where none is given: every hit ahead counts.
inline constexpr double noLimit = std::numeric_limits<double>::infinity();

// Ray parameters in the caller's units: the prepared ray's direction is the caller's times a power
// of two, so the conversion is exact wherever neither parameter leaves the normal range.
inline double callerParameter(const Ray& ray, double t) { return std::ldexp(t, ray.directionExponent); }
inline double preparedParameter(const Ray& ray, double t) { return std::ldexp(t, -ray.directionExponent); }

// Every hit's point: what countIntersections and getIntersections answer.
class AllPoints {
public:
    static constexpr bool behindOrigin = true;
    static constexpr bool nearFirst = false;
    static constexpr bool narrows = false;

    void start(const Ray&, double) { points.clear(); }
    void keep(const ObjectHit& hit) { points.push_back(hit.point); }
    double reach() const { return std::numeric_limits<double>::infinity(); }
    bool done() const { return false; }
    // Sorted as getIntersections sorts them, each point once.
    void finish();

    std::vector<Point> points;
};

// Every distinct hit point with its object and ray parameter, sorted by ray parameter: the points
// are those of AllPoints; where several objects give one point, the lowest object names it.
class AllRecords {
public:
    static constexpr bool behindOrigin = true;
    static constexpr bool nearFirst = false;
    static constexpr bool narrows = false;

    void start(const Ray& ray, double) {
        prepared = &ray;
        records.clear();
    }
    void keep(const ObjectHit& hit) { records.push_back(hit); }
    double reach() const { return std::numeric_limits<double>::infinity(); }
    bool done() const { return false; }
    // Each point once, sorted by t; t in the caller's units.
    void finish();

    std::vector<ObjectHit> records;

private:
    const Ray* prepared = nullptr;
};

// The parity of a ray's distinct hit points, and whether the rounding of the object tests cannot
// have decided it: every triangle the walk tested was crossed or missed clearly
// (rayCrossesTriangleClearly), and no two triangles' crossings gave one point. The walk hands it
// every triangle it tests, with its object (examine); it is done at the first that is not clear
// (the wide walk, which takes such a keeper's tests in any order, still goes to its end). A
// triangle that straddles cells of the tree lies in several of the hierarchy's blocks, and a ray
// may test it more than once: the same crossing again, not a second one. Walks of the wide
// hierarchy only (walksWide): the tree's own walk hands its keepers hits alone.
class ClearParity {
public:
    static constexpr bool behindOrigin = true;
    static constexpr bool nearFirst = false;
    static constexpr bool narrows = false;

    void start(const Ray&, double) {
        crossings.clear();
        clear = true;
    }
    void examine(const Ray& ray, const Point& p0, const Point& p1, const Point& p2, std::uint32_t object) {
        const ClearCrossing crossing = rayCrossesTriangleClearly(ray.origin, ray.direction, p0, p1, p2);
        clear = clear && crossing.clear;
        if (crossing.hit) crossings.push_back({crossing.hit->point, crossing.hit->t, object});
    }
    void keep(const ObjectHit& hit) { crossings.push_back(hit); }
    double reach() const { return std::numeric_limits<double>::infinity(); }
    bool done() const { return !clear; }
    // Each triangle's crossing once; not clear where two triangles' crossings gave one point.
    void finish();
    bool odd() const { return crossings.size() % 2 == 1; }

    std::vector<ObjectHit> crossings;
    bool clear = true;
};

// Whether a walk hands its keeper every triangle it tests, rather than their hits.
template <typename Keeper>
concept ExaminesEveryTest = requires(Keeper keeper, const Ray& ray, const Point& corner) {
    keeper.examine(ray, corner, corner, corner, std::uint32_t{0});
};

// What the keepers of hits ahead of the origin within a limit share: only hits at t >= 0 (point
// objects behind the origin lie on the ray's line, not ahead of it) and t <= tMax count.
class HitsAhead {
public:
    static constexpr bool behindOrigin = false;
    static constexpr bool nearFirst = true;
    static constexpr bool narrows = true;

    void start(const Ray& ray, double tMax) {
        prepared = &ray;
        limit = preparedParameter(ray, tMax);
        found = false;
    }
    void finish() {}
    // The ray as the walk prepared it, while the walk's answer is taken.
    const Ray& ray() const { return *prepared; }

    bool found = false;

protected:
    bool counts(const ObjectHit& hit) const { return hit.t >= 0 && hit.t <= limit; }

    double limit = noLimit;
    const Ray* prepared = nullptr;
};

// What the object test of a triangle found besides its hit: the coordinates along its edges, and
// the corners it took (the mesh's own vertices, which outlive every walk).
struct TestedTriangle {
    std::array<double, 2> uv;
    std::array<const Point*, 3> corners;
};

// The hit of least t ahead of the origin, within tMax; of hits of one t, the lowest object's.
class NearestHit : public HitsAhead {
public:
    void start(const Ray& ray, double tMax) {
        HitsAhead::start(ray, tMax);
        tested.reset();
    }
    void keep(const ObjectHit& hit) {
        if (takes(hit)) tested.reset();
    }
    // A triangle's hit with what its test found, which describes the hit (firstHits' coordinates
    // and normal) without a second look at the triangle: its object and corners were a load each
    // from all over memory, an eighth of a batch of first hits on a terrain.
    void keep(const ObjectHit& hit, const TriangleHit& test, const Point& p0, const Point& p1, const Point& p2) {
        if (takes(hit)) tested = TestedTriangle{{test.u, test.w}, {&p0, &p1, &p2}};
    }
    // A hit at the best t itself may still come from a lower object: only beyond it nothing counts.
    double reach() const { return found ? best.t : limit; }
    bool done() const { return false; }

    ObjectHit best{};
    // The test of the best hit's triangle, where the walk that found it handed it.
    std::optional<TestedTriangle> tested;

private:
    // Whether `hit` is now the best.
    bool takes(const ObjectHit& hit) {
        if (!counts(hit) || (found && !(hit.t < best.t || (hit.t == best.t && hit.object < best.object)))) return false;
        best = hit;
        found = true;
        return true;
    }
};

// Whether a keeper takes a triangle's hit with what its test found (NearestHit).
template <typename Keeper>
concept KeepsTestedTriangles = requires(Keeper keeper, const ObjectHit& hit, const TriangleHit& test, const Point& corner) {
    keeper.keep(hit, test, corner, corner, corner);
};

// Whether any hit lies ahead of the origin within tMax.
class AnyHit : public HitsAhead {
public:
    static constexpr bool narrows = false;

    void keep(const ObjectHit& hit) { found = found || counts(hit); }
    double reach() const { return limit; }
    bool done() const { return found; }
};

}  // namespace kdtree
