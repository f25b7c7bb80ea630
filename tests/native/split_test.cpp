#include <kdtree/KDTree.h>
#include <kdtree/PlaneSelectionAlgorithm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <bit>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace kdtree {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const Box cube2{{0, 0, 0}, {2, 2, 2}};

// By value: a plane is packed, and a reference to its coordinate may be misaligned.
double coordinateOf(const Plane& plane) { return plane.axisCoordinate; }

// The same event, bit for bit.
bool identical(const PlaneEvent& a, const PlaneEvent& b) {
    return a.geometryIndex == b.geometryIndex && a.type == b.type && a.plane.orientation == b.plane.orientation &&
           std::bit_cast<std::uint64_t>(coordinateOf(a.plane)) == std::bit_cast<std::uint64_t>(coordinateOf(b.plane));
}

struct CostCase {
    const char* name;
    Plane plane;
    std::uint64_t left, right, planar;
    double cost;
    bool planarLeft;
};

TEST(CalculateCost, SurfaceAreaHeuristic) {
    const std::vector<CostCase> cases{
        {"balanced tie", {1.0, X}, 2, 2, 0, 11.0 / 3, true},
        {"empty side factor", {1.0, X}, 0, 4, 0, 0.8 * (11.0 / 3), true},
        {"planar left is cheaper", {0.5, X}, 2, 2, 1, 25.0 / 6, true},
        {"planar right is cheaper", {1.5, X}, 2, 2, 1, 25.0 / 6, false},
        {"lower face", {0.0, X}, 2, 2, 0, inf, false},
        {"upper face", {2.0, X}, 2, 2, 0, inf, false},
        {"only planar objects", {1.0, X}, 0, 0, 3, 0.8 * 3.0, true},
        {"another axis", {1.0, Z}, 1, 3, 0, 1.0 + (16.0 / 24) * 4, true},
    };
    for (const CostCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [cost, planarLeft] =
            PlaneSelectionAlgorithm::calculateCost(cube2, c.plane, c.left, c.right, c.planar);
        EXPECT_DOUBLE_EQ(cost, c.cost);
        EXPECT_EQ(planarLeft, c.planarLeft);
    }
    // The documented results are exact to the last bit.
    EXPECT_EQ(PlaneSelectionAlgorithm::calculateCost(cube2, {1.0, X}, 2, 2, 0).first,
              PlaneSelectionAlgorithm::calculateCost(cube2, {1.0, X}, 2, 2, 0).first);
    EXPECT_EQ(PlaneSelectionAlgorithm::calculateCost(cube2, {1.0, X}, 0, 0, 3).first, 0.8 * 3.0);
}

// The sweep prices a plane exactly only where its approximate cost may be at most the best so
// far: the filter must never reject a plane at its own exact cost, in cells of any scale and shape.
TEST(PlanePricer, FilterNeverRejectsAPlaneAtItsOwnCost) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int> exponent(-1060, 1020);
    const std::vector<std::uint64_t> counts{0, 1, 2, 7, 1000, std::uint64_t{1} << 40};
    std::size_t priced = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        Box cell;
        for (const Direction axis : allDirections) {
            // Scales from the subnormals to near overflow, each axis on its own.
            const double scale = std::ldexp(1.0, trial % 4 == 0 ? exponent(random) : exponent(random) / 8);
            cell.minPoint[axis] = (unit(random) - 0.5) * scale;
            cell.maxPoint[axis] = cell.minPoint[axis] + unit(random) * scale;
        }
        const auto axis = static_cast<Direction>(trial % 3);
        const double position =
            cell.minPoint[axis] + unit(random) * (cell.maxPoint[axis] - cell.minPoint[axis]);
        const Plane plane{position, axis};
        const std::uint64_t left = counts[random() % counts.size()];
        const std::uint64_t right = counts[random() % counts.size()];
        const std::uint64_t planar = counts[random() % counts.size()];
        const PlaneSelectionAlgorithm::PlanePricer pricer(cell);
        const double exact = pricer.cost(plane, left, right, planar).first;
        if (std::isnan(exact) || exact == inf) continue;
        ++priced;
        const double approximate = pricer.approximateCost(plane, left, right, planar);
        SCOPED_TRACE(trial);
        EXPECT_TRUE(PlaneSelectionAlgorithm::PlanePricer::mayCostAtMost(approximate, exact))
            << std::hexfloat << approximate << " vs " << exact;
    }
    EXPECT_GT(priced, 100000u);
}

TEST(PlaneEvent, OrderByCoordinateAxisThenType) {
    const PlaneEvent startX{START, {1.0, X}, 0};
    const PlaneEvent endX{END, {1.0, X}, 1};
    const PlaneEvent planarX{PLANAR, {1.0, X}, 2};
    const PlaneEvent endY{END, {1.0, Y}, 3};
    const PlaneEvent early{START, {0.5, Z}, 4};
    EXPECT_LT(endX, startX);
    EXPECT_LT(endX, planarX);
    EXPECT_LT(planarX, startX);
    EXPECT_LT(startX, endY);
    EXPECT_LT(early, endX);
    const PlaneEvent sameKeys{START, {1.0, X}, 9};
    EXPECT_FALSE(startX < sameKeys);
    EXPECT_FALSE(sameKeys < startX);
    const PlaneEvent defaultEvent{};
    EXPECT_EQ(defaultEvent.type, END);
    EXPECT_EQ(defaultEvent.plane.orientation, X);
}

