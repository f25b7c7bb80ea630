#include <kdtree/GeometryObject.h>
#include <kdtree/Orientation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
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

}  // namespace
}  // namespace kdtree
