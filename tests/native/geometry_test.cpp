#include <kdtree/Box.h>
#include <kdtree/CompactBox.h>
#include <kdtree/Distances.h>
#include <kdtree/GeometryObject.h>
#include <kdtree/HugePages.h>
#include <kdtree/Orientation.h>
#include <kdtree/Ray.h>
#include <kdtree/RayOrder.h>
#include <kdtree/SahBuild.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>

namespace kdtree {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
const std::vector<Point> unitTriangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

struct TriangleCase {
    const char* name;
    Point origin;
    Point ray;
    std::vector<Point> corners;
    std::optional<Point> hit;
};

// The table fixes the edge rules: a hit on an edge or corner counts, while a ray that starts on
// the face or runs within its plane does not hit. The returned point does not depend on the ray's
// length: from z = 1, ray (0, 0, -1) arrives at parameter 1 and (0, 0, -2) at 0.5, both at z = 0.
// NaN and infinite input must give a miss.
TEST(RayIntersectsTriangle, KnownAnswers) {
    const std::vector<TriangleCase> cases{
        {"face from above", {0.25, 0.25, 1}, {0, 0, -1}, unitTriangle, Point{0.25, 0.25, 0}},
        {"unnormalised ray", {0.25, 0.25, 1}, {0, 0, -2}, unitTriangle, Point{0.25, 0.25, 0}},
        {"winding reversed", {0.25, 0.25, 1}, {0, 0, -1}, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, Point{0.25, 0.25, 0}},
        {"behind the origin", {0.25, 0.25, 1}, {0, 0, 1}, unitTriangle, std::nullopt},
        {"origin on the face", {0.25, 0.25, 0}, {0, 0, -1}, unitTriangle, std::nullopt},
        {"through a corner", {1, 0, 1}, {0, 0, -1}, unitTriangle, Point{1, 0, 0}},
        {"through the hypotenuse", {0.5, 0.5, 1}, {0, 0, -1}, unitTriangle, Point{0.5, 0.5, 0}},
        {"through an axis edge", {0.5, 0, 1}, {0, 0, -1}, unitTriangle, Point{0.5, 0, 0}},
        {"just outside", {0.5, 0.5000001, 1}, {0, 0, -1}, unitTriangle, std::nullopt},
        {"parallel above", {0, 0, 1}, {1, 0, 0}, unitTriangle, std::nullopt},
        {"parallel in plane", {-1, 0.25, 0}, {1, 0, 0}, unitTriangle, std::nullopt},
        {"oblique", {0, 0, 1}, {0.25, 0.25, -1}, unitTriangle, Point{0.25, 0.25, 0}},
        {"zero ray", {0.25, 0.25, 1}, {0, 0, 0}, unitTriangle, std::nullopt},
        {"NaN origin", {nan, 0.25, 1}, {0, 0, -1}, unitTriangle, std::nullopt},
        {"NaN ray", {0.25, 0.25, 1}, {0, nan, -1}, unitTriangle, std::nullopt},
        {"infinite ray", {0.25, 0.25, 1}, {0, 0, -inf}, unitTriangle, std::nullopt},
        {"NaN vertex", {0.25, 0.25, 1}, {0, 0, -1}, {{0, 0, 0}, {nan, 0, 0}, {0, 1, 0}}, std::nullopt},
    };
    for (const TriangleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares whole optionals, so an unexpected hit, a lost hit and a wrong point all fail
        // here.
        EXPECT_EQ(rayIntersectsTriangle(c.origin, c.ray, c.corners), c.hit);
    }
}

// Equal to the last bit, signed zeros included.
bool sameBits(const std::optional<Point>& a, const std::optional<Point>& b) {
    if (a.has_value() != b.has_value()) return false;
    // The presence flags are equal by now, so an empty a means that b is empty too, and below this
    // line both can be dereferenced.
    if (!a) return true;
    for (std::size_t axis = 0; axis < 3; ++axis)
        if (std::bit_cast<std::uint64_t>((*a)[axis]) != std::bit_cast<std::uint64_t>((*b)[axis])) return false;
    return true;
}

// Two triangles tested side by side must give each the hit its own test gives. Pairs of the known
// cases (edges, corners, parallel and degenerate rays, NaN), and triangles on a coarse grid, whose
// rays pass exactly through their edges and corners, scaled far up and down.
TEST(RayIntersectsTriangles, EachLaneIsTheSingleTestBitForBit) {
    std::vector<std::pair<Point, Point>> rays;
    std::vector<std::vector<Point>> triangles;
    const std::vector<std::vector<Point>> known{unitTriangle, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}},
                                                {{0, 0, 0}, {nan, 0, 0}, {0, 1, 0}}, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
                                                {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}};
    triangles.insert(triangles.end(), known.begin(), known.end());
    const std::vector<std::pair<Point, Point>> knownRays{
        {{0.25, 0.25, 1}, {0, 0, -1}}, {{1, 0, 1}, {0, 0, -1}},    {{0.5, 0.5, 1}, {0, 0, -1}},
        {{0, 0, 1}, {1, 0, 0}},        {{-1, 0.25, 0}, {1, 0, 0}}, {{0.25, 0.25, 1}, {0, 0, 0}},
        {{nan, 0.25, 1}, {0, 0, -1}},  {{0.25, 0.25, 1}, {0, 0, -inf}}, {{0.25, 0.25, 0}, {0, 0, -1}}};
    rays.insert(rays.end(), knownRays.begin(), knownRays.end());
    std::mt19937 random(11);
    // The cast to int comes before the subtraction, because random() is unsigned and 0 - 2 would
    // wrap. The results are the whole numbers from -2 to 2, few enough for rays and corners to
    // coincide often.
    const auto grid = [&] { return static_cast<double>(static_cast<int>(random() % 5) - 2); };
    for (int i = 0; i < 60; ++i) {
        triangles.push_back({{grid(), grid(), grid()}, {grid(), grid(), grid()}, {grid(), grid(), grid()}});
        rays.push_back({{grid(), grid(), grid()}, {grid(), grid(), grid()}});
    }
    // Powers of two change only the exponent, so the scaled corners and origins stay exact.
    // Products of two scaled coordinates do not fit: at 2^600 they are near 2^1200 and overflow,
    // at 2^-600 they underflow. The lanes must match the single test there as well.
    for (const double scale : {1.0, 0x1p-600, 0x1p600, 0x1p-1000, 0x1p1000}) {
        for (const auto& [origin, direction] : rays) {
            const Point o{origin[0] * scale, origin[1] * scale, origin[2] * scale};
            for (std::size_t a = 0; a < triangles.size(); ++a) {
                // Starting at a puts each triangle beside itself once, and so in both lanes. The
                // step of 3 keeps about a third of the pairs: 737 instead of 2145 for the 65
                // triangles.
                for (std::size_t b = a; b < triangles.size(); b += 3) {
                    // The pair is copied so that scaling starts from the unscaled corners each
                    // time and does not build up over the loops.
                    std::array<std::vector<Point>, 2> pair{triangles[a], triangles[b]};
                    for (auto& triangle : pair)
                        for (Point& corner : triangle)
                            for (double& coordinate : corner) coordinate *= scale;
                    const auto cornersOf = [](const std::vector<Point>& t) {
                        // Passes addresses into pair, which therefore has to stay alive and
                        // unchanged during the call below.
                        return TriangleCorners{&t[0], &t[1], &t[2]};
                    };
                    const auto both = rayHitsTriangles(o, direction, {cornersOf(pair[0]), cornersOf(pair[1])});
                    for (std::size_t lane = 0; lane < 2; ++lane) {
                        const std::optional<TriangleHit> single =
                            rayHitsTriangle(o, direction, pair[lane][0], pair[lane][1], pair[lane][2]);
                        // An assertion rather than an expectation: it ends the test on a mismatch,
                        // so the lines below do not dereference an empty lane.
                        ASSERT_EQ(both[lane].has_value(), single.has_value());
                        if (!single) continue;
                        ASSERT_TRUE(sameBits(both[lane]->point, single->point))
                            << "scale " << scale << " triangles " << a << ", " << b << " lane " << lane;
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(both[lane]->t), std::bit_cast<std::uint64_t>(single->t));
                    }
                }
            }
        }
    }
}