// A list grown for overwriting keeps the events it had, even where it moves; every other list
// still value-initialises its events, also on storage that held others just before.
TEST(PlaneEventVector, GrownForOverwriteKeepsItsEventsAndOthersStayValueInitialised) {
    PlaneEventVector list{{START, {1.5, Y}, 4}, {END, {2.5, Y}, 4}};
    resizeForOverwrite(list, 100000);
    ASSERT_EQ(list.size(), 100000u);
    EXPECT_EQ(list[0].type, START);
    EXPECT_EQ(coordinateOf(list[1].plane), 2.5);
    EXPECT_EQ(list[1].geometryIndex, 4u);
    for (int round = 0; round < 4; ++round) {
        { PlaneEventVector junk(64, PlaneEvent{START, {7.5, Z}, 9}); }
        const PlaneEventVector fresh(64);
        EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](const PlaneEvent& e) {
            return e.type == END && e.plane.axisCoordinate == 0.0 && e.plane.orientation == X && e.geometryIndex == 0;
        }));
    }
}

TEST(ObjectCount, CountsDistinctObjectsOfEvents) {
    EXPECT_EQ(objectCount(GeometrySubset{GeometryIndexList{4, 2, 9}}), 3u);
    PlaneEventVector events;
    for (std::uint32_t object = 0; object < 4; ++object) {
        events.push_back({START, {0.0, X}, object});
        events.push_back({END, {1.0, X}, object});
    }
    EXPECT_EQ(objectCount(GeometrySubset{events}), 4u);
}

using IndexOptimalPlane = PlaneSelectionAlgorithm::OptimalPlane<std::unique_ptr<int>>;

TEST(OptimalPlane, ConcurrentOffersLeaveTheRulesWinner) {
    SplitParam param;
    param.direction = Y;
    for (int round = 0; round < 20; ++round) {
        IndexOptimalPlane best(param, nullptr);
        EXPECT_EQ(best.plane.orientation, Y);
        // Offers of costs 5..1 at many coordinates; cost 1 at coordinates 0.5 and 1.5 tie.
        std::vector<std::tuple<double, double, int>> offers;
        for (int i = 0; i < 400; ++i) offers.push_back({1.0 + i % 5, 3.0 + i, i});
        offers.push_back({1.0, 1.5, 1000});
        offers.push_back({1.0, 0.5, 1001});
        offers.push_back({std::numeric_limits<double>::quiet_NaN(), -5.0, 1002});
        std::shuffle(offers.begin(), offers.end(), std::mt19937(round));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < offers.size(); i += 4) {
                    const auto& [cost, coordinate, tag] = offers[i];
                    best.updateIfBetter(cost, Plane{coordinate, X}, std::make_unique<int>(tag), tag % 2 == 0);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(best.cost, 1.0);
        EXPECT_EQ(coordinateOf(best.plane), 0.5);
        EXPECT_EQ(*best.splitData, 1001);
        EXPECT_FALSE(best.planarLeft);
    }
}

TEST(OptimalPlane, InfiniteCandidateKeepsTheResultInfinite) {
    SplitParam param;
    IndexOptimalPlane best(param, nullptr);
    best.updateIfBetter(inf, Plane{-1.0, Z}, std::make_unique<int>(1), true);
    EXPECT_EQ(best.cost, inf);
    EXPECT_EQ(coordinateOf(best.plane), -1.0);
    auto [plane, cost, subsets] = best.result();
    EXPECT_EQ(cost, inf);
    const auto& lists = std::get<PlaneSelectionAlgorithm::IndexListPair>(subsets);
    EXPECT_FALSE(lists[0]);
    EXPECT_FALSE(lists[1]);
}

TEST(PlaneSelectionAlgorithm, FactoryAndNoTree) {
    EXPECT_NE(dynamic_cast<NoTreePlane*>(PlaneSelectionAlgorithm::create(PlaneSelectionAlgorithm::NOTREE).get()), nullptr);
    EXPECT_NE(dynamic_cast<SquaredPlane*>(PlaneSelectionAlgorithm::create(PlaneSelectionAlgorithm::QUADRATIC).get()), nullptr);
    EXPECT_NE(dynamic_cast<LogNSquaredPlane*>(PlaneSelectionAlgorithm::create(PlaneSelectionAlgorithm::LOGSQUARED).get()), nullptr);
    EXPECT_NE(dynamic_cast<LogNPlane*>(PlaneSelectionAlgorithm::create(PlaneSelectionAlgorithm::LOG).get()), nullptr);
    try {
        PlaneSelectionAlgorithm::create(static_cast<PlaneSelectionAlgorithm::Algorithm>(4));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unknown algorithm");
    }
    auto [plane, cost, subsets] = NoTreePlane().findPlane(SplitParam{});
    EXPECT_EQ(cost, inf);
    const auto& lists = std::get<PlaneSelectionAlgorithm::IndexListPair>(subsets);
    EXPECT_TRUE(lists[0] && lists[0]->empty());
    EXPECT_TRUE(lists[1] && lists[1]->empty());
}

// A mesh with its root split parameters, for driving one strategy by hand.
struct Fixture {
    std::shared_ptr<VertexList> vertices = std::make_shared<VertexList>();
    std::vector<GeometryObject> geometry;

