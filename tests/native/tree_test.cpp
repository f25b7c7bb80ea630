#include <kdtree/HitKeepers.h>
#include <kdtree/Interruptible.h>
#include <kdtree/KDTree.h>
#include <kdtree/Log.h>
#include <kdtree/OnceFlag.h>
#include <kdtree/Parallel.h>
#include <kdtree/RayBatch.h>
#include <kdtree/WideLayout.h>

#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>

namespace kdtree {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t maxId = std::numeric_limits<std::uint64_t>::max();

TEST(TreeNode, DepthAndChildIdsSaturate) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> depths{
        {0, 0}, {1, 1}, {2, 1}, {3, 2}, {6, 2}, {7, 3}, {14, 3}, {(1ull << 63) - 2, 62}, {(1ull << 63) - 1, 63},
        {maxId - 1, 63}, {maxId, 64}};
    for (const auto& [id, depth] : depths) EXPECT_EQ(TreeNode::nodeDepth(id), depth) << id;
    EXPECT_EQ(TreeNode::childNodeId(0, 0), 1u);
    EXPECT_EQ(TreeNode::childNodeId(5, 1), 12u);
    // Children of the last ids at depth 63 lie at depth 64; none may wrap to a small id.
    EXPECT_EQ(TreeNode::childNodeId(maxId / 2, 0), maxId);
    EXPECT_EQ(TreeNode::childNodeId(maxId / 2, 1), maxId);
    EXPECT_EQ(TreeNode::childNodeId(maxId - 1, 1), maxId);
}

// A mesh and a SplitParam over all of it.
struct Scene {
    explicit Scene(const testing::Mesh& mesh) {
        for (const Point& p : mesh.vertices) vertices->emplace_back(p);
        for (std::size_t i = 0; i < mesh.faces.size(); ++i)
            geometry.emplace_back(i, std::vector<std::uint64_t>(mesh.faces[i].begin(), mesh.faces[i].end()), vertices);
    }
    SplitParam param(std::shared_ptr<PlaneSelectionAlgorithm> algorithm) const {
        GeometryIndexList all(geometry.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        return SplitParam{&geometry, all, computeBoundingBox(*vertices), X, std::move(algorithm)};
    }
    std::shared_ptr<VertexList> vertices = std::make_shared<VertexList>();
    std::vector<GeometryObject> geometry;
};

TEST(LeafNode, ParallelTestMatchesSerialLoop) {
    const Scene scene(testing::randomSoup(300, 40, 7));
    LeafNode leaf(scene.param(std::make_shared<NoTreePlane>()), 0);
    for (const auto& [origin, ray] : testing::randomRays(50, 11)) {
        IntersectionSet parallel;
        leaf.getIntersections(origin, ray, parallel);
        IntersectionSet serial;
        for (const GeometryObject& object : scene.geometry)
            if (auto hit = rayIntersectsObject(object, origin, ray)) serial.insert(*hit);
        EXPECT_EQ(parallel, serial);
    }
}

TEST(LeafNode, ConvertsEventsOnceInFirstEventOrder) {
    const Scene scene(testing::randomSoup(8, 0, 3));
    SplitParam param = scene.param(std::make_shared<NoTreePlane>());
    param.geometrySubset = PlaneEventVector{{START, {0, X}, 4}, {START, {0, Y}, 2}, {END, {1, X}, 4},
                                            {START, {1, Z}, 7}, {END, {2, Y}, 2}};
    LeafNode fromEvents(param, 5);
    IntersectionSet viaEvents;
    const Point origin{-5, 5, 5}, ray{1, 0, 0};
    fromEvents.getIntersections(origin, ray, viaEvents);
    param.geometrySubset = GeometryIndexList{4, 2, 7};
    LeafNode fromIndices(param, 5);
    IntersectionSet viaIndices;
    fromIndices.getIntersections(origin, ray, viaIndices);
    EXPECT_EQ(viaEvents, viaIndices);
    EXPECT_EQ(fromEvents.toString(), "LeafNode ID: 5, Depth: 2\n");
}

TEST(LeafNode, InvalidObjectFailsTheQuery) {
    testing::Mesh mesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 1}}};
    const Scene scene(mesh);
    LeafNode leaf(scene.param(std::make_shared<NoTreePlane>()), 0);
    IntersectionSet hits;
    EXPECT_THROW(leaf.getIntersections({0.25, 0.25, 1}, {0, 0, -1}, hits), std::runtime_error);
}