// Boxes met four at a time in single precision must include every box the slab test in double
// (clipToBox) meets: boxes touching the ray's widened origin, flat boxes, origins near and far,
// directions that barely move along an axis, ranges of every kind, meshes at every scale and far
// from the origin. They must still prune: most boxes a ray misses are skipped.
TEST(MeetsQuad, MeetsEveryBoxTheDoubleTestMeets) {
    std::mt19937 random(12);
    std::uniform_real_distribution<double> fraction(0, 1);
    // Whole numbers, which single precision holds exactly, and numbers it must round.
    const auto coordinate = [&] {
        // Gives values from -4 up to just below 5, about half of them whole. Repeated whole
        // numbers also produce flat boxes, where both ends of an axis coincide.
        return static_cast<double>(static_cast<int>(random() % 9) - 4) + (random() % 2 == 0 ? 0.0 : fraction(random));
    };
    // {1, 1} holds a single parameter, {1, 0} starts beyond its end, and {-3, -1} lies behind the
    // origin.
    const std::vector<RayRange> ranges{halfLine, wholeLine, {0.5, 2}, {1, 1}, {1, 0}, {-3, -1}};
    // Each pair is a scale and an offset. At 1e5 neighbouring single-precision numbers are about
    // 0.008 apart, while the last mesh is less than 0.001 wide, so its boxes can be told apart
    // only by coordinates relative to the mesh.
    const std::vector<std::pair<double, double>> placements{{1, 0}, {0x1p-600, 0}, {0x1p600, 0}, {1e-4, 1e5}};
    for (const auto& [scale, offset] : placements) {
        SCOPED_TRACE(scale);
        const auto place = [&](double c) { return c * scale + offset; };
        std::vector<Box> boxes;
        for (int i = 0; i < 64; ++i) {
            Box box{{place(coordinate()), place(coordinate()), place(coordinate())},
                    {place(coordinate()), place(coordinate()), place(coordinate())}};
            // The two corners are drawn independently, so each axis is put in order to make
            // minPoint the lower end.
            for (const Direction axis : allDirections)
                if (box.minPoint[axis] > box.maxPoint[axis]) std::swap(box.minPoint[axis], box.maxPoint[axis]);
            boxes.push_back(box);
        }
        // The boxes and every QuadRay below must use this same frame, or their single-precision
        // coordinates would not be comparable.
        const BoxFrame frame(boundingBoxOf(std::span<const Box>(boxes)));
        std::vector<BoxQuad> quads(boxes.size() / 4);
        // Box 37 goes to quad 9, lane 1. The box count has to stay a multiple of 4, because the
        // division that sizes quads drops a remainder.
        for (std::size_t i = 0; i < boxes.size(); ++i) frame.place(quads[i / 4], i % 4, boxes[i]);
        const double meshMagnitude = magnitude(boundingBoxOf(std::span<const Box>(boxes)));
        std::size_t met = 0, skipped = 0;
        for (int i = 0; i < 6000; ++i) {
            Point direction{coordinate(), coordinate(), coordinate()};
            // A zero vector has no direction, so one component is set to 1.
            if (direction == Point{0, 0, 0}) direction[i % 3] = 1;
            // Components too small to matter to single precision, or to double.
            if (i % 5 == 1) direction[i % 3] = 0x1p-70;
            // -1e-310 is subnormal in double and rounds to zero in single precision, so the two
            // tests see different directions.
            if (i % 5 == 2) direction[i % 3] = -1e-310;
            // Two rays in seven get a distant x: 1e3 times the usual spread, or 2^70 times. Rays
            // aimed at a corner replace this origin below.
            const double reach = i % 7 == 3 ? 1e3 : i % 7 == 5 ? 0x1p70 : 1;
            Point origin{place(reach * coordinate()), place(coordinate()), place(coordinate())};
            if (i % 3 == 0) {
                // Aimed at a box's corner, which the ray then passes within a rounding of.
                const Box& target = boxes[random() % boxes.size()];
                const double back = 0.5 + 3 * fraction(random);
                for (const Direction axis : allDirections) {
                    // Each axis picks its end separately, so any of the box's eight corners can be
                    // the target.
                    const double corner = random() % 2 == 0 ? target.minPoint[axis] : target.maxPoint[axis];
                    // Steps back from the corner along the ray. At scale 1, a corner at 3, a
                    // direction of 1 and back = 2 put the origin at 1, and the ray reaches the
                    // corner at parameter 2.
                    origin[axis] = corner - back * scale * direction[axis];
                }
            }
            const Ray ray(origin, direction, meshMagnitude);
            for (const RayRange& range : ranges) {
                const QuadRay quad(ray, frame, range);
                for (std::size_t b = 0; b < boxes.size(); ++b) {
                    // Bit b % 4 of the mask belongs to the lane that the box was placed in above.
                    const bool quadMet = (meetsQuad(quad, quads[b / 4]) >> (b % 4)) & 1;
                    const bool doubleMet = !clipToBox(ray, boxes[b], range).empty();
                    // Checks one direction only: the quad test may meet a box that the double test
                    // rejects, which costs time, but a box it skips wrongly would lose hits.
                    ASSERT_TRUE(quadMet || !doubleMet) << "ray " << i << " box " << b;
                    met += doubleMet;
                    skipped += !quadMet;
                }
            }
        }
        // Each placement makes 6000 * 6 * 64 = 2304000 comparisons. The first bound shows that
        // enough of them were real meetings for the check above to mean something, and the second
        // rules out a quad test that passes by meeting everything.
        EXPECT_GT(met, 50000u);
        EXPECT_GT(skipped, 500000u);
    }
}