    void addTriangle(const Point& a, const Point& b, const Point& c) {
        const std::uint64_t first = vertices->size();
        for (const Point& p : {a, b, c}) vertices->emplace_back(p);
        geometry.emplace_back(geometry.size(), std::vector<std::uint64_t>{first, first + 1, first + 2}, vertices);
    }
    // An axis-aligned box's slab from x0 to x1 across the whole cell (two triangles).
    void addSlab(double x0, double x1, const Box& cell) {
        addTriangle({x0, cell.minPoint[Y], cell.minPoint[Z]}, {x1, cell.maxPoint[Y], cell.minPoint[Z]},
                    {x1, cell.maxPoint[Y], cell.maxPoint[Z]});
    }
    SplitParam param(const Box& cell, Direction direction, PlaneSelectionAlgorithm::Algorithm algorithm) const {
        GeometryIndexList all(geometry.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        return SplitParam{&geometry, all, cell, direction, PlaneSelectionAlgorithm::create(algorithm)};
    }
};

GeometryIndexList sorted(GeometryIndexList list) {
    std::sort(list.begin(), list.end());
    return list;
}

TEST(SquaredPlane, PicksTheSmallestCheapestCandidate) {
    const Box cell{{0, 0, 0}, {3, 1, 1}};
    Fixture mesh;
    mesh.addSlab(0, 1, cell);
    mesh.addSlab(0, 1, cell);
    mesh.addSlab(2, 3, cell);
    mesh.addSlab(2, 3, cell);
    const SplitParam param = mesh.param(cell, X, PlaneSelectionAlgorithm::QUADRATIC);
    auto [plane, cost, subsets] = param.algorithm->findPlane(param);
    EXPECT_EQ(plane, (Plane{1.0, X}));
    EXPECT_DOUBLE_EQ(cost, 23.0 / 7);
    auto& lists = std::get<PlaneSelectionAlgorithm::IndexListPair>(subsets);
    EXPECT_EQ(sorted(*lists[0]), (GeometryIndexList{0, 1}));
    EXPECT_EQ(sorted(*lists[1]), (GeometryIndexList{2, 3}));
}

TEST(SquaredPlane, ClassifiesClippedPartsAndRefusesEvents) {
    const Box cell{{0, 0, 0}, {3, 1, 1}};
    Fixture mesh;
    mesh.addTriangle({1.5, 0, 0}, {1.5, 1, 0}, {1.5, 0, 1});  // lies in x = 1.5
    mesh.addTriangle({0, 0, 0}, {3, 1, 0}, {0, 1, 1});         // spans x = 1.5
    mesh.addTriangle({-5, 0, 0}, {-4, 1, 0}, {-5, 1, 1});      // outside the cell
    SplitParam param = mesh.param(cell, X, PlaneSelectionAlgorithm::QUADRATIC);
    const auto lists = SquaredPlane::splitGeometryAtPlane(param, {1.5, X});
    EXPECT_EQ(*lists[0], (GeometryIndexList{1}));
    EXPECT_EQ(*lists[1], (GeometryIndexList{1}));
    EXPECT_EQ(*lists[2], (GeometryIndexList{0, 2}));
    param.geometrySubset = PlaneEventVector{};
    EXPECT_THROW(param.algorithm->findPlane(param), std::invalid_argument);
    try {
        SquaredPlane::splitGeometryAtPlane(param, {1.5, X});
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "SquaredPlane does not support PlaneEventLists in SplitParam argument");
    }
}

// Exposes the protected event generation.
struct EventGenerator : PlaneEventAlgorithm {
    using PlaneEventAlgorithm::generatePlaneEventsFromGeometry;
    PlaneResult findPlane(const SplitParam&) const override { return {}; }
};

std::vector<std::tuple<PlaneEventType, double, Direction>> keys(const PlaneEventVector& events) {
    std::vector<std::tuple<PlaneEventType, double, Direction>> result;
    for (const PlaneEvent& event : events) result.push_back({event.type, coordinateOf(event.plane), event.plane.orientation});
    return result;
}

TEST(PlaneEvents, GeneratedFromClippedObjectsAndSorted) {
    Fixture mesh;
    mesh.addTriangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    const std::vector<Direction> all{X, Y, Z};
    EXPECT_EQ(keys(EventGenerator::generatePlaneEventsFromGeometry(mesh.param(cube2, X, PlaneSelectionAlgorithm::LOG), all)),
              (std::vector<std::tuple<PlaneEventType, double, Direction>>{
                  {START, 0, X}, {START, 0, Y}, {PLANAR, 0, Z}, {END, 1, X}, {END, 1, Y}}));

    Fixture sticking;
    sticking.addTriangle({1, 1, 1}, {3, 1, 1}, {1, 1, 3});
    EXPECT_EQ(keys(EventGenerator::generatePlaneEventsFromGeometry(sticking.param(cube2, X, PlaneSelectionAlgorithm::LOG), {X})),
              (std::vector<std::tuple<PlaneEventType, double, Direction>>{{START, 1, X}, {END, 2, X}}));
}

TEST(SweepCounters, SharedOrPerAxisEntries) {
    try {
        SweepCounters(0, {});
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Dimension count must be greater than zero");
    }
    SweepCounters shared(1, {0, 5, 0});
    shared.addToLeft(X, 1, 1);
    EXPECT_EQ(shared.leftCount(Z), 2u);
    SweepCounters perAxis(3, {0, 5, 0});
    perAxis.subtractFromRight(Y, 2, 1);
    EXPECT_EQ(perAxis.rightCount(Y), 2u);
    EXPECT_EQ(perAxis.rightCount(X), 5u);
}

