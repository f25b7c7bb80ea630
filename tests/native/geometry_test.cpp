#include <kdtree/GeometryObject.h>
#include <kdtree/Orientation.h>
#include <kdtree/RayOrder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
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
        EXPECT_EQ(rayIntersectsTriangle(c.origin, c.ray, c.corners), c.hit);
    }
}

struct PointCase {
    const char* name;
    Point origin;
    Point ray;
    std::optional<Point> hit;
};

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
    for (const Point& point : callerPoints) referenced->emplace_back(&point);
    const GeometryObject byReference(0, {1, 0}, referenced);
    const GeometryObject byCopy(0, {1, 0}, listOf(callerPoints));
    EXPECT_EQ(byReference.vertices(), (std::vector<Point>{{4, 5, 6}, {1, 2, 3}}));
    EXPECT_EQ(byCopy.vertices(), byReference.vertices());
}

TEST(ComputeBoundingBox, CoversEveryVertex) {
    EXPECT_EQ(computeBoundingBox(VertexList{}).minPoint, (Point{0, 0, 0}));
    const Box single = computeBoundingBox(*listOf({{1, -2, 3}}));
    EXPECT_EQ(single.minPoint, (Point{1, -2, 3}));
    EXPECT_EQ(single.maxPoint, (Point{1, -2, 3}));
    const Box box = computeBoundingBox(*listOf({{1, 5, 0}, {-1, 2, 7}, {0, 9, -3}}));
    EXPECT_EQ(box.minPoint, (Point{-1, 2, -3}));
    EXPECT_EQ(box.maxPoint, (Point{1, 9, 7}));
}

TEST(Orientation, ExactWhereDoublesRound) {
    // Nearly coplanar: the fourth point is lifted by one unit in the last place of 1.0.
    const Point a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    EXPECT_TRUE(coplanar(a, b, c, {0.3, 0.7, 0}));
    EXPECT_FALSE(coplanar(a, b, c, {0.3, 0.7, std::nextafter(0.0, 1.0)}));
    // Collinear along a tilted line; one unit in the last place breaks it.
    const Point p{0.5, 1.5, 2.5}, q{1, 3, 5};
    EXPECT_TRUE(collinear(p, q, {2, 6, 10}));
    EXPECT_FALSE(collinear(p, q, {2, 6, std::nextafter(10.0, 11.0)}));
    EXPECT_EQ(affineDimension({}), 0);
    EXPECT_EQ(affineDimension({a, a, a}), 0);
    EXPECT_EQ(affineDimension({a, b, {2, 0, 0}, {3, 0, 0}}), 1);
    EXPECT_EQ(affineDimension({a, b, c, {5, 7, 0}}), 2);
    EXPECT_EQ(affineDimension({a, a, b, c, {0, 0, 1}}), 3);
}

// Path keys only order work, but they must not lose a ray or fail on any input a batch accepts.
TEST(PathKeys, CodeWhereRaysEnterAndLeave) {
    const Box box{{0, 0, 0}, {16, 16, 16}};
    const PathKeys keys(box);
    // In at x = 0 through cell (0, 5, 9), out at x = 16 through cell (15, 5, 9).
    const std::uint32_t across = keys({-3, 5.5, 9.5}, {1, 0, 0});
    EXPECT_EQ(across, keys({-30, 5.25, 9.75}, {2, 0, 0}));
    EXPECT_EQ(across, keys({0.5, 5.5, 9.5}, {1, 0, 0}));  // starting inside the first cell
    EXPECT_NE(across, keys({-3, 5.5, 9.5}, {1, 0.1, 0}));  // leaving through cell (15, 7, 9)
    EXPECT_NE(across, keys({17, 5.5, 9.5}, {-1, 0, 0}));   // the other way
    EXPECT_EQ(keys({-3, 5.5, 9.5}, {-1, 0, 0}), PathKeys::miss);
    EXPECT_EQ(keys({-3, 17, 9.5}, {1, 0, 0}), PathKeys::miss);
    for (const Point& extreme : std::vector<Point>{{0, 0, 0}, {16, 16, 16}, {1e308, -1e308, 0}, {0, 0, 1e-320}}) {
        EXPECT_LE(keys(extreme, {1e-300, 0, 1}), PathKeys::miss);
        EXPECT_LE(keys(extreme, {1e300, -1e300, 1e-320}), PathKeys::miss);
    }
}

struct OrderCase {
    const char* name;
    Box box;
    bool oneOrigin;
    double spread;  // of origins and directions
    std::size_t count;
};

TEST(CoherentOrder, EveryRayOnceRaysOfOneKeyInIndexOrder) {
    const std::vector<OrderCase> cases{
        {"random rays", {{-1, -1, -1}, {1, 1, 1}}, false, 2, 5000},
        {"one origin", {{-1, -1, -1}, {1, 1, 1}}, true, 2, 5000},
        {"a flat box", {{-1, -1, 0}, {1, 1, 0}}, false, 2, 5000},
        {"a box wider than a double", {{-1e308, -1e308, -1e308}, {1e308, 1e308, 1e308}}, false, 1e300, 5000},
        {"a few rays, left in their order", {{-1, -1, -1}, {1, 1, 1}}, false, 2, 20},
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
        }
        const std::vector<std::size_t> order = coherentOrder(origins, rays, test.box);
        ASSERT_EQ(order.size(), count);
        std::vector<bool> seen(count, false);
        const PathKeys keys(test.box);
        for (std::size_t slot = 0; slot < count; ++slot) {
            ASSERT_LT(order[slot], count);
            EXPECT_FALSE(seen[order[slot]]);
            seen[order[slot]] = true;
            if (count < 100) {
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

}  // namespace
}  // namespace kdtree