// Boxes whose frame cannot be scaled (their extent overflows) and origins too far from a frame
// for single precision to place are all met: the walk then tests every object.
TEST(MeetsQuad, MeetsEveryBoxWhereSinglePrecisionCannotDecide) {
    // The x extent is 2e308, beyond the largest double of about 1.8e308, so it overflows to
    // infinity.
    const Box huge{{-1e308, 0, 0}, {1e308, 1, 1}};
    const Box small{{0, 0, 0}, {1, 1, 1}};
    BoxQuad quad{};
    const BoxFrame unscaled(huge);
    for (std::size_t lane = 0; lane < 4; ++lane) unscaled.place(quad, lane, Box{{5, 5, 5}, {6, 6, 6}});
    // The ray leaves the origin towards negative x while all four boxes lie at x = 5 to 6, so a
    // test that could decide would skip them. The full mask shows that it declined to.
    const Ray away({0, 0, 0}, {-1, 0, 0}, 1e308);
    EXPECT_EQ(meetsQuad(QuadRay(away, unscaled, halfLine), quad), 0xFu);

    const BoxFrame unit(small);
    for (std::size_t lane = 0; lane < 4; ++lane) unit.place(quad, lane, small);
    const Ray far({0x1p70, 0.5, 0.5}, {1, 0, 0}, 1);  // pointing away: the double test meets nothing
    EXPECT_TRUE(clipToBox(far, small, halfLine).empty());
    EXPECT_EQ(meetsQuad(QuadRay(far, unit, halfLine), quad), 0xFu);
    // The counterpart: this ray points away from the same boxes, but from x = 2, which single
    // precision can place, so all four must be skipped.
    const Ray near({2, 0.5, 0.5}, {1, 0, 0}, 1);
    EXPECT_EQ(meetsQuad(QuadRay(near, unit, halfLine), quad), 0u);
}

struct PointCase {
    const char* name;
    Point origin;
    Point ray;
    std::optional<Point> hit;
};

TEST(Ray, ScalesItsDirectionByThePowerOfTwoLdexpGives) {
    // The direction times 2^(1 - e), e frexp's exponent of its largest component, bit for bit:
    // directions of every range of exponents, subnormal components and the largest doubles too.
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-1100, 1023);
    std::vector<Point> directions{{0x1p-1074, 0, 0},      {0, -0x1p-1074, 0x1p-1073}, {0x1p-1022, 0x1p-1030, -0x1p-1060},
                                  {0x1.fp-1023, 1e-320, 0}, {1.7976931348623157e308, -1e308, 1},
                                  {0x1p1023, 0x1p-1074, -0}, {1, 0, 0},                {0.5, 0.75, -0.999}};
    for (int i = 0; i < 20000; ++i) {
        const int scale = exponent(random);
        directions.push_back({std::ldexp(unit(random), scale), std::ldexp(unit(random), scale - (i % 60)),
                              std::ldexp(unit(random), scale + (i % 3))});
    }
    for (const Point& direction : directions) {
        if (direction[0] == 0 && direction[1] == 0 && direction[2] == 0) continue;
        if (!std::isfinite(direction[0]) || !std::isfinite(direction[1]) || !std::isfinite(direction[2])) continue;
        const Ray ray(Point{0, 0, 0}, direction, 1.0);
        int e = 0;
        std::frexp(std::max({std::abs(direction[0]), std::abs(direction[1]), std::abs(direction[2])}), &e);
        ASSERT_EQ(ray.directionExponent, 1 - e);
        for (std::size_t axis = 0; axis < 3; ++axis)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(ray.direction[axis]),
                      std::bit_cast<std::uint64_t>(std::ldexp(direction[axis], 1 - e)))
                << direction[0] << " " << direction[1] << " " << direction[2];
    }
}

TEST(RayCrossesTriangleClearly, ClearAnswersAreThoseOfExactArithmetic) {
    // Coordinates on a grid of 2^-8 within 8 of the origin, so that the ray's target o + d, the
    // point p0 - d and every orientation below are exact. Rays aimed at corners, at points of
    // edges, inside, outside, and a grid step off an edge either way, from origins all around,
    // some in the triangle's plane.
    std::mt19937_64 random(29);
    std::uniform_int_distribution<int> grid(-1024, 1024), small(-2, 2), kind(0, 5);
    const auto point = [&] { return Point{grid(random) / 256.0, grid(random) / 256.0, grid(random) / 256.0}; };
    const auto along = [](const Point& a, const Point& b, double l) {
        return Point{a[0] + l * (b[0] - a[0]), a[1] + l * (b[1] - a[1]), a[2] + l * (b[2] - a[2])};
    };
    std::size_t clear = 0, generic = 0, boundary = 0;
    for (int i = 0; i < 40000; ++i) {
        std::array<Point, 3> t{point(), point(), point()};
        const Point origin = i % 13 == 0 ? along(t[0], t[1], -1.0) : point();
        Point target{};
        switch (kind(random)) {
            case 0: target = t[random() % 3]; break;
            case 1: target = along(t[0], t[1], 0.25 * (random() % 5)); break;
            case 2: target = along(t[1], t[2], 0.5); break;
            case 3: target = along(along(t[0], t[1], 0.5), t[2], 0.5); break;
            case 4: target = point(); break;
            default:
                target = along(t[2], t[0], 0.5);
                target[random() % 3] += small(random) / 256.0;
        }
        const Point d{target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]};
        if (d[0] == 0 && d[1] == 0 && d[2] == 0) continue;
        const Ray ray(origin, d, 8.0);
        const ClearCrossing crossing = rayCrossesTriangleClearly(ray.origin, ray.direction, t[0], t[1], t[2]);
        // Exactly: the line's side of each edge, and where it meets the plane (at t > 0 where the
        // origin and p0 - d lie on one side of it).
        const std::array<int, 3> sides{orientation(origin, target, t[0], t[1]), orientation(origin, target, t[1], t[2]),
                                       orientation(origin, target, t[2], t[0])};
        const Point back{t[0][0] - d[0], t[0][1] - d[1], t[0][2] - d[2]};
        const int originSide = orientation(t[0], t[1], t[2], origin), backSide = orientation(t[0], t[1], t[2], back);
        const bool ahead = originSide != 0 && originSide == backSide;
        const bool allPositive = sides[0] >= 0 && sides[1] >= 0 && sides[2] >= 0;
        const bool allNegative = sides[0] <= 0 && sides[1] <= 0 && sides[2] <= 0;
        const bool onEdge = (allPositive || allNegative) && (sides[0] == 0 || sides[1] == 0 || sides[2] == 0);
        const bool exactHit = ahead && (allPositive || allNegative) && !onEdge;
        if (crossing.clear) {
            ++clear;
            ASSERT_EQ(crossing.hit.has_value(), exactHit) << "case " << i;
        }
        // A line through an edge or a corner ahead, or lying in the plane, or from an origin on
        // it, is never clear.
        if ((ahead && onEdge) || backSide == 0 || (originSide == 0 && (allPositive || allNegative))) {
            ++boundary;
            ASSERT_FALSE(crossing.clear) << "case " << i;
        } else {
            ++generic;
        }
    }
    EXPECT_GT(boundary, 4000u);
    EXPECT_GT(clear, generic * 9 / 10);
}