TEST(SweepEvents, PricesEveryDistinctPlane) {
    Fixture mesh;
    mesh.addSlab(0, 1, cube2);
    mesh.addSlab(1, 2, cube2);
    const SplitParam param = mesh.param(cube2, X, PlaneSelectionAlgorithm::LOGSQUARED);
    PlaneEventAlgorithm::EventOptimalPlane best(param, nullptr);
    std::shared_ptr<const PlaneEventVector> events = std::make_shared<PlaneEventVector>(PlaneEventVector{
        {START, {0, X}, 0}, {END, {1, X}, 0}, {START, {1, X}, 1}, {END, {2, X}, 1}});
    SweepCounters counters(1, {0, 2, 0});
    PlaneEventAlgorithm::sweepEvents(best, events, counters);
    EXPECT_EQ(best.plane, (Plane{1, X}));
    EXPECT_DOUBLE_EQ(best.cost, 7.0 / 3);
    EXPECT_TRUE(best.planarLeft);
    EXPECT_EQ(best.splitData, events);
}

TEST(LogNSquaredPlane, SweepsEachAxisAndSplitsByEvents) {
    Fixture mesh;
    mesh.addSlab(0, 1, cube2);
    mesh.addSlab(1, 2, cube2);
    const SplitParam param = mesh.param(cube2, X, PlaneSelectionAlgorithm::LOGSQUARED);
    auto [plane, cost, subsets] = param.algorithm->findPlane(param);
    EXPECT_EQ(plane, (Plane{1, X}));
    EXPECT_DOUBLE_EQ(cost, 7.0 / 3);
    auto& lists = std::get<PlaneSelectionAlgorithm::IndexListPair>(subsets);
    EXPECT_EQ(*lists[0], (GeometryIndexList{0}));
    EXPECT_EQ(*lists[1], (GeometryIndexList{1}));

    Fixture empty;
    const SplitParam none = empty.param(cube2, X, PlaneSelectionAlgorithm::LOGSQUARED);
    auto [nonePlane, noneCost, noneSubsets] = none.algorithm->findPlane(none);
    EXPECT_EQ(noneCost, inf);
    EXPECT_FALSE(std::get<PlaneSelectionAlgorithm::IndexListPair>(noneSubsets)[0]);
}

TEST(LogNPlane, ClassifiesAgainstTheWinningPlane) {
    const PlaneEventVector events{
        {START, {0.0, X}, 0}, {END, {1.0, X}, 0},    // ends at the plane: lesser
        {START, {1.0, X}, 1}, {END, {2.0, X}, 1},    // starts at the plane: greater
        {PLANAR, {1.0, X}, 2},                       // in the plane: planarLeft decides
        {END, {1.0, X}, 3}, {START, {1.0, X}, 3},    // flat at the plane: greater
        {START, {0.5, X}, 4}, {END, {1.5, X}, 4},    // straddles
        {START, {0.0, Y}, 5}, {END, {0.5, X}, 5},    // other axes are ignored
    };
    for (const bool planarLeft : {true, false}) {
        const auto sides = LogNPlane::classifyGeometry(events, {1.0, X}, planarLeft);
        EXPECT_EQ(sides.at(0), LogNPlane::LEFT_ONLY);
        EXPECT_EQ(sides.at(1), LogNPlane::RIGHT_ONLY);
        EXPECT_EQ(sides.at(2), planarLeft ? LogNPlane::LEFT_ONLY : LogNPlane::RIGHT_ONLY);
        EXPECT_EQ(sides.at(3), LogNPlane::RIGHT_ONLY);
        EXPECT_EQ(sides.at(4), LogNPlane::BOTH);
        EXPECT_EQ(sides.at(5), LogNPlane::LEFT_ONLY);
    }
}