// Adversarial rays for a mesh: axis-parallel through vertices, along edges (and beyond their
// ends), in the planes of faces, grazing the faces of boxes, and passing points at 0.1 exactly.
std::vector<std::pair<Point, Point>> adversarialRays(const testing::Mesh& mesh, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::pair<Point, Point>> rays = testing::randomRays(60, seed);
    const auto vertex = [&] { return mesh.vertices[random() % mesh.vertices.size()]; };
    for (int i = 0; i < 300; ++i) {
        const Point a = vertex(), b = vertex();
        Point axis{0, 0, 0};
        axis[i % 3] = i % 2 == 0 ? 1.0 : -1.0;
        rays.push_back({{a[0] - 20 * axis[0], a[1] - 20 * axis[1], a[2] - 20 * axis[2]}, axis});
        const Point edge{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        if (edge != Point{0, 0, 0}) rays.push_back({{a[0] - 3 * edge[0], a[1] - 3 * edge[1], a[2] - 3 * edge[2]}, edge});
        Point beside = a;
        beside[(i + 1) % 3] += 0.1;  // exactly 0.1 off a point, in decimal
        rays.push_back({beside, axis});
    }
    for (const auto& face : mesh.faces) {
        if (face.size() != 3 || rays.size() > 1200) continue;
        const Point& p0 = mesh.vertices[face[0]];
        const Point& p1 = mesh.vertices[face[1]];
        const Point& p2 = mesh.vertices[face[2]];
        const Point inPlane{(p1[0] - p0[0]) + 0.5 * (p2[0] - p0[0]), (p1[1] - p0[1]) + 0.5 * (p2[1] - p0[1]),
                            (p1[2] - p0[2]) + 0.5 * (p2[2] - p0[2])};
        rays.push_back({{p0[0] - inPlane[0], p0[1] - inPlane[1], p0[2] - inPlane[2]}, inPlane});
    }
    return rays;
}

// Unit cubes on an integer grid: faces, edges and corners shared and axis-aligned.
testing::Mesh boxGrid(std::uint32_t seed) {
    std::mt19937 random(seed);
    testing::Mesh mesh;
    for (int cube = 0; cube < 40; ++cube) {
        const Point low{double(random() % 8), double(random() % 8), double(random() % 8)};
        const std::size_t first = mesh.vertices.size();
        for (int corner = 0; corner < 8; ++corner)
            mesh.vertices.push_back({low[0] + (corner & 1), low[1] + ((corner >> 1) & 1), low[2] + ((corner >> 2) & 1)});
        for (int axis = 0; axis < 3; ++axis) {
            const int u = 1 << ((axis + 1) % 3), v = 1 << ((axis + 2) % 3), w = 1 << axis;
            for (const int side : {0, w}) {
                mesh.faces.push_back({first + side, first + side + u, first + side + u + v});
                mesh.faces.push_back({first + side, first + side + u + v, first + side + v});
            }
        }
    }
    return mesh;
}

// The mesh scaled by `scale` and moved by `offset` on every axis.
testing::Mesh moved(testing::Mesh mesh, double scale, double offset) {
    for (Point& vertex : mesh.vertices)
        for (double& coordinate : vertex) coordinate = coordinate * scale + offset;
    return mesh;
}

// Rays at points of the triangles that straddle the tree's split planes: on each plane, and one
// unit in the last place to either side of it, from random directions.
std::vector<std::pair<Point, Point>> raysOntoSplitPlanes(KDTree& tree, const testing::Mesh& mesh, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<std::pair<Point, Point>> rays;
    auto [plane, last] = tree.planeRange();
    for (int planes = 0; plane != last && planes < 40; ++plane, ++planes) {
        const Direction axis = (*plane).first.orientation;
        const double at = (*plane).first.axisCoordinate;
        for (const auto& face : mesh.faces) {
            if (face.size() != 3) continue;
            std::vector<Point> ends;
            for (int k = 0; k < 3; ++k) {
                const Point& a = mesh.vertices[face[k]];
                const Point& b = mesh.vertices[face[(k + 1) % 3]];
                if (a[axis] == at) ends.push_back(a);
                if ((a[axis] - at) * (b[axis] - at) < 0) {
                    const double t = (at - a[axis]) / (b[axis] - a[axis]);
                    ends.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])});
                }
            }
            if (ends.size() < 2 || random() % 4 != 0) continue;
            Point target;
            for (const Direction d : allDirections) target[d] = 0.5 * (ends[0][d] + ends[1][d]);
            for (const double side : {-1.0, 0.0, 1.0}) {
                target[axis] = side == 0 ? at : std::nextafter(at, side * std::numeric_limits<double>::infinity());
                const Point direction{unit(random), unit(random), unit(random)};
                rays.push_back({{target[0] - 3 * direction[0], target[1] - 3 * direction[1], target[2] - 3 * direction[2]},
                                direction});
            }
        }
    }
    return rays;
}

// Flat triangles at a few shared levels (floors, table tops) under a soup: split planes fall on them.
testing::Mesh floorsUnderASoup(std::uint32_t seed) {
    testing::Mesh mesh = testing::randomSoup(400, 0, seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> position(0.0, 10.0);
    const std::array<double, 3> levels{2.5, 5.0, 7.3};
    for (int i = 0; i < 60; ++i) {
        const std::size_t first = mesh.vertices.size();
        const auto axis = static_cast<std::size_t>(random() % 3);
        const double level = levels[random() % levels.size()];
        for (int corner = 0; corner < 3; ++corner) {
            Point vertex{position(random), position(random), position(random)};
            vertex[axis] = level;
            mesh.vertices.push_back(vertex);
        }
        mesh.faces.push_back({first, first + 1, first + 2});
    }
    return mesh;
}

// A prebuilt tree of a mesh, whose root is a split, and the wide hierarchy laid out from it.
struct LaidOutWide {
    LaidOutWide(const testing::Mesh& mesh, PlaneSelectionAlgorithm::Algorithm algorithm,
                std::size_t groupReferences = defaultGroupReferences)
        : tree(mesh.vertices, mesh.faces, algorithm) {
        tree.prebuildTree();
        const std::shared_ptr<TreeNode> root = tree.getRootNode();
        if (root->kind != TreeNode::Kind::Split) throw std::logic_error("the test's mesh makes a tree of one leaf");
        bounds = static_cast<const SplitNode&>(*root).boundingBox;
        const auto [first, last] = tree.geometryRange();
        geometry.assign(first, last);
        wide = layOutWide(*root, geometry, bounds, groupReferences);
        if (!wide) throw std::logic_error("the test's tree has no wide hierarchy");
    }
    KDTree tree;
    Box bounds;
    std::vector<GeometryObject> geometry;
    std::optional<WideHierarchy> wide;
};

TEST(WideLayout, GroupsClippedToTheirCellsKeepEveryHit) {
    // Groups of two references: a small mesh is laid out in hundreds of groups, each holding its
    // triangles' boxes clipped to its cell, and rays aim at the cells' faces. Every ray's hits are
    // those of testing every triangle, bit for bit, for every strategy.
    const std::vector<std::pair<const char*, testing::Mesh>> meshes{
        {"soup", testing::randomSoup(500, 0, 71)},
        {"floors under a soup", floorsUnderASoup(72)},
        {"boxes on a grid", boxGrid(73)},
        {"soup far from the origin", moved(testing::randomSoup(300, 0, 74), 1e-4, 1e5)},
    };
    for (const auto& [name, mesh] : meshes) {
        using Algorithm = PlaneSelectionAlgorithm::Algorithm;
        for (const Algorithm algorithm : {Algorithm::LOG, Algorithm::LOGSQUARED, Algorithm::QUADRATIC}) {
            SCOPED_TRACE(std::string(name) + ", strategy " + std::to_string(int{algorithm}));
            LaidOutWide laidOut(mesh, algorithm, 2);
            auto& [tree, bounds, geometry, wide] = laidOut;
            std::vector<std::pair<Point, Point>> rays = raysOntoSplitPlanes(tree, mesh, 75);
            ASSERT_GT(rays.size(), 300u);
            for (const auto& ray : adversarialRays(mesh, 76)) rays.push_back(ray);
            std::size_t found = 0;
            for (const auto& [origin, direction] : rays) {
                const Ray prepared(origin, direction, magnitude(bounds));
                AllPoints walked;
                walked.start(prepared, std::numeric_limits<double>::infinity());
                wideWalkInUse<AllPoints>()(*wide, prepared, walked);
                walked.finish();
                std::vector<Point> every;
                for (const GeometryObject& object : geometry)
                    if (auto hit = rayIntersectsObject(object, origin, direction)) every.push_back(*hit);
                sortUniqueHits(every);
                ASSERT_EQ(walked.points, every) << "origin " << origin[0] << " " << origin[1] << " " << origin[2]
                                                << ", direction " << direction[0] << " " << direction[1] << " "
                                                << direction[2];
                found += every.size();
            }
            EXPECT_GT(found, rays.size() / 4);
        }
    }
}

TEST(WideLayout, ARayThroughEveryNodeMeetsEveryTriangle) {
    // A row of 20,000 triangles across one line: a ray along it meets every node of the hierarchy,
    // thousands a level, far more than a walk holds in the ring it takes a level's nodes from, so
    // most wait on its stack. Its hits are those of testing every triangle: all of them from either
    // end, those ahead from the middle, none beside the row.
    constexpr std::size_t count = 20000;
    testing::Mesh mesh;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = 0.001 * static_cast<double>(i) + 0.0003 * std::sin(static_cast<double>(i));
        mesh.vertices.push_back({x, -1.0, -1.0});
        mesh.vertices.push_back({x + 0.0002, 2.0, -1.0});
        mesh.vertices.push_back({x - 0.0001, -1.0, 2.0});
        mesh.faces.push_back({3 * i, 3 * i + 1, 3 * i + 2});
    }
    LaidOutWide laidOut(mesh, PlaneSelectionAlgorithm::LOG);
    auto& [tree, bounds, geometry, wide] = laidOut;
    const double length = 0.001 * count;
    for (const auto& [origin, direction, least] : std::vector<std::tuple<Point, Point, std::size_t>>{
             {{-1.0, 0.2, 0.3}, {1.0, 1e-6, -2e-6}, count},
             {{length + 1.0, 0.3, 0.2}, {-1.0, -2e-6, 1e-6}, count},
             {{length / 2, 0.1, 0.1}, {1.0, 0.0, 0.0}, count / 2 - 1},
             {{-1.0, 3.0, 3.0}, {1.0, 0.0, 0.0}, 0}}) {
        SCOPED_TRACE("origin x " + std::to_string(origin[X]) + ", y " + std::to_string(origin[Y]));
        std::vector<Point> every;
        for (const GeometryObject& object : geometry)
            if (auto hit = rayIntersectsObject(object, origin, direction)) every.push_back(*hit);
        sortUniqueHits(every);
        ASSERT_GE(every.size(), least);
        const Ray prepared(origin, direction, magnitude(bounds));
        AllPoints walked;
        walked.start(prepared, inf);
        wideWalkInUse<AllPoints>()(*wide, prepared, walked);
        walked.finish();
        EXPECT_EQ(walked.points, every);
        EXPECT_EQ(tree.countIntersections(origin, direction), every.size());
    }
}