// Unlike the triangle test, this one accepts points behind the origin. The expected hit is the
// place on the line nearest to the target, not the target: (0.05, 0, 0) for a line that passes
// 0.05 beside it.
TEST(RayIntersectsPoint, WholeLineWithinThreshold) {
    const Point target{0, 0, 0};
    const std::vector<PointCase> cases{
        {"within 0.1", {0.05, 0, 1}, {0, 0, -1}, Point{0.05, 0, 0}},
        {"beyond 0.1", {0.2, 0, 1}, {0, 0, -1}, std::nullopt},
        {"behind the origin", {0.05, 0, -1}, {0, 0, -1}, Point{0.05, 0, 0}},
        {"zero ray gives NaN, no hit", {0, 0, 1}, {0, 0, 0}, std::nullopt},
        {"NaN origin", {nan, 0, 1}, {0, 0, -1}, std::nullopt},
    };
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rayIntersectsPoint(c.origin, c.ray, target), c.hit);
    }
}

// Builds the list from the points themselves and not their addresses, since callers pass
// temporaries that are gone before the list is used.
std::shared_ptr<VertexList> listOf(const std::vector<Point>& points) {
    auto list = std::make_shared<VertexList>();
    for (const Point& point : points) list->emplace_back(point);
    return list;
}

TEST(RayIntersectsObject, DispatchesByIndexCountAndRejectsOthers) {
    const auto vertices = listOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    const GeometryObject triangle(0, {0, 1, 2}, vertices);
    const GeometryObject point(1, {0}, vertices);
    const GeometryObject segment(2, {0, 1}, vertices);
    EXPECT_EQ(rayIntersectsObject(triangle, {0.25, 0.25, 1}, {0, 0, -1}), (Point{0.25, 0.25, 0}));
    EXPECT_EQ(rayIntersectsObject(point, {0.05, 0, 1}, {0, 0, -1}), (Point{0.05, 0, 0}));
    // FAIL is reached only if nothing was thrown. The catch then pins the exact text, so rewording
    // the message in the library breaks this test.
    try {
        rayIntersectsObject(segment, {0, 0, 1}, {0, 0, -1});
        FAIL() << "a two-index face must not be tested";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Error: rayIntersectsObject called with neither a triangle nor a point.");
    }
}

TEST(GeometryObject, ResolvesCopiedAndReferencedVertices) {
    const std::vector<Point> callerPoints{{1, 2, 3}, {4, 5, 6}};
    auto referenced = std::make_shared<VertexList>();
    // Stores addresses, so callerPoints must outlive this list and must not reallocate.
    for (const Point& point : callerPoints) referenced->emplace_back(&point);
    // The indices are in reverse order, so the check also shows that vertices() follows the face's
    // indices and not the list's order.
    const GeometryObject byReference(0, {1, 0}, referenced);
    const GeometryObject byCopy(0, {1, 0}, listOf(callerPoints));
    EXPECT_EQ(byReference.vertices(), (std::vector<Point>{{4, 5, 6}, {1, 2, 3}}));
    EXPECT_EQ(byCopy.vertices(), byReference.vertices());
}

TEST(VertexIndexList, KeepsEveryIndexInlineOrSpilledThroughCopiesAndMoves) {
    // 2^32 is the first value that needs more than 32 bits. The cases cross the inline limit in
    // two ways, by the size of an index and by having a fourth one.
    constexpr std::uint64_t wide = std::uint64_t{1} << 32;
    const std::vector<std::vector<std::uint64_t>> cases{
        {},
        {7},
        {0, 1, 2},
        {wide - 1, 0, wide - 1},               // the largest index held inline
        {0, wide, 2},                          // one index past it: the list spills
        {0, 1, 2, 3},                          // a quad
        {~std::uint64_t{0}, 5},
    };
    for (const std::vector<std::uint64_t>& indices : cases) {
        const VertexIndexList list(indices);
        EXPECT_EQ(list.toVector(), indices);
        EXPECT_EQ(list.size(), indices.size());
        VertexIndexList copy = list;
        EXPECT_EQ(copy.toVector(), indices);
        // Starts with five indices, so the assignment has to replace a longer list, and for short
        // cases also return from spilled to inline storage.
        VertexIndexList assigned{9, 9, 9, 9, 9};
        assigned = list;
        EXPECT_EQ(assigned.toVector(), indices);
        const VertexIndexList moved = std::move(copy);
        EXPECT_EQ(moved.toVector(), indices);
        EXPECT_EQ(list.toVector(), indices);  // the copies own their own indices
        for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(list[i], indices[i]);
    }
}

TEST(ComputeBoundingBox, CoversEveryVertex) {
    EXPECT_EQ(computeBoundingBox(VertexList{}).minPoint, (Point{0, 0, 0}));
    // The box of one vertex must be that vertex, so the origin reported for an empty list must not
    // leak into it as a starting value.
    const Box single = computeBoundingBox(*listOf({{1, -2, 3}}));
    EXPECT_EQ(single.minPoint, (Point{1, -2, 3}));
    EXPECT_EQ(single.maxPoint, (Point{1, -2, 3}));
    // No vertex holds all the extremes, so each axis has to be tracked separately: the maximum
    // takes x from the first, y from the third and z from the second.
    const Box box = computeBoundingBox(*listOf({{1, 5, 0}, {-1, 2, 7}, {0, 9, -3}}));
    EXPECT_EQ(box.minPoint, (Point{-1, 2, -3}));
    EXPECT_EQ(box.maxPoint, (Point{1, 9, 7}));
}