TEST(LogNPlane, SplitKeepsOneSidedEventsAndClipsStraddlers) {
    Fixture mesh;
    mesh.addTriangle({0.1, 0.1, 0.1}, {0.5, 0.1, 0.1}, {0.1, 0.5, 0.5});  // below x = 1
    mesh.addTriangle({0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}, {0.5, 1.5, 0.5});  // flat in z = 0.5, spans x = 1
    mesh.addTriangle({1.0, 0.2, 0.2}, {1.8, 0.2, 0.2}, {1.0, 0.8, 0.8});  // starts at x = 1
    const SplitParam param = mesh.param(cube2, X, PlaneSelectionAlgorithm::LOG);
    const PlaneEventVector events = EventGenerator::generatePlaneEventsFromGeometry(param, {X, Y, Z});
    const auto [lesser, greater] = LogNPlane::splitPlaneEvents(param, events, {1.0, X}, true);
    EXPECT_TRUE(std::is_sorted(lesser->begin(), lesser->end()));
    EXPECT_TRUE(std::is_sorted(greater->begin(), greater->end()));
    // The split counted each side's objects: one of its own and the straddler.
    EXPECT_EQ(takeSplitObjectCounts(*lesser, *greater), (std::array<std::uint64_t, 2>{2, 2}));
    // Events equal in every key: the straddler's clipped START at x = 1 comes first.
    std::vector<std::uint32_t> startsAtPlane;
    for (const PlaneEvent& e : *greater)
        if (e.type == START && e.plane.orientation == X && e.plane.axisCoordinate == 1.0) startsAtPlane.push_back(e.geometryIndex);
    EXPECT_EQ(startsAtPlane, (std::vector<std::uint32_t>{1, 2}));
    PlaneEventVector ofObject0;
    std::copy_if(events.begin(), events.end(), std::back_inserter(ofObject0), [](auto& e) { return e.geometryIndex == 0; });
    PlaneEventVector lesserOfObject0;
    std::copy_if(lesser->begin(), lesser->end(), std::back_inserter(lesserOfObject0), [](auto& e) { return e.geometryIndex == 0; });
    EXPECT_EQ(keys(lesserOfObject0), keys(ofObject0));
    EXPECT_TRUE(std::none_of(greater->begin(), greater->end(), [](auto& e) { return e.geometryIndex == 0; }));
    // The straddler: six new events per side, never PLANAR, its x extent cut at the plane.
    PlaneEventVector lesserOfObject1, greaterOfObject1;
    std::copy_if(lesser->begin(), lesser->end(), std::back_inserter(lesserOfObject1), [](auto& e) { return e.geometryIndex == 1; });
    std::copy_if(greater->begin(), greater->end(), std::back_inserter(greaterOfObject1), [](auto& e) { return e.geometryIndex == 1; });
    ASSERT_EQ(lesserOfObject1.size(), 6u);
    ASSERT_EQ(greaterOfObject1.size(), 6u);
    for (const PlaneEvent& e : lesserOfObject1) {
        EXPECT_NE(e.type, PLANAR);
        if (e.plane.orientation == X) EXPECT_EQ(coordinateOf(e.plane), e.type == START ? 0.5 : 1.0);
        if (e.plane.orientation == Z) EXPECT_EQ(coordinateOf(e.plane), 0.5);
    }
    for (const PlaneEvent& e : greaterOfObject1)
        if (e.plane.orientation == X) EXPECT_EQ(coordinateOf(e.plane), e.type == START ? 1.0 : 1.5);
}

}  // namespace
}  // namespace kdtree