TEST(WideLayout, NodesMetIsWhatLinesAcrossTheBoxMeetOnAverage) {
    // Lines spread evenly (a direction uniform on the sphere, a point uniform on the plane across
    // it, kept where the line meets the box) meet each node with the chance of its box's surface
    // over the root's: the count of inner nodes that such lines meet averages nodesMet.
    for (const auto& [name, mesh] : std::vector<std::pair<const char*, testing::Mesh>>{
             {"soup", testing::randomSoup(6000, 0, 81)}, {"noisy sphere", testing::noisySphere(60, 82)}}) {
        SCOPED_TRACE(name);
        const LaidOutWide laidOut(mesh, PlaneSelectionAlgorithm::LOG);
        const std::optional<WideHierarchy>& wide = laidOut.wide;
        ASSERT_FALSE(WideHierarchy::isLeaf(wide->root()));
        // Boxes in the hierarchy's own frame, where the lines are drawn.
        const WideHierarchy::Node& top = WideHierarchy::node(wide->root());
        Box box{{1e30, 1e30, 1e30}, {-1e30, -1e30, -1e30}};
        for (unsigned lane = 0; lane < top.lanes; ++lane)
            for (const Direction axis : allDirections) {
                box.minPoint[axis] = std::min<double>(box.minPoint[axis], top.lower[axis][lane]);
                box.maxPoint[axis] = std::max<double>(box.maxPoint[axis], top.upper[axis][lane]);
            }
        const auto meets = [](const Point& at, const Point& along, const Point& low, const Point& high) {
            double enter = -std::numeric_limits<double>::infinity(), leave = std::numeric_limits<double>::infinity();
            for (const Direction axis : allDirections) {
                const double a = (low[axis] - at[axis]) / along[axis], b = (high[axis] - at[axis]) / along[axis];
                enter = std::max(enter, std::min(a, b));
                leave = std::min(leave, std::max(a, b));
            }
            return enter <= leave;
        };
        std::function<std::size_t(WideHierarchy::Reference, const Point&, const Point&)> innerMet =
            [&](WideHierarchy::Reference reference, const Point& at, const Point& along) -> std::size_t {
            const WideHierarchy::Node& node = WideHierarchy::node(reference);
            std::size_t met = 1;
            for (unsigned lane = 0; lane < node.lanes; ++lane) {
                if ((node.leafLanes >> lane & 1) != 0) continue;
                const Point low{node.lower[X][lane], node.lower[Y][lane], node.lower[Z][lane]};
                const Point high{node.upper[X][lane], node.upper[Y][lane], node.upper[Z][lane]};
                if (meets(at, along, low, high)) met += innerMet(WideHierarchy::child(node, lane), at, along);
            }
            return met;
        };
        std::mt19937_64 random(83);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> across(-1.0, 1.0);
        const Point centre{(box.minPoint[X] + box.maxPoint[X]) / 2, (box.minPoint[Y] + box.maxPoint[Y]) / 2,
                           (box.minPoint[Z] + box.maxPoint[Z]) / 2};
        const double reach = std::sqrt(std::pow(box.maxPoint[X] - centre[X], 2) + std::pow(box.maxPoint[Y] - centre[Y], 2) +
                                       std::pow(box.maxPoint[Z] - centre[Z], 2));
        double total = 0;
        std::size_t lines = 0;
        while (lines < 20000) {
            Point along{normal(random), normal(random), normal(random)};
            const double length = std::sqrt(along[X] * along[X] + along[Y] * along[Y] + along[Z] * along[Z]);
            for (double& c : along) c /= length;
            // Two unit vectors across the direction.
            const Point helper = std::abs(along[X]) < 0.9 ? Point{1, 0, 0} : Point{0, 1, 0};
            Point u{along[Y] * helper[Z] - along[Z] * helper[Y], along[Z] * helper[X] - along[X] * helper[Z],
                    along[X] * helper[Y] - along[Y] * helper[X]};
            const double uLength = std::sqrt(u[X] * u[X] + u[Y] * u[Y] + u[Z] * u[Z]);
            for (double& c : u) c /= uLength;
            const Point v{along[Y] * u[Z] - along[Z] * u[Y], along[Z] * u[X] - along[X] * u[Z], along[X] * u[Y] - along[Y] * u[X]};
            const double a = reach * across(random), b = reach * across(random);
            const Point at{centre[X] + a * u[X] + b * v[X], centre[Y] + a * u[Y] + b * v[Y], centre[Z] + a * u[Z] + b * v[Z]};
            if (!meets(at, along, box.minPoint, box.maxPoint)) continue;
            total += static_cast<double>(innerMet(wide->root(), at, along));
            ++lines;
        }
        const double mean = total / static_cast<double>(lines);
        EXPECT_GT(wide->nodesMet(), 2.0);
        EXPECT_NEAR(mean, wide->nodesMet(), 0.05 * wide->nodesMet()) << "lines met " << mean << " nodes on average";
    }
}