TEST(Orientation, ExactWhereDoublesRound) {
    // Nearly coplanar: the fourth point is lifted by one unit in the last place of 1.0.
    const Point a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    EXPECT_TRUE(coplanar(a, b, c, {0.3, 0.7, 0}));
    // nextafter(0.0, 1.0) is the smallest positive double, so a test with any tolerance would
    // still call the points coplanar.
    EXPECT_FALSE(coplanar(a, b, c, {0.3, 0.7, std::nextafter(0.0, 1.0)}));
    // Collinear along a tilted line; one unit in the last place breaks it.
    const Point p{0.5, 1.5, 2.5}, q{1, 3, 5};
    // All three points are multiples of (0.5, 1.5, 2.5): 1, 2 and 4 times it.
    EXPECT_TRUE(collinear(p, q, {2, 6, 10}));
    EXPECT_FALSE(collinear(p, q, {2, 6, std::nextafter(10.0, 11.0)}));
    // The result is 0 for no points or one repeated point, 1 for a line, 2 for a plane and 3 for
    // space. Repeated points add nothing, wherever they stand in the list.
    EXPECT_EQ(affineDimension({}), 0);
    EXPECT_EQ(affineDimension({a, a, a}), 0);
    EXPECT_EQ(affineDimension({a, b, {2, 0, 0}, {3, 0, 0}}), 1);
    EXPECT_EQ(affineDimension({a, b, c, {5, 7, 0}}), 2);
    EXPECT_EQ(affineDimension({a, a, b, c, {0, 0, 1}}), 3);
}

// Path keys only order work, but they must not lose a ray or fail on any input a batch accepts.
TEST(PathKeys, CodeWhereRaysEnterAndLeave) {
    const Box box{{0, 0, 0}, {16, 16, 16}};
    // The box is 16 wide, so a cell has side 1 and a coordinate of 5.5 falls into cell 5.
    const PathKeys keys(box);
    // In at x = 0 through cell (0, 5, 9), out at x = 16 through cell (15, 5, 9).
    const std::uint32_t across = keys({-3, 5.5, 9.5}, {1, 0, 0});
    EXPECT_EQ(across, keys({-30, 5.25, 9.75}, {2, 0, 0}));
    EXPECT_EQ(across, keys({0.5, 5.5, 9.5}, {1, 0, 0}));  // starting inside the first cell
    // From x = -3 to x = 16 the ray travels 19 in x and so rises 1.9 in y, from 5.5 to 7.4.
    EXPECT_NE(across, keys({-3, 5.5, 9.5}, {1, 0.1, 0}));  // leaving through cell (15, 7, 9)
    EXPECT_NE(across, keys({17, 5.5, 9.5}, {-1, 0, 0}));   // the other way
    EXPECT_EQ(keys({-3, 5.5, 9.5}, {-1, 0, 0}), PathKeys::miss);
    EXPECT_EQ(keys({-3, 17, 9.5}, {1, 0, 0}), PathKeys::miss);
    for (const Point& extreme : std::vector<Point>{{0, 0, 0}, {16, 16, 16}, {1e308, -1e308, 0}, {0, 0, 1e-320}}) {
        // miss is the upper bound of the keys, so even subnormal or huge input must yield a key no
        // greater than it.
        EXPECT_LE(keys(extreme, {1e-300, 0, 1}), PathKeys::miss);
        EXPECT_LE(keys(extreme, {1e300, -1e300, 1e-320}), PathKeys::miss);
    }
}

TEST(PathKeys, KeysOfABatchAreThoseOfOneRayAtATime) {
    // Two rays a lane pair: each lane must choose as the one-ray key's std::min and std::max do,
    // NaN and infinite parameters (rays along a face, rays that do not move along an axis) too.
    const Box box{{0, 0, 0}, {16, 16, 16}};
    const PathKeys keys(box);
    std::vector<Point> origins{{-3, 5.5, 9.5}, {0, 0, 0}, {16, 16, 16}, {1e308, -1e308, 0}, {0, 0, 1e-320},
                               {17, 5.5, 9.5}, {8, 8, 8}, {0, 8, 16}};
    std::vector<Point> rays{{1, 0, 0}, {1e-300, 0, 1}, {1e300, -1e300, 1e-320}, {0, 0, 1}, {-1, 0, 0},
                            {0, 1, 0}, {0.3, -0.2, 0.1}, {0, 0, 0}};
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> coordinate(-20, 36);
    for (int i = 0; i < 995; ++i) {  // an odd count: the last ray has no pair
        origins.push_back({coordinate(random), coordinate(random), coordinate(random)});
        Point ray{coordinate(random), coordinate(random), coordinate(random)};
        if (i % 4 == 0) ray[i % 3] = 0.0;
        rays.push_back(ray);
    }
    for (const bool oneOrigin : {false, true}) {
        SCOPED_TRACE(oneOrigin ? "one origin" : "an origin a ray");
        const std::span<const Point> from = oneOrigin ? std::span<const Point>(origins).first(1) : std::span<const Point>(origins);
        std::vector<std::uint32_t> batch(rays.size() - 3);
        keys(from, rays, 3, rays.size(), batch.data());
        for (std::size_t i = 3; i < rays.size(); ++i)
            ASSERT_EQ(batch[i - 3], keys(from[oneOrigin ? 0 : i], rays[i])) << "ray " << i;
    }
}

struct OrderCase {
    const char* name;
    Box box;
    bool oneOrigin;
    double spread;  // of origins and directions
    std::size_t count;
    bool camera = false;  // one origin, directions row by row over a pinhole's image
    bool keepsOrder = false;
    bool keepCoherent = true;  // as the caller asks
    bool parallel = false;     // every ray along one direction
    bool columns = false;      // ordered by columnOrder, else coherentOrder
};