namespace kdtree {
namespace {

// Offers every plane of the list in event order, the way the search is defined.
std::tuple<double, Plane, bool> referenceSweep(const SplitParam& param, const PlaneEventVector& list, std::uint64_t objects) {
    double bestCost = inf;
    Plane bestPlane{0.0, param.direction};
    bool bestSide = false;
    std::array<std::uint64_t, 3> left{}, right{objects, objects, objects};
    for (std::size_t i = 0; i < list.size();) {
        const Plane plane = list[i].plane;
        std::array<std::uint64_t, 3> ofType{};
        while (i < list.size() && list[i].plane.orientation == plane.orientation &&
               list[i].plane.axisCoordinate == plane.axisCoordinate)
            ++ofType[list[i++].type];
        const auto a = static_cast<std::size_t>(plane.orientation);
        right[a] -= ofType[PLANAR] + ofType[END];
        const auto [cost, side] = PlaneSelectionAlgorithm::calculateCost(param.boundingBox, plane, left[a], right[a], ofType[PLANAR]);
        if (cost < bestCost || (cost == bestCost && plane.axisCoordinate <= bestPlane.axisCoordinate)) {
            bestCost = cost;
            bestPlane = plane;
            bestSide = side;
        }
        left[a] += ofType[PLANAR] + ofType[START];
    }
    return {bestCost, bestPlane, bestSide};
}

TEST(SweepEvents, LongListsSweptInChunksKeepTheSequentialWinner) {
    enum class Extra { None, Mirrored, FlatRun };
    for (const auto [seed, extra] : {std::pair{1u, Extra::None}, std::pair{2u, Extra::None},
                                     std::pair{3u, Extra::Mirrored}, std::pair{4u, Extra::FlatRun}}) {
        SCOPED_TRACE(seed);
        // Corners on a coarse grid make many planes of equal coordinate on several axes, runs of
        // one plane where the list is cut into chunks. A mesh mirrored across the middle of its
        // box prices mirrored planes alike: ties far apart in the list, where the smaller
        // coordinate must win. Triangles flat in x = 6 make one run of an eighth of the list, which
        // a chunk must not cut: its plane is priced with all of its events or not at all.
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> grid(0, 40);
        Fixture mesh;
        for (int i = 0; i < 20000; ++i) {
            const auto corner = [&] { return Point{grid(random) * 0.25, grid(random) * 0.25, grid(random) * 0.25}; };
            Point a = corner(), b = corner(), c = corner();
            if (extra == Extra::FlatRun) {
                // Small triangles all over the box make the flat ones' plane, near the middle, the cheapest.
                b = {a[X] + 0.25, a[Y], a[Z]};
                c = {a[X], a[Y] + 0.25, a[Z] + 0.25};
            }
            mesh.addTriangle(a, b, c);
            const auto mirror = [](Point p) {
                for (double& coordinate : p) coordinate = 10 - coordinate;
                return p;
            };
            if (extra == Extra::Mirrored) mesh.addTriangle(mirror(a), mirror(b), mirror(c));
            if (extra == Extra::FlatRun)
                for (const double shift : {0.0, 0.125})
                    mesh.addTriangle({6, a[Y] + shift, a[Z]}, {6, b[Y] + shift, b[Z]}, {6, c[Y], c[Z] + shift});
        }
        const SplitParam param = mesh.param(Box{{0, 0, 0}, {10, 10, 10}}, Y, PlaneSelectionAlgorithm::LOG);
        auto list = std::make_shared<const PlaneEventVector>(EventGenerator::generatePlaneEventsFromGeometry(param, {X, Y, Z}));
        ASSERT_GE(list->size(), 1u << 16);
        PlaneEventAlgorithm::EventOptimalPlane best(param, nullptr);
        SweepCounters counters(3, {0, objectCount(*list), 0});
        PlaneEventAlgorithm::sweepEvents(best, list, counters);
        const auto [cost, plane, side] = referenceSweep(param, *list, objectCount(*list));
        EXPECT_EQ(best.cost, cost);
        EXPECT_EQ(coordinateOf(best.plane), coordinateOf(plane));
        EXPECT_EQ(best.plane.orientation, plane.orientation);
        EXPECT_EQ(best.planarLeft, side);
    }
}

// Long lists are split on every core; the one-sided events must keep the list's order exactly
// and every object must land where the one-thread classification puts it, also in lists the tree
// never makes, where the order of an object's events decides its side.
TEST(LogNPlane, LongListsSplitOnEveryCoreAsClassified) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> grid(0, 40);
    Fixture mesh;
    for (int i = 0; i < 60000; ++i) {
        const auto corner = [&] { return Point{grid(random) * 0.25, grid(random) * 0.25, grid(random) * 0.25}; };
        Point a = corner(), b = corner(), c = corner();
        // Every tenth triangle lies flat across x, many of them in the split plane.
        if (i % 10 == 0) b[X] = c[X] = a[X];
        mesh.addTriangle(a, b, c);
    }
    const SplitParam param = mesh.param(Box{{0, 0, 0}, {10, 10, 10}}, X, PlaneSelectionAlgorithm::LOG);
    const PlaneEventVector generated = EventGenerator::generatePlaneEventsFromGeometry(param, {X, Y, Z});
    ASSERT_GE(generated.size(), 1u << 18);
    // Sets the x events of the objects `chosen` picks (a START and an END each, or a PLANAR made
    // into them).
    const auto placeX = [](PlaneEventVector& events, const std::function<bool(std::uint32_t)>& chosen, double start,
                           double end) {
        const std::size_t generatedCount = events.size();
        for (std::size_t i = 0; i < generatedCount; ++i) {
            PlaneEvent& e = events[i];
            if (e.plane.orientation != X || !chosen(e.geometryIndex)) continue;
            const bool planar = e.type == PLANAR;
            e.type = e.type == END ? END : START;
            e.plane.axisCoordinate = e.type == START ? start : end;
            if (planar) events.push_back({END, {end, X}, e.geometryIndex});
        }
    };
    const auto object = [](std::uint32_t index) { return [index](std::uint32_t other) { return other == index; }; };
    const struct {
        const char* what;
        std::function<void(PlaneEventVector&)> plant;
    } cases[] = {
        {"as generated", [](PlaneEventVector&) {}},
        // A clipped object flat in the plane: its END marks it lesser, then its START greater.
        {"START and END in the plane", [&](PlaneEventVector& e) { placeX(e, object(11), 5.0, 5.0); }},
        // Starts past its end, on the two sides of the plane: two events far apart set its side,
        // and the later one decides.
        {"START past END",
         [&](PlaneEventVector& e) {
             placeX(e, object(12), 9.0, 1.0);
             placeX(e, object(59998), 8.0, 2.0);
         }},
        // Ends in the plane (lesser), then starts past it (greater, later in the list).
        {"END in the plane, START past it", [&](PlaneEventVector& e) { placeX(e, object(13), 7.0, 5.0); }},
        // A fifth of the objects flat in the plane: a long run of events that each set a side twice.
        {"a crowded plane",
         [&](PlaneEventVector& e) { placeX(e, [](std::uint32_t index) { return index % 5 == 0; }, 5.0, 5.0); }},
    };
    // Events are copied, never recomputed: the same bits.
    for (const auto& [what, plant] : cases) {
        PlaneEventVector events = generated;
        plant(events);
        sortEvents(events);
        for (const bool planarLeft : {true, false}) {
            SCOPED_TRACE(std::string(what) + (planarLeft ? ", planar left" : ", planar right"));
            const Plane plane{5.0, X};
            const auto sides = LogNPlane::classifyGeometry(events, plane, planarLeft);
            const auto [lesser, greater] = LogNPlane::splitPlaneEvents(param, events, plane, planarLeft);
            std::array<PlaneEventVector, 2> expected, oneSided;
            std::array<std::set<std::uint32_t>, 2> objects;
            std::set<std::uint32_t> straddlers;
            for (const PlaneEvent& e : events) {
                const LogNPlane::GeometrySide side = sides.at(e.geometryIndex);
                if (side == LogNPlane::BOTH) straddlers.insert(e.geometryIndex);
                else expected[side].push_back(e), objects[side].insert(e.geometryIndex);
            }
            ASSERT_FALSE(straddlers.empty());
            for (std::size_t side = 0; side < 2; ++side) {
                const PlaneEventVector& got = side == 0 ? *lesser : *greater;
                EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
                std::size_t clipped = 0;
                for (const PlaneEvent& e : got) {
                    if (straddlers.count(e.geometryIndex)) ++clipped;
                    else oneSided[side].push_back(e);
                }
                EXPECT_EQ(clipped, 6 * straddlers.size());
                ASSERT_EQ(oneSided[side].size(), expected[side].size());
                EXPECT_TRUE(std::equal(oneSided[side].begin(), oneSided[side].end(), expected[side].begin(), identical));
            }
            EXPECT_EQ(takeSplitObjectCounts(*lesser, *greater),
                      (std::array<std::uint64_t, 2>{objects[0].size() + straddlers.size(),
                                                    objects[1].size() + straddlers.size()}));
            // A list that nothing needs afterwards is split alike, its storage becoming the lesser list.
            PlaneEventVector taken = events;
            const PlaneEvent* storage = taken.data();
            const auto [takenLesser, takenGreater] =
                LogNPlane::splitPlaneEvents(param, std::move(taken), plane, planarLeft);
            EXPECT_EQ(takenLesser->data(), storage);
            for (const auto& [got, want] : {std::pair{&*takenLesser, &*lesser}, std::pair{&*takenGreater, &*greater}})
                EXPECT_TRUE(std::equal(got->begin(), got->end(), want->begin(), want->end(), identical));
        }
    }
    // An event past the geometry list is reported as the one-thread walk reports it, whether its
    // object is classified (x, off the plane) or not (y).
    for (const Direction axis : {X, Y}) {
        PlaneEventVector events = generated;
        const auto bad = std::find_if(events.begin() + events.size() / 2, events.end(), [&](const PlaneEvent& e) {
            return e.plane.orientation == axis && e.plane.axisCoordinate > 6.0 && e.type == START;
        });
        ASSERT_NE(bad, events.end());
        bad->geometryIndex = static_cast<std::uint32_t>(mesh.geometry.size());
        EXPECT_THROW(LogNPlane::splitPlaneEvents(param, events, {5.0, X}, true), std::out_of_range);
    }
}

// The clipped events of a few straddlers are merged into long sides on every core: each side must
// be the forward merge of its clipped events into its kept ones, clipped first where equal in
// every key. Corners on a coarse grid make such ties everywhere, block and chunk boundaries
// included: the clipped events' y and z planes are nearly all the planes there are.
TEST(LogNPlane, LongListsMergeClippedEventsAsOneThreadWould) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> xGrid(0, 158), yzGrid(0, 38);
    constexpr double step = 1.0 / 16;
    constexpr double yzStep = 1.0 / 4;
    Fixture mesh;
    for (int i = 0; i < 120000; ++i) {
        const Point a{xGrid(random) * step, yzGrid(random) * yzStep, yzGrid(random) * yzStep};
        // One in eight spans two steps in x, so that a few straddle x = 5; the part of one below
        // x = 5 keeps its whole extent in y and z, on the grid.
        const double wide = i % 8 == 0 ? 2 * step : step;
        mesh.addTriangle(a, {a[X] + wide, a[Y], a[Z]}, {a[X], a[Y] + yzStep, a[Z] + yzStep});
    }
    const SplitParam param = mesh.param(Box{{0, 0, 0}, {10, 10, 10}}, X, PlaneSelectionAlgorithm::LOG);
    const PlaneEventVector events = EventGenerator::generatePlaneEventsFromGeometry(param, {X, Y, Z});
    const auto sides = LogNPlane::classifyGeometry(events, {5.0, X}, true);
    const auto [lesser, greater] = LogNPlane::splitPlaneEvents(param, events, {5.0, X}, true);
    // A list that nothing needs afterwards becomes the lesser side, merged in place.
    const auto [takenLesser, takenGreater] =
        LogNPlane::splitPlaneEvents(param, PlaneEventVector(events), {5.0, X}, true);
    for (std::size_t side = 0; side < 2; ++side) {
        SCOPED_TRACE(side);
        const PlaneEventVector& got = side == 0 ? *lesser : *greater;
        const PlaneEventVector& taken = side == 0 ? *takenLesser : *takenGreater;
        EXPECT_TRUE(std::equal(taken.begin(), taken.end(), got.begin(), got.end(), identical));
        PlaneEventVector kept, clipped;
        for (const PlaneEvent& e : events)
            if (sides.at(e.geometryIndex) == side) kept.push_back(e);
        for (const PlaneEvent& e : got)
            if (sides.at(e.geometryIndex) == LogNPlane::BOTH) clipped.push_back(e);
        ASSERT_GE(kept.size(), 300000u);
        ASSERT_GT(clipped.size(), 0u);
        ASSERT_LT(clipped.size(), kept.size() / 300);
        ASSERT_TRUE(std::is_sorted(clipped.begin(), clipped.end()));
        PlaneEventVector expected(kept.size() + clipped.size());
        std::merge(clipped.begin(), clipped.end(), kept.begin(), kept.end(), expected.begin());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end(), identical));
    }
}

}  // namespace
}  // namespace kdtree