TEST(LeafIndex, FindsExactlyWhatTestingEveryObjectFinds) {
    // Soups read their vertices from the mesh and pick objects by their own boxes first; boxes
    // on a grid share vertices, which the index copies.
    const std::vector<std::pair<const char*, testing::Mesh>> meshes{
        {"soup with points", testing::randomSoup(600, 300, 51)},
        {"boxes on a grid", boxGrid(52)},
        {"dense soup", testing::randomSoup(2000, 0, 53)},
        {"five triangles, too few for a hierarchy", testing::randomSoup(5, 0, 55)},
        {"small soup far from the origin", moved(testing::randomSoup(300, 0, 56), 1e-4, 1e5)},
        {"boxes on a grid far from the origin", moved(boxGrid(57), 1.0, -3e7)},
    };
    for (const auto& [name, mesh] : meshes) {
        SCOPED_TRACE(name);
        const Scene scene(mesh);
        GeometryIndexList all(scene.geometry.size());
        std::iota(all.begin(), all.end(), 0);
        const LeafIndex index(scene.geometry, LeafObjects(scene.geometry, all));
        const Box cell = computeBoundingBox(*scene.vertices);
        std::size_t found = 0;
        for (const auto& [origin, direction] : adversarialRays(mesh, 54)) {
            const Ray ray(origin, direction, magnitude(cell));
            std::vector<ObjectHit> indexHits;
            index.collectTriangleHits(scene.geometry, ray, indexHits);
            index.collectPointHits(scene.geometry, ray, indexHits);
            std::vector<Point> hits;
            for (const ObjectHit& hit : indexHits) {
                // Each hit names the object whose own test gives it.
                ASSERT_EQ(rayIntersectsObject(scene.geometry[hit.object], origin, direction), hit.point);
                hits.push_back(hit.point);
            }
            sortUniqueHits(hits);
            std::vector<Point> every;
            for (const GeometryObject& object : scene.geometry)
                if (auto hit = rayIntersectsObject(object, origin, direction)) every.push_back(*hit);
            sortUniqueHits(every);
            ASSERT_EQ(hits, every) << "origin " << origin[0] << " " << origin[1] << " " << origin[2];
            found += hits.size();
        }
        EXPECT_GT(found, 100u);
    }
}

// A strategy with a fixed answer, for driving the factory's decision.
struct FixedPlane : PlaneSelectionAlgorithm {
    double cost;
    GeometryIndexList lesser, greater;
    mutable int calls = 0;
    FixedPlane(double c, GeometryIndexList l, GeometryIndexList g) : cost(c), lesser(std::move(l)), greater(std::move(g)) {}
    PlaneResult findPlane(const SplitParam&) const override {
        ++calls;
        return {Plane{1.0, X}, cost,
                IndexListPair{std::make_unique<GeometryIndexList>(lesser), std::make_unique<GeometryIndexList>(greater)}};
    }
};