TEST(CoherentOrder, EveryRayOnceRaysOfOneKeyInIndexOrderCoherentRaysAsTheyCame) {
    const std::vector<OrderCase> cases{
        {"random rays", {{-1, -1, -1}, {1, 1, 1}}, false, 2, 5000},
        {"enough random rays that their order is mapped", {{-1, -1, -1}, {1, 1, 1}}, false, 2, 300000},
        {"one origin", {{-1, -1, -1}, {1, 1, 1}}, true, 2, 5000},
        {"a flat box", {{-1, -1, 0}, {1, 1, 0}}, false, 2, 5000},
        {"a box wider than a double", {{-1e308, -1e308, -1e308}, {1e308, 1e308, 1e308}}, false, 1e300, 5000},
        {"a few rays, left in their order", {{-1, -1, -1}, {1, 1, 1}}, false, 2, 20, false, true},
        {"a camera's rays, coherent already, left in their order", {{-1, -1, -1}, {1, 1, 1}}, true, 2, 128 * 128, true, true},
        {"a camera's rays, ordered where asked", {{-1, -1, -1}, {1, 1, 1}}, true, 2, 128 * 128, true, false, false},
        {"rays along one direction, by their columns", {{-1, -1, -1}, {1, 1, 1}}, false, 2, 5000, false, false, true, true, true},
        {"rays along one direction, by their paths (as points are ordered)", {{-1, -1, -1}, {1, 1, 1}}, false, 2, 5000, false,
         false, true, true, false},
    };
    std::mt19937_64 random(7);
    for (const OrderCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::uniform_real_distribution<double> coordinate(-test.spread, test.spread);
        const std::size_t count = test.count;
        std::vector<Point> origins(test.oneOrigin ? 1 : count), rays(count);
        for (Point& origin : origins) origin = {coordinate(random), coordinate(random), coordinate(random)};
        for (std::size_t i = 0; i < count; ++i) {
            rays[i] = {coordinate(random), coordinate(random), coordinate(random)};
            if (i % 3 == 0) rays[i][i % 2] = 0.0;  // rays that do not move along an axis
            if (test.camera) {
                origins[0] = {0, 0, -3};
                rays[i] = {static_cast<double>(i % 128) / 256 - 0.25, static_cast<double>(i / 128) / 256 - 0.25, 1};
            }
            if (test.parallel) rays[i] = {0.3, -0.5, 0.8};
        }
        EXPECT_EQ(alongOneDirection(rays), test.parallel);
        const RayOrder order = test.columns ? columnOrder(origins, rays, test.box, test.keepCoherent)
                                            : coherentOrder(origins, rays, test.box, test.keepCoherent);
        ASSERT_EQ(order.size(), count);
        if (test.parallel) {
            // One direction given for every ray orders them as its copies do.
            const std::span<const Point> one(rays.data(), 1);
            const RayOrder shared = test.columns ? columnOrder(origins, one, test.box, test.keepCoherent)
                                                 : coherentOrder(origins, one, test.box, test.keepCoherent);
            ASSERT_EQ(shared.size(), count);
            for (std::size_t slot = 0; slot < count; ++slot) ASSERT_EQ(shared[slot], order[slot]) << "slot " << slot;
        }
        std::vector<bool> seen(count, false);
        const PathKeys pathKeys(test.box);
        const ColumnKeys columnKeys(test.box, rays[0]);
        const auto keys = [&](const Point& origin, const Point& ray) {
            return test.columns ? columnKeys(origin, ray) : pathKeys(origin, ray);
        };
        for (std::size_t slot = 0; slot < count; ++slot) {
            ASSERT_LT(order[slot], count);
            EXPECT_FALSE(seen[order[slot]]);
            seen[order[slot]] = true;
            if (test.keepsOrder) {
                EXPECT_EQ(order[slot], slot);
                continue;
            }
            if (slot == 0) continue;
            const auto key = [&](std::size_t i) { return keys(origins[test.oneOrigin ? 0 : i], rays[i]); };
            const std::uint32_t before = key(order[slot - 1]), here = key(order[slot]);
            EXPECT_TRUE(before < here || (before == here && order[slot - 1] < order[slot]));
        }
    }
}

TEST(AlongOneDirection, TellsFromASampleThatReachesTheLastRay) {
    const Point d{0.3, -0.5, 0.8}, other{0.3, -0.5, 0.8000000000000002};
    std::vector<Point> many(1000, d);
    std::vector<Point> lastDiffers = many;
    lastDiffers.back() = other;
    std::vector<Point> firstDiffers = many;
    firstDiffers.front() = other;
    const std::vector<std::pair<std::vector<Point>, bool>> cases{
        {{}, false}, {{d}, true}, {many, true}, {lastDiffers, false}, {firstDiffers, false}, {{d, other}, false}};
    for (const auto& [rays, expected] : cases) EXPECT_EQ(alongOneDirection(rays), expected) << rays.size();
}

TEST(ColumnKeys, RaysOfOneLineShareAKeyRaysOfOtherColumnsDoNot) {
    // Origins moved along the direction keep their key; origins a column's width or more apart
    // across it (the box's shadow is cut in 2048 a side) do not share one; every input gives a key.
    const Box box{{-1, 0, -2}, {3, 1, 2}};
    const Point direction{0.3, -0.5, 0.8};
    const ColumnKeys keys(box, direction);
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> coordinate(-1, 1);
    for (int i = 0; i < 1000; ++i) {
        const Point origin{1 + 2 * coordinate(random), 0.5 + coordinate(random) / 2, 2 * coordinate(random)};
        const double t = 3 * coordinate(random);
        const Point moved{origin[X] + t * direction[X], origin[Y] + t * direction[Y], origin[Z] + t * direction[Z]};
        EXPECT_EQ(keys(origin, direction), keys(moved, direction));
    }
    // A grid across the direction, spaced by several columns (each at most 0.0028 wide here).
    const Point u{0.0, 0.848, 0.530}, v{-0.953, -0.161, 0.257};  // across the direction
    std::vector<std::uint32_t> grid;
    for (int a = -20; a <= 20; ++a)
        for (int b = -20; b <= 20; ++b)
            grid.push_back(keys({1 + 0.01 * (a * u[X] + b * v[X]), 0.5 + 0.01 * (a * u[Y] + b * v[Y]),
                                 0.01 * (a * u[Z] + b * v[Z])},
                                direction));
    std::sort(grid.begin(), grid.end());
    EXPECT_EQ(std::unique(grid.begin(), grid.end()), grid.end());
    constexpr double huge = std::numeric_limits<double>::max(), nan = std::numeric_limits<double>::quiet_NaN();
    for (const Point& extreme : {Point{huge, -huge, huge}, Point{nan, 0, 0}, Point{-huge, nan, huge}})
        EXPECT_LT(keys(extreme, direction), ColumnKeys::miss);
    EXPECT_LT(ColumnKeys(box, {nan, 1, 0})({0, 0, 0}, direction), ColumnKeys::miss);
}