namespace kdtree {
namespace {

TEST(SortEvents, EventOrderAndNaNSafe) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::size_t size : {std::size_t{50}, std::size_t{10000}}) {
        std::mt19937 random(static_cast<std::uint32_t>(size));
        std::uniform_int_distribution<int> pick(0, 9);
        PlaneEventVector events;
        for (std::size_t i = 0; i < size; ++i) {
            const int k = pick(random);
            const double coordinate = k == 0 ? nan : k == 1 ? -0.0 : k == 2 ? 0.0 : k == 3 ? -inf : k - 5.5;
            events.push_back({static_cast<PlaneEventType>(pick(random) % 3),
                              {coordinate, static_cast<Direction>(pick(random) % 3)}, static_cast<std::uint32_t>(i)});
        }
        sortEvents(events);
        PlaneEventVector finite;
        std::copy_if(events.begin(), events.end(), std::back_inserter(finite),
                     [](const PlaneEvent& e) { return !std::isnan(e.plane.axisCoordinate); });
        EXPECT_TRUE(std::is_sorted(finite.begin(), finite.end()));
        // NaN events gather at one end instead of breaking the sort; -0.0 keeps its sign.
        EXPECT_TRUE(std::isnan(events.back().plane.axisCoordinate));
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const PlaneEvent& e) {
            return e.plane.axisCoordinate == 0 && std::signbit(e.plane.axisCoordinate);
        }));
    }
}