TEST(TreeNodeFactory, LeafOrSplitByCostAndSize) {
    const Scene scene(testing::randomSoup(4, 0, 5));
    struct Case {
        const char* name;
        double cost;
        GeometryIndexList lesser, greater;
        bool split;
    };
    const std::vector<Case> cases{
        {"cheaper and both sides used", 3.0, {0, 1}, {2, 3}, true},
        {"cost equal to the object count splits", 4.0, {0, 1}, {2, 3}, true},
        {"dearer than not splitting", 4.5, {0, 1}, {2, 3}, false},
        {"one side empty, the other full", 1.0, {}, {0, 1, 2, 3}, false},
        {"every object straddles", 3.0, {0, 1, 2, 3}, {0, 1, 2, 3}, true},
        {"NaN cost alone does not make a leaf", std::numeric_limits<double>::quiet_NaN(), {0, 1}, {2, 3}, true},
        {"infinite cost", inf, {0, 1}, {2, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto node = TreeNodeFactory::createTreeNode(
            scene.param(std::make_shared<FixedPlane>(c.cost, c.lesser, c.greater)), 0);
        EXPECT_EQ(dynamic_cast<SplitNode*>(node.get()) != nullptr, c.split);
    }
    auto strategy = std::make_shared<FixedPlane>(1.0, GeometryIndexList{0}, GeometryIndexList{1});
    const auto deepest = TreeNodeFactory::createTreeNode(scene.param(strategy), maxId);
    EXPECT_NE(dynamic_cast<LeafNode*>(deepest.get()), nullptr);
    EXPECT_EQ(strategy->calls, 0);
    EXPECT_EQ(deepest->toString(), "LeafNode ID: 18446744073709551615, Depth: 64\n");
}

// A split node over the cell (0,0,0)-(2,2,2) cut at x = 1, each side with one object.
struct SplitFixture {
    Scene scene{testing::Mesh{{{0.5, 0.5, 0.5}, {1.5, 1.5, 1.5}}, {{0}, {1}}}};
    SplitParam param = [this] {
        SplitParam p = scene.param(std::make_shared<NoTreePlane>());
        p.boundingBox = Box{{0, 0, 0}, {2, 2, 2}};
        return p;
    }();
    SplitNode node{param, Plane{1.0, X},
                   PlaneSelectionAlgorithm::IndexListPair{std::make_unique<GeometryIndexList>(GeometryIndexList{0}),
                                                          std::make_unique<GeometryIndexList>(GeometryIndexList{1})},
                   5};
    std::vector<std::uint64_t> childrenFor(const Point& origin, const Point& ray) {
        std::vector<std::uint64_t> ids;
        const Point inverse{1 / ray[0], 1 / ray[1], 1 / ray[2]};
        for (const auto& child : node.getChildrenForIntersection(origin, ray, inverse)) ids.push_back(child->nodeId);
        return ids;
    }
};

TEST(SplitNode, ChildrenMetByTheRay) {
    struct Case {
        const char* name;
        Point origin, ray;
        std::vector<std::uint64_t> children;
    };
    const std::vector<Case> cases{
        {"crosses the plane inside the cell", {-1, 0.5, 0.5}, {1, 0, 0}, {11, 12}},
        {"misses the cell", {-1, 5, 0.5}, {1, 0, 0}, {}},
        {"cell behind the origin", {3, 0.5, 0.5}, {1, 0, 0}, {}},
        {"plane behind, origin in greater half", {1.5, 0.5, 0.5}, {1, 0, 0}, {12}},
        {"plane behind, origin in lesser half", {0.5, 0.5, 0.5}, {-1, 0, 0}, {11}},
        {"parallel in the lesser half", {0.5, -1, 0.5}, {0, 1, 0}, {11}},
        {"parallel in the greater half", {1.5, -1, 0.5}, {0, 1, 0}, {12}},
        // Cells are closed: a ray in the plane touches both children's objects on it.
        {"lying in the plane from outside", {1, -1, 0.5}, {0, 1, 0}, {11, 12}},
        {"lying in the plane from inside", {1, 0.5, 0.5}, {0, 1, 0}, {11, 12}},
        {"lying in the plane, cell behind", {1, 3, 0.5}, {0, 1, 0}, {}},
        // A ray in a face plane of the cell is inside that slab, from outside or from within.
        {"in the cell's upper y face", {-1, 2, 0.5}, {1, 0, 0}, {11, 12}},
        {"in the cell's lower z face, lesser half only", {0.5, -1, 0}, {0, 1, 0}, {11}},
        {"along the cell's edge x = 2, y = 2", {2, 2, -1}, {0, 0, 1}, {12}},
        {"just outside the upper y face", {-1, 2.001, 0.5}, {1, 0, 0}, {}},
        {"enters exactly where it crosses", {0, -1, 0.5}, {1, 1, 0}, {11, 12}},
        {"crosses the plane after leaving the cell", {0.5, 1.5, 0.5}, {1, 10, 0}, {11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitFixture fixture;
        EXPECT_EQ(fixture.childrenFor(c.origin, c.ray), c.children);
    }
}

// Whatever the interleaving: the first run fails for its caller alone, exactly one more run
// succeeds, and every other caller returns only once that run is done (waiting callers take the
// failed run's place rather than return with nothing made).
TEST(OnceFlag, AFailedRunIsTakenOverAndEveryOtherCallerSeesTheSuccess) {
    OnceFlag flag;
    std::atomic<int> runs{0};
    std::atomic<int> arrived{0};
    std::atomic<bool> made{false};
    constexpr int callers = 8;
    std::vector<int> outcome(callers);  // 1: returned after the success; 2: threw
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            ++arrived;
            try {
                flag.call([&] {
                    if (runs.fetch_add(1) == 0) {
                        // Give the others time to start waiting (the outcome holds either way).
                        while (arrived.load() < callers) std::this_thread::yield();
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        throw std::runtime_error("first run fails");
                    }
                    made.store(true);
                });
                outcome[t] = made.load() ? 1 : 0;
            } catch (const std::runtime_error&) {
                outcome[t] = 2;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 2), 1);
    EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 1), callers - 1);
    flag.call([&] { ++runs; });
    EXPECT_EQ(runs.load(), 2);
}

TEST(SplitNode, PrintsBuiltChildrenAndBuildsEachOnce) {
    SplitFixture fixture;
    EXPECT_EQ(fixture.node.toString(), "SplitNode ID:  5, Depth: 2, Plane: (1, X)\nChildren; Lesser: None; Greater: None\n");
    std::vector<std::shared_ptr<TreeNode>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = fixture.node.getChildNode(t % 2); });
    for (std::thread& thread : threads) thread.join();
    for (int t = 2; t < 8; ++t) EXPECT_EQ(seen[t], seen[t % 2]);
    EXPECT_EQ(fixture.node.toString(),
              "SplitNode ID:  5, Depth: 2, Plane: (1, X)\nChildren; Lesser: 11; Greater: 12\n"
              "LeafNode ID: 11, Depth: 3\nLeafNode ID: 12, Depth: 3\n");
}

// The default strategy, failing on one chosen call.
struct FailsOnce : PlaneSelectionAlgorithm {
    std::shared_ptr<PlaneSelectionAlgorithm> inner = create(LOG);
    int failingCall;
    mutable int calls = 0;
    explicit FailsOnce(int call) : failingCall(call) {}
    PlaneResult findPlane(const SplitParam& param) const override {
        if (++calls == failingCall) throw std::runtime_error("injected failure");
        return inner->findPlane(param);
    }
};

std::string builtTree(const std::shared_ptr<TreeNode>& node) {
    if (auto* split = dynamic_cast<SplitNode*>(node.get())) {
        builtTree(split->getChildNode(0));
        builtTree(split->getChildNode(1));
    }
    return node->toString();
}

TEST(SplitNode, FailedChildBuildKeepsItsObjectsForTheRetry) {
    const Scene scene(testing::randomSoup(300, 20, 9));
    const std::string expected = builtTree(TreeNodeFactory::createTreeNode(scene.param(std::make_shared<FailsOnce>(0)), 0));
    ASSERT_NE(expected.find("SplitNode ID:  1,"), std::string::npos);
    // Call 1 builds the root; call 2 is the first child's build.
    const auto root = TreeNodeFactory::createTreeNode(scene.param(std::make_shared<FailsOnce>(2)), 0);
    auto& split = dynamic_cast<SplitNode&>(*root);
    EXPECT_THROW(split.getChildNode(0), std::runtime_error);
    EXPECT_EQ(builtTree(root), expected);
}

using Algorithm = PlaneSelectionAlgorithm::Algorithm;
const std::vector<Algorithm> allAlgorithms{PlaneSelectionAlgorithm::NOTREE, PlaneSelectionAlgorithm::QUADRATIC,
                                           PlaneSelectionAlgorithm::LOGSQUARED, PlaneSelectionAlgorithm::LOG};

// What every strategy must answer: the hits of a whole-mesh leaf.
std::vector<IntersectionSet> wholeMeshAnswers(const testing::Mesh& mesh,
                                              const std::vector<std::pair<Point, Point>>& rays) {
    KDTree reference(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::NOTREE);
    std::vector<IntersectionSet> expected(rays.size());
    for (std::size_t i = 0; i < rays.size(); ++i) reference.getIntersections(rays[i].first, rays[i].second, expected[i]);
    return expected;
}