// Of six ways, the one taken leaves the box after the shortest stretch inside it (none at all from a
// point beyond a side it moves away from), whether the point lies inside the box, beyond it or on
// its sides.
TEST(WaysOut, TakesTheWayWithTheShortestStretchInsideTheBox) {
    const Box box{{-1, 0, -2}, {3, 1, 2}};
    const std::array<Point, 3> ways{{{1.0, 0.13, 0.11}, {0.1, 1.0, 0.14}, {0.12, 0.117, 1.0}}};
    const WaysOut waysOut(box, ways);
    std::vector<Point> candidates;
    for (const Point& way : ways) {
        candidates.push_back(way);
        candidates.push_back({-way[X], -way[Y], -way[Z]});
    }
    // The length of the ray's stretch inside the box, by the slab test.
    const auto inside = [&](const Point& from, const Point& way) {
        const auto [entry, exit] = box.rayBoxIntersection(from, {1 / way[X], 1 / way[Y], 1 / way[Z]});
        return std::max(0.0, exit - std::max(entry, 0.0));
    };
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> coordinate(-4, 4);
    std::vector<Point> points{{1, 0.5, 0}, {3, 0.5, 0}, {-1, 0, -2}, {1, 0.5, 9}};
    for (int i = 0; i < 3000; ++i) points.push_back({coordinate(random), coordinate(random) / 4 + 0.5, coordinate(random)});
    for (const Point& point : points) {
        const Point taken = waysOut.soonest(point);
        ASSERT_TRUE(std::find(candidates.begin(), candidates.end(), taken) != candidates.end());
        for (const Point& way : candidates) EXPECT_LE(inside(point, taken), inside(point, way) + 1e-12);
    }
    // A tie: from the centre, each axis's two ways leave equally soon.
    EXPECT_EQ(waysOut.soonest({1, 0.5, 0}), (Point{0.1, 1.0, 0.14}));
}

// Whatever the boxes and however many cores build it, the hierarchy holds every box in exactly
// one leaf, each node's box holds what is under it, and every node is reached once from the root.
TEST(SahHierarchy, HoldsEveryBoxOnceUnderBoxesThatBoundIt) {
    struct HierarchyCase {
        const char* name;
        std::size_t count;
        bool sameCentroid;  // every box around one point: only halving by count divides them
    };
    const std::vector<HierarchyCase> cases{
        {"a few boxes", 100, false},
        {"enough boxes that the sides are built side by side", 60000, false},
        {"boxes of one centroid", 30000, true},
    };
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> coordinate(-1, 1), size(0, 0.01);
    for (const HierarchyCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<Box> boxes(test.count);
        for (Box& box : boxes) {
            const Point centre = test.sameCentroid ? Point{0.5, 0.5, 0.5} : Point{coordinate(random), coordinate(random), coordinate(random)};
            for (const Direction axis : allDirections) {
                const double half = test.sameCentroid ? 0.001 * static_cast<double>(random() % 7) : size(random);
                box.minPoint[axis] = centre[axis] - half;
                box.maxPoint[axis] = centre[axis] + half;
            }
        }
        std::vector<std::uint32_t> order;
        const std::vector<SahNode> nodes =
            buildSahHierarchy(boxes, order, SahSettings{.smallestSplit = 4, .largestLeaf = 16, .testWidth = 4});
        ASSERT_EQ(order.size(), boxes.size());
        const auto holds = [](const Box& outer, const Box& inner) {
            for (const Direction axis : allDirections)
                if (inner.minPoint[axis] < outer.minPoint[axis] || inner.maxPoint[axis] > outer.maxPoint[axis]) return false;
            return true;
        };
        std::vector<int> reached(nodes.size(), 0), held(boxes.size(), 0);
        std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
        std::size_t deepest = 0;
        while (!stack.empty()) {
            const auto [at, depth] = stack.back();
            stack.pop_back();
            ASSERT_LT(at, nodes.size());
            ++reached[at];
            deepest = std::max(deepest, depth);
            const SahNode& node = nodes[at];
            if (node.count == 0) {
                ASSERT_LT(node.offset + 1, nodes.size());
                for (const std::uint32_t child : {node.offset, node.offset + 1}) {
                    EXPECT_TRUE(holds(node.box, nodes[child].box));
                    stack.emplace_back(child, depth + 1);
                }
                continue;
            }
            ASSERT_LE(node.offset + node.count, order.size());
            for (std::uint32_t position = node.offset; position < node.offset + node.count; ++position) {
                ++held[order[position]];
                EXPECT_TRUE(holds(node.box, boxes[order[position]]));
            }
        }
        EXPECT_TRUE(std::all_of(reached.begin(), reached.end(), [](int n) { return n == 1; }));
        EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](int n) { return n == 1; }));
        EXPECT_LT(deepest, sahMaxDepth);
    }
}

// A list that grows past the mapped size and shrinks below it moves between the heap and mappings
// of its own, its elements with it.
TEST(MappedList, KeepsItsElementsAcrossTheMappedSize) {
    constexpr std::size_t mappedCount = MappedBlockAllocator<Point>::mappedBytes / sizeof(Point);
    MappedList<Point> list;
    const auto expected = [](std::size_t i) { return Point{static_cast<double>(i), -1.0, 0.5 * static_cast<double>(i)}; };
    for (std::size_t i = 0; i < 3 * mappedCount + 7; ++i) list.push_back(expected(i));
    const auto holds = [&](std::size_t count) {
        if (list.size() != count) return false;
        for (std::size_t i = 0; i < count; ++i)
            if (list[i] != expected(i)) return false;
        return true;
    };
    EXPECT_TRUE(holds(3 * mappedCount + 7));
    for (const std::size_t count : {mappedCount + 1, mappedCount, mappedCount - 1, std::size_t{5}}) {
        list.resize(count);
        list.shrink_to_fit();
        EXPECT_TRUE(holds(count)) << count;
    }
}

constexpr std::size_t mebibyte = std::size_t{1} << 20;

bool mapped(const void* block, std::size_t bytes) {
    std::vector<unsigned char> pages(bytes / 4096 + 1);
    return mincore(const_cast<void*>(block), bytes, pages.data()) == 0;
}

char* taken(std::size_t bytes) { return static_cast<char*>(pooledBlocks::take(bytes)); }

// Whether a block given back while another is in use stays mapped for the next lists.
bool keptAfterGiving() {
    char* const held = taken(8 * mebibyte);
    char* const block = taken(mebibyte);
    pooledBlocks::give(block, mebibyte);
    const bool kept = mapped(block, mebibyte);
    pooledBlocks::give(held, 8 * mebibyte);
    return kept;
}

// While a build runs, a freed block serves the next lists, cut to their size, and freed
// neighbours join; no more is kept than is in use, and once no build runs all of it is unmapped.
TEST(PooledBlocks, AreReusedWhileABuildRunsAndGivenBackAfter) {
    char* freed = nullptr;
    {
        const pooledBlocks::BuildScope building;
        char* const held = taken(16 * mebibyte);
        freed = taken(4 * mebibyte);
        std::fill_n(freed, 4 * mebibyte, 'x');
        pooledBlocks::give(freed, 4 * mebibyte);
        EXPECT_TRUE(mapped(freed, 4 * mebibyte));
        char* const front = taken(mebibyte);
        EXPECT_EQ(front, freed);
        // Given back in two halves, the block is whole again for a list of its size.
        pooledBlocks::give(front, mebibyte);
        EXPECT_EQ(taken(4 * mebibyte), freed);
        pooledBlocks::give(freed, 2 * mebibyte);
        pooledBlocks::give(freed + 2 * mebibyte, 2 * mebibyte);
        EXPECT_EQ(taken(4 * mebibyte), freed);
        pooledBlocks::give(freed, 4 * mebibyte);
        // With nothing else in use, the pool keeps no more.
        pooledBlocks::give(held, 16 * mebibyte);
        EXPECT_FALSE(mapped(held, 16 * mebibyte));
        EXPECT_TRUE(mapped(freed, 4 * mebibyte));
    }
    EXPECT_FALSE(mapped(freed, 4 * mebibyte));
    char* const alone = taken(mebibyte);
    pooledBlocks::give(alone, mebibyte);
    EXPECT_FALSE(mapped(alone, mebibyte));
}