TEST(SortEvents, SameListWhateverTheInputOrder) {
    // Every event has its own geometry index, so the event order plus the index orders
    // them totally, and there is exactly one right answer.
    const auto reference = [](PlaneEventVector events) {
        std::sort(events.begin(), events.end(), [](const PlaneEvent& a, const PlaneEvent& b) {
            return std::tuple(coordinateOf(a.plane), a.plane.orientation, a.type, a.geometryIndex) <
                   std::tuple(coordinateOf(b.plane), b.plane.orientation, b.type, b.geometryIndex);
        });
        return events;
    };
    struct Case {
        const char* name;
        std::size_t size;
        std::function<double(std::mt19937&)> coordinate;
        std::uint32_t firstIndex = 0;
        // Shuffled before the sort; otherwise in index order, as a root's events are generated.
        bool shuffled = true;
    };
    const auto spread = [](std::mt19937& r) { return std::uniform_real_distribution<double>(-1, 1)(r); };
    const auto grid = [](std::mt19937& r) { return std::uniform_int_distribution<int>(-25, 24)(r) / 25.0; };
    // The bucket sort packs an index into 27 bits beside the axis and type.
    constexpr std::uint32_t shortIndexLimit = 1u << 27;
    const std::vector<Case> cases{
        {"short list, spread", 300, [](std::mt19937& r) { return std::uniform_real_distribution<double>(-1, 1)(r); }},
        {"long list, spread", 50000, [](std::mt19937& r) { return std::uniform_real_distribution<double>(-1, 1)(r); }},
        {"long list, two clusters far apart, many repeats", 50000,
         [](std::mt19937& r) {
             const int k = std::uniform_int_distribution<int>(0, 99)(r);
             return k < 50 ? 1e-3 * (k % 7) : k < 60 ? -0.0 : 1e6 + k;
         }},
        {"long list, one coordinate", 20000, [](std::mt19937&) { return 2.5; }},
        {"long list, a far outlier crowds the rest together", 70000,
         [](std::mt19937& r) {
             return r() % 1000 == 0 ? 1e9 : std::uniform_real_distribution<double>(0, 1)(r);
         }},
        // Odd lengths and several chunks of the scattering take its edges.
        {"odd length, just past the cutoff", 4097,
         [](std::mt19937& r) { return std::uniform_real_distribution<double>(-1, 1)(r); }},
        {"odd length, several chunks", 200001,
         [](std::mt19937& r) { return std::uniform_real_distribution<double>(0, 1e3)(r); }},
        {"long list, extreme range", 20000,
         [](std::mt19937& r) { return std::uniform_int_distribution<int>(0, 1)(r) ? 1e308 : -1e308; }},
        {"long list, indices up to the largest a short key holds", 20000, spread, shortIndexLimit - 20000},
        {"long list, indices past what a short key holds", 20000, spread, shortIndexLimit - 10000},
        {"long list, the largest indices", 20000, spread, std::numeric_limits<std::uint32_t>::max() - 20000},
        // A grid's few coordinates, each a bucket of thousands of events, in index order or not;
        // and some of them sharing their buckets with other coordinates.
        {"long list, a grid's coordinates, in index order", 60000, grid, 0, false},
        {"long list, a grid's coordinates, shuffled", 60000, grid},
        {"long list, a grid's coordinates among others, in index order", 60000,
         [&](std::mt19937& r) { return r() % 10 == 0 ? spread(r) : grid(r); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        PlaneEventVector events;
        for (std::size_t i = 0; i < c.size; ++i)
            events.push_back({static_cast<PlaneEventType>(random() % 3),
                              {c.coordinate(random), static_cast<Direction>(random() % 3)},
                              c.firstIndex + static_cast<std::uint32_t>(i)});
        const PlaneEventVector expected = reference(events);
        if (c.shuffled) std::shuffle(events.begin(), events.end(), random);
        sortEvents(events);
        ASSERT_EQ(events.size(), expected.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            ASSERT_EQ(events[i].geometryIndex, expected[i].geometryIndex) << "at " << i;
            ASSERT_EQ(std::signbit(events[i].plane.axisCoordinate), std::signbit(expected[i].plane.axisCoordinate));
            ASSERT_EQ(coordinateOf(events[i].plane), coordinateOf(expected[i].plane));
            ASSERT_EQ(events[i].plane.orientation, expected[i].plane.orientation);
            ASSERT_EQ(events[i].type, expected[i].type);
        }
    }
}

}  // namespace
}  // namespace kdtree