TEST(KDTree, StrategiesAgreeWithTheWholeMeshLeaf) {
    const testing::Mesh mesh = testing::randomSoup(400, 0, 21);
    const auto rays = testing::randomRays(200, 22);
    const std::vector<IntersectionSet> expected = wholeMeshAnswers(mesh, rays);
    for (const Algorithm algorithm : allAlgorithms) {
        SCOPED_TRACE(algorithm);
        KDTree tree(mesh.vertices, mesh.faces, algorithm);
        for (std::size_t i = 0; i < rays.size(); ++i) {
            IntersectionSet hits;
            tree.getIntersections(rays[i].first, rays[i].second, hits);
            ASSERT_EQ(hits, expected[i]) << "ray " << i;
        }
        tree.prebuildTree();
        // The first pass records the box of every leaf it prepares; the second skips leaves by them.
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < rays.size(); ++i)
                ASSERT_EQ(tree.countIntersections(rays[i].first, rays[i].second), expected[i].size())
                    << "pass " << pass << ", ray " << i;
    }
}

// The one ray of contains on a closed mesh: a triangle it tests twice (the triangle lies in two of
// the hierarchy's blocks, straddling cells of the tree) is one crossing, and the ray stays clear;
// two triangles crossed at one point (a doubled face) leave it to the vote.
TEST(ClearParity, ATriangleTestedTwiceIsOneCrossing) {
    const Ray ray({0.2, 0.3, -1.0}, {0.0, 0.0, 1.0}, 1.0);
    const Point p0{0, 0, 0}, p1{1, 0, 0}, p2{0, 1, 0};
    struct Case {
        const char* name;
        std::vector<std::uint32_t> objects;
        bool clear;
    };
    const std::vector<Case> cases{{"once", {7}, true}, {"one triangle twice", {7, 7}, true},
                                  {"one triangle three times", {7, 7, 7}, true}, {"a doubled face", {7, 8}, false},
                                  {"a doubled face, one of them twice", {8, 7, 8}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearParity keeper;
        keeper.start(ray, inf);
        for (const std::uint32_t object : c.objects) keeper.examine(ray, p0, p1, p2, object);
        keeper.finish();
        EXPECT_EQ(keeper.clear, c.clear);
        if (c.clear) EXPECT_TRUE(keeper.odd());
    }
}

// Bit for bit, NaN included: the answers of a tree and of the whole-mesh leaf are the same bits.
template <typename T, typename Allocator>
bool sameBits(const std::vector<T, Allocator>& a, const std::vector<T, Allocator>& b) {
    static_assert(std::is_trivially_copyable_v<T>);
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Every kind of query beside the counts, which the native suite runs under the sanitizers: first
// and any hits, hit records, both inside tests, closest points, distances and winding numbers,
// each on a fresh lazy tree of every strategy, equal to the whole-mesh leaf's answers.
TEST(KDTree, EveryQueryAgreesWithTheWholeMeshLeaf) {
    struct Case {
        const char* name;
        testing::Mesh mesh;
        bool closed;
    };
    const std::vector<Case> cases{{"soup with point objects", testing::randomSoup(300, 20, 31), false},
                                  {"closed sphere", testing::noisySphere(10, 32), true}};
    const auto rays = testing::randomRays(150, 33);
    const auto [origins, directions] = testing::rayRows(rays);
    std::vector<Point> points;
    std::mt19937 random(34);
    std::uniform_real_distribution<double> around(-1.0, 11.0);
    for (int i = 0; i < 150; ++i) points.push_back({around(random), around(random), around(random)});
    // Rays cut short, some before and some past their hits.
    std::vector<double> tMax(rays.size());
    for (std::size_t i = 0; i < tMax.size(); ++i) tMax[i] = i % 3 == 0 ? inf : 0.25 * static_cast<double>(i % 7);
    const auto ask = [&](KDTree& tree) {
        struct Answers {
            KDTree::FirstHits first;
            std::vector<std::uint8_t> any, inside, insideByWinding;
            KDTree::HitRecords records;
            KDTree::ClosestPoints closest;
            std::vector<double> distances, winding, signedDistances;
        } answers;
        answers.first = tree.firstHits(origins, directions, tMax);
        answers.any = tree.anyHits(origins, directions, tMax);
        answers.records = tree.hitRecordsBatch(origins, directions);
        answers.inside = tree.contains(points);
        answers.closest = tree.closestPoints(points, 0.5);
        answers.distances = tree.distances(points);
        answers.winding = tree.windingNumbers(points, 0.0);
        answers.signedDistances = tree.signedDistances(points, 0.0);
        answers.insideByWinding = tree.containsByWinding(points, 0.0);
        return answers;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KDTree reference(c.mesh.vertices, c.mesh.faces, PlaneSelectionAlgorithm::NOTREE);
        const auto expected = ask(reference);
        // The fixture reaches both outcomes: hits and misses, points near and beyond the distance
        // limit, inside and outside.
        const auto both = [](const auto& values, const auto& isOne) {
            const auto ones = std::count_if(values.begin(), values.end(), isOne);
            return ones > 0 && ones < static_cast<std::ptrdiff_t>(values.size());
        };
        EXPECT_TRUE(both(expected.first.t, [](double t) { return t < inf; }));
        EXPECT_TRUE(both(expected.closest.distances, [](double d) { return d < inf; }));
        if (c.closed) EXPECT_TRUE(both(expected.insideByWinding, [](std::uint8_t inside) { return inside == 1; }));
        for (const Algorithm algorithm : allAlgorithms) {
            SCOPED_TRACE(algorithm);
            KDTree tree(c.mesh.vertices, c.mesh.faces, algorithm);
            const auto got = ask(tree);
            EXPECT_TRUE(sameBits(got.first.t, expected.first.t));
            EXPECT_EQ(got.first.objectIds, expected.first.objectIds);
            EXPECT_TRUE(sameBits(got.first.points, expected.first.points));
            EXPECT_TRUE(sameBits(got.first.uv, expected.first.uv));
            EXPECT_TRUE(sameBits(got.first.normals, expected.first.normals));
            EXPECT_EQ(got.any, expected.any);
            EXPECT_EQ(got.records.offsets, expected.records.offsets);
            EXPECT_TRUE(sameBits(got.records.t, expected.records.t));
            EXPECT_EQ(got.records.objectIds, expected.records.objectIds);
            EXPECT_TRUE(sameBits(got.records.points, expected.records.points));
            EXPECT_EQ(got.inside, expected.inside);
            EXPECT_TRUE(sameBits(got.closest.points, expected.closest.points));
            EXPECT_EQ(got.closest.objectIds, expected.closest.objectIds);
            EXPECT_TRUE(sameBits(got.closest.distances, expected.closest.distances));
            EXPECT_TRUE(sameBits(got.distances, expected.distances));
            EXPECT_TRUE(sameBits(got.signedDistances, expected.signedDistances));
            EXPECT_EQ(got.insideByWinding, expected.insideByWinding);
            // Exact sums, each in its own order: equal up to rounding.
            ASSERT_EQ(got.winding.size(), expected.winding.size());
            for (std::size_t i = 0; i < got.winding.size(); ++i)
                EXPECT_NEAR(got.winding[i], expected.winding[i], 1e-9) << "point " << i;
        }
    }
}

// Lazy trees build nodes and prepare leaves from several threads at once; prebuilt ones prepare
// leaves and record their boxes in the flat layout while other threads read them.
TEST(KDTree, ConcurrentQueriesOnALazyTree) {
    const testing::Mesh mesh = testing::randomSoup(800, 0, 31);
    const auto rays = testing::randomRays(300, 32);
    KDTree reference(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::NOTREE);
    std::vector<std::size_t> expected;
    for (const auto& [origin, ray] : rays) expected.push_back(reference.countIntersections(origin, ray));
    for (const auto& [algorithm, prebuilt] : {std::pair{PlaneSelectionAlgorithm::LOG, true},
                                              std::pair{PlaneSelectionAlgorithm::LOGSQUARED, true},
                                              std::pair{PlaneSelectionAlgorithm::NOTREE, false},
                                              std::pair{PlaneSelectionAlgorithm::QUADRATIC, false},
                                              std::pair{PlaneSelectionAlgorithm::LOGSQUARED, false},
                                              std::pair{PlaneSelectionAlgorithm::LOG, false}}) {
        SCOPED_TRACE(::testing::Message() << algorithm << (prebuilt ? " prebuilt" : " lazy"));
        KDTree tree(mesh.vertices, mesh.faces, algorithm);
        if (prebuilt) tree.prebuildTree();
        std::vector<std::thread> threads;
        std::atomic<int> mismatches{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < rays.size(); i += 2)  // every ray asked by two threads
                    if (tree.countIntersections(rays[i].first, rays[i].second) != expected[i]) ++mismatches;
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}

TEST(KDTree, AThreadBuildingAChildNeverWaitsForThatChild) {
    // A lazy batch walks rays on every worker; the first to reach a child builds it, and the
    // build's own parallel loops (here the sorts of LOGSQUARED's large nodes) make it wait for
    // their tasks. Were it free to take other tasks meanwhile, it could take a batch block whose
    // ray needs the very child it is building, and wait for itself: the whole call would hang.
    const testing::Mesh mesh = testing::randomSoup(20000, 0, 67);
    const auto rays = testing::randomRays(2000, 68);
    const auto [origins, directions] = testing::rayRows(rays);
    const KDTree::Counts expected =
        KDTree(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::LOGSQUARED).prebuildTree().countIntersectionsBatch(
            origins, directions);
    // A hang takes a narrow window: many rounds (a few under the sanitizers, which are slow).
#if defined(__SANITIZE_ADDRESS__)
    constexpr int rounds = 2;
#else
    constexpr int rounds = 40;
#endif
    for (int round = 0; round < rounds; ++round) {
        KDTree tree(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::LOGSQUARED);
        EXPECT_EQ(tree.countIntersectionsBatch(origins, directions), expected);
    }
}

// A prebuilt tree's batch answers each ray as that ray's own call does, both where it walks the
// rays as they come (a small mesh, whose wide hierarchy the caches hold) and where it walks them
// in the order of their paths and puts each answer back in its ray's place (a larger one).
TEST(KDTree, PrebuiltBatchesAnswerEachRayAsItsOwnCall) {
    const auto rays = testing::randomRays(3000, 71);
    const auto [origins, directions] = testing::rayRows(rays);
    const std::vector<double> tMax{std::numeric_limits<double>::infinity()};
    for (const std::size_t n : {std::size_t{20}, std::size_t{300}}) {
        SCOPED_TRACE(::testing::Message() << 2 * n * n << " triangles");
        const testing::Mesh mesh = testing::terrain(n, 72);
        KDTree tree(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::LOG);
        tree.prebuildTree();
        EXPECT_EQ(tree.leafIndexBytes() > cachedHierarchyBytes, n == 300);
        const KDTree::Counts counts = tree.countIntersectionsBatch(origins, directions);
        const KDTree::FirstHits first = tree.firstHits(origins, directions, tMax);
        for (std::size_t i = 0; i < rays.size(); ++i) {
            ASSERT_EQ(counts[i], tree.countIntersections(origins[i], directions[i])) << "ray " << i;
            const std::optional<FirstHit> hit = tree.firstHit(origins[i], directions[i], tMax[0]);
            ASSERT_EQ(first.objectIds[i], hit ? hit->objectId : -1) << "ray " << i;
            if (!hit) continue;
            // Every column of the row, each put back in the ray's place on its own.
            ASSERT_EQ(first.t[i], hit->t) << "ray " << i;
            ASSERT_EQ(first.points[i], hit->point) << "ray " << i;
            ASSERT_EQ(first.uv[i], hit->uv) << "ray " << i;
            ASSERT_EQ(first.normals[i], hit->normal) << "ray " << i;
        }
    }
}

// Two threads send interleaved batches through one lazily built tree; every answer is the single
// query's on a whole-mesh leaf, and getIntersectionsBatch lays the points out in ray order.
TEST(KDTree, ConcurrentBatchesOnALazyTree) {
    const testing::Mesh mesh = testing::randomSoup(1000, 100, 61);
    const auto rays = testing::randomRays(300, 62);
    const auto [origins, directions] = testing::rayRows(rays);
    const std::vector<IntersectionSet> expected = wholeMeshAnswers(mesh, rays);
    for (const Algorithm algorithm : allAlgorithms) {
        SCOPED_TRACE(algorithm);
        KDTree tree(mesh.vertices, mesh.faces, algorithm);
        std::atomic<int> mismatches{0};
        const auto work = [&] {
            const KDTree::Counts counts = tree.countIntersectionsBatch(origins, directions);
            const KDTree::HitLists lists = tree.getIntersectionsBatch(origins, directions);
            for (std::size_t i = 0; i < rays.size(); ++i) {
                const std::vector<Point> points(lists.points.begin() + lists.offsets[i],
                                                lists.points.begin() + lists.offsets[i + 1]);
                if (counts[i] != static_cast<std::int64_t>(expected[i].size()) ||
                    points != std::vector<Point>(expected[i].begin(), expected[i].end()))
                    ++mismatches;
            }
        };
        std::thread other(work);
        work();
        other.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}

// Children of thousands of objects that one query needs both of are built side by side.
TEST(KDTree, ConcurrentFirstQueriesBuildLargeChildrenSideBySide) {
    const testing::Mesh mesh = testing::randomSoup(10000, 50, 41);
    const auto rays = testing::randomRays(16, 42);
    // Built whole before any query.
    KDTree reference(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::LOG);
    reference.prebuildTree();
    std::vector<std::size_t> expected;
    for (const auto& [origin, ray] : rays) expected.push_back(reference.countIntersections(origin, ray));
    KDTree tree(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::LOG);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < rays.size(); ++k) {
                const std::size_t i = (k + 4 * t) % rays.size();
                if (tree.countIntersections(rays[i].first, rays[i].second) != expected[i]) ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

std::string printed(const KDTree& tree) {
    std::ostringstream out;
    out << tree;
    return out.str();
}

// A query on a fresh tree builds the nodes and prepares the leaves its ray meets, and no others,
// whether they are made first on every core or, with debug lines written, by the walk as it goes.
TEST(KDTree, FirstQueriesMakeOnlyWhatTheirRaysMeet) {
    const testing::Mesh mesh = testing::randomSoup(3000, 20, 71);
    const auto rays = testing::randomRays(6, 72);
    for (const Algorithm algorithm : {PlaneSelectionAlgorithm::LOG, PlaneSelectionAlgorithm::LOGSQUARED}) {
        SCOPED_TRACE(algorithm);
        KDTree madeFirst(mesh.vertices, mesh.faces, algorithm);
        KDTree walked(mesh.vertices, mesh.faces, algorithm);
        std::vector<std::size_t> counts;
        for (const auto& [origin, ray] : rays) counts.push_back(madeFirst.countIntersections(origin, ray));
        {
            // Debug lines on, written nowhere.
            const std::shared_ptr<spdlog::logger>& logger = getLogger();
            std::vector<spdlog::sink_ptr> sinks;
            sinks.swap(logger->sinks());
            const std::string level = getLogLevel();
            setLogLevel("debug");
            for (std::size_t i = 0; i < rays.size(); ++i)
                EXPECT_EQ(walked.countIntersections(rays[i].first, rays[i].second), counts[i]) << "ray " << i;
            setLogLevel(level);
            sinks.swap(logger->sinks());
        }
        EXPECT_EQ(printed(madeFirst), printed(walked));
        EXPECT_EQ(madeFirst.leafIndexBytes(), walked.leafIndexBytes());
        // Lazily: the rays' paths are not the whole tree.
        KDTree whole(mesh.vertices, mesh.faces, algorithm);
        EXPECT_NE(printed(madeFirst), printed(whole.prebuildTree()));
    }
}

TEST(KDTree, InterruptedBuildsAreRetriedToTheSameTree) {
    // Large enough that an interrupt at the first poll tends to fall in the root's build and
    // later ones deeper; wherever it falls, what was kept must build on to the same tree. (A
    // child built whole and then dropped for an interrupt once gave back an empty object list:
    // its retry made an empty leaf. That took an interrupt in a narrow window, hence many polls.)
    const testing::Mesh mesh = testing::randomSoup(100000, 20, 51);
    KDTree reference(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::LOG);
    const std::string expected = printed(reference.prebuildTree());
    for (const int polls : {1, 2, 3, 4, 5, 6, 8}) {
        SCOPED_TRACE(polls);
        KDTree tree(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::LOG);
        int asked = 0;
        try {
            runInterruptibly([&] { tree.prebuildTree(); }, [&] { return ++asked >= polls; });
        } catch (const Cancelled&) {
        }
        EXPECT_EQ(printed(tree.prebuildTree()), expected);
    }
}

// Runs `body` in a forked child that must exit 0 within 60 seconds; returns its exit status.
int statusOfForkedChild(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);  // a child waiting for workers it does not have dies here
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(KDTree, ChildrenForkedAfterTheWorkersRanBuildAndAnswer) {
    const testing::Mesh mesh = testing::randomSoup(3000, 20, 81);
    const auto rays = testing::randomRays(300, 82);
    const auto [origins, directions] = testing::rayRows(rays);
    const auto answers = [&] {
        KDTree tree(mesh.vertices, mesh.faces, PlaneSelectionAlgorithm::LOG);
        KDTree::Counts counts;
        runInterruptibly([&] { counts = tree.prebuildTree().countIntersectionsBatch(origins, directions); },
                         [] { return false; });
        return counts;
    };
    const KDTree::Counts expected = answers();
    // Forked with the workers idle, and while a call of another thread is in flight on them.
    EXPECT_EQ(statusOfForkedChild([&] { return answers() == expected; }), 0);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator, unlike the C library's, is not locked across fork(): a child
    // forked while another thread allocates (the waiting thread polls, the workers wake) may wait
    // for that lock forever. The plain build forks with the call in flight.
    return;
#endif
    // The call holds a worker until the fork is over, however fast the machine: a build that
    // finished before it was first polled would leave the workers idle.
    std::atomic<bool> inFlight{false}, forked{false};
    std::thread other([&] {
        runInterruptibly(
            [&] {
                inFlight = true;
                while (!forked) std::this_thread::yield();
            },
            [] { return false; });
    });
    while (!inFlight) std::this_thread::yield();
    EXPECT_EQ(statusOfForkedChild([&] { return answers() == expected; }), 0);
    forked = true;
    other.join();
    EXPECT_EQ(answers(), expected);
}

TEST(KDTree, RejectsBadMeshesAndRays) {
    const std::vector<Point> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    try {
        KDTree tree(vertices, {{0, 1, 3}}, PlaneSelectionAlgorithm::LOG);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "KDTree: face 0 refers to vertex 3, but the mesh has 3 vertices");
    }
    const std::vector<Point> notANumber{{0, 0, std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_THROW(KDTree(notANumber, KDTree::Faces{}, PlaneSelectionAlgorithm::LOG), std::runtime_error);
    KDTree tree(vertices, {{0, 1, 2}}, PlaneSelectionAlgorithm::LOG);
    EXPECT_THROW(tree.countIntersections({0, 0, 1}, {0, 0, 0}), std::invalid_argument);
    EXPECT_THROW(tree.countIntersections({0, 0, inf}, {0, 0, 1}), std::invalid_argument);
    EXPECT_EQ(tree.countIntersections({0.25, 0.25, 1}, {0, 0, -1}), 1u);
}

TEST(KDTree, ReferenceModeReadsTheCallersVertices) {
    const std::vector<Point> vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    KDTree tree(vertices, {{0, 1, 2}}, PlaneSelectionAlgorithm::LOG, false);
    EXPECT_EQ(tree.geometryRange().first->vertices()[1], (Point{1, 0, 0}));
    EXPECT_EQ(tree.countIntersections({0.25, 0.25, 1}, {0, 0, -1}), 1u);
}

}  // namespace
}  // namespace kdtree