// A small tree's root frees as much as its children hold: what it freed is kept for the
// grandchildren's lists, though it is more than is in use.
TEST(PooledBlocks, KeepAFewPagesBeyondWhatIsInUse) {
    const pooledBlocks::BuildScope building;
    char* const children = taken(2 * mebibyte);
    char* const root = taken(4 * mebibyte);
    pooledBlocks::give(root, 4 * mebibyte);
    EXPECT_TRUE(mapped(root, 4 * mebibyte));
    EXPECT_EQ(taken(mebibyte), root);
    pooledBlocks::give(root, mebibyte);
    pooledBlocks::give(children, 2 * mebibyte);
}

// The scope of a node a walk makes is the whole build where no other is open, and nothing of
// its own inside one: what it frees is kept only while a build is open.
TEST(PooledBlocks, ANodeScopeCountsOnlyWhereNoBuildIsOpen) {
    {
        const pooledBlocks::BuildScope node(pooledBlocks::BuildScope::Reach::Node);
        EXPECT_TRUE(keptAfterGiving());
    }
    std::optional<pooledBlocks::BuildScope> build(std::in_place);
    const pooledBlocks::BuildScope node(pooledBlocks::BuildScope::Reach::Node);
    EXPECT_TRUE(keptAfterGiving());
    build.reset();
    EXPECT_FALSE(keptAfterGiving());
}

// A child forked while the parent builds, and while another of its threads changes the pool,
// has a pool it can use, with no build of the threads it does not have holding its blocks.
TEST(PooledBlocks, ForkedChildrenTakeAndGive) {
    const pooledBlocks::BuildScope building;
    std::atomic<bool> stop{false};
    std::thread other([&] {
#if !defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's allocator is not locked across fork(): a child forked while another
        // thread allocates may wait for it forever. The plain build forks with the pool in use.
        while (!stop) pooledBlocks::give(taken(2 * mebibyte), 2 * mebibyte);
#endif
    });
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(60);
            ::_exit(keptAfterGiving() ? 1 : 0);
        }
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0) << "round " << round;
    }
    stop = true;
    other.join();
}

struct ClosestCase {
    const char* name;
    Point query;
    std::array<Point, 3> corners;
    Point closest;
};

// The cases visit the face, each corner and each edge. For edge bc the query (1, 1, 0) projects to
// the middle of the hypotenuse, (0.5, 0.5, 0). Triangles without area must still give a finite
// point.
TEST(ClosestPointOnTriangle, EachRegionAndDegenerateTriangles) {
    const std::array<Point, 3> unit{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
    const std::vector<ClosestCase> cases{
        {"above the face", {0.25, 0.25, 3}, unit, {0.25, 0.25, 0}},
        {"on the face", {0.25, 0.5, 0}, unit, {0.25, 0.5, 0}},
        {"beyond corner a", {-1, -2, 1}, unit, {0, 0, 0}},
        {"beyond corner b", {3, -0.5, 0}, unit, {1, 0, 0}},
        {"beyond corner c", {-0.5, 4, -1}, unit, {0, 1, 0}},
        {"beyond edge ab", {0.5, -1, 0}, unit, {0.5, 0, 0}},
        {"beyond edge ca", {-1, 0.75, 2}, unit, {0, 0.75, 0}},
        {"beyond edge bc", {1, 1, 0}, unit, {0.5, 0.5, 0}},
        // No area: the face case is never taken; the nearest edge answers.
        {"collinear corners", {1, 1, 0}, {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}}, {1, 0, 0}},
        {"a repeated corner", {0.5, 1, 0}, {{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}}}, {0.5, 0, 0}},
        {"all corners one point", {1, 2, 2}, {{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}}, {1, 0, 0}},
    };
    for (const ClosestCase& c : cases) {
        const Point got = closestPointOnTriangle(c.query, c.corners[0], c.corners[1], c.corners[2]);
        EXPECT_EQ(got, c.closest) << c.name;
        // The winding does not matter.
        EXPECT_EQ(closestPointOnTriangle(c.query, c.corners[0], c.corners[2], c.corners[1]), c.closest) << c.name;
    }
}

TEST(TriangleSolidAngle, ClosedSurfacesSumToFourPiInsideAndZeroOutside) {
    // A tetrahedron wound outwards: 4 pi from inside, 0 from outside; a point a hair off a face sees
    // 2 pi of it; and a corner sees nothing of a triangle it belongs to.
    const std::array<Point, 4> v{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    const std::array<std::array<int, 3>, 4> faces{{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
    // Adds the signed angles of the four faces. From inside all are positive. From outside, faces
    // turned towards the point count negative and the others positive, so they cancel.
    const auto total = [&](const Point& p) {
        double sum = 0;
        for (const auto& f : faces) sum += triangleSolidAngle(p, v[f[0]], v[f[1]], v[f[2]]);
        return sum;
    };
    EXPECT_NEAR(total({0.1, 0.2, 0.3}), 4 * M_PI, 1e-12);
    EXPECT_NEAR(total({2, -1, 0.5}), 0, 1e-12);
    EXPECT_NEAR(total({-0.1, -0.1, -0.1}), 0, 1e-12);
    // (v0, v1, v2) winds about +z: a point just behind it sees +2 pi, just in front -2 pi.
    EXPECT_NEAR(triangleSolidAngle({0.2, 0.2, -1e-12}, v[0], v[1], v[2]), 2 * M_PI, 1e-9);
    EXPECT_NEAR(triangleSolidAngle({0.2, 0.2, 1e-12}, v[0], v[1], v[2]), -2 * M_PI, 1e-9);
    // Exact zero is expected here, not a small number or NaN, although two of the corners lie at
    // distances of 1 and the square root of 2 from the point and the third at zero.
    EXPECT_EQ(triangleSolidAngle(v[1], v[0], v[1], v[2]), 0);
}

}  // namespace
}  // namespace kdtree
