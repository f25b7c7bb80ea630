#include "TestMeshes.h"
// The wide walk's inline helpers pass eight-lane values, which GCC warns of again where they are
// instantiated here (WideWalk.h): every such call is inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <kdtree/GeometryObject.h>
#include <kdtree/KDTree.h>
#include <kdtree/WideKernels.h>
#include <kdtree/WideWalk.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kdtree {
namespace {

// Runs `body` once with each instruction set this build compiled and this processor runs forced,
// then returns to the processor's best.
template <typename Body>
void forEachTarget(const Body& body) {
    const std::vector<std::int64_t> targets = wideKernelTargets();
    ASSERT_FALSE(targets.empty());
    for (const std::int64_t target : targets) {
        forceWideKernelTarget(target);
        SCOPED_TRACE(wideKernelTargetName(target));
        ASSERT_STREQ(wideKernelTarget(), wideKernelTargetName(target));
        body();
    }
    forceWideKernelTarget(0);
}

// The direction as Ray prepares it: scaled by a power of two to a largest component in [1, 2).
Point preparedDirection(const Point& direction) {
    const double largest = std::max({std::abs(direction[0]), std::abs(direction[1]), std::abs(direction[2])});
    int exponent = 0;
    std::frexp(largest, &exponent);
    return {std::ldexp(direction[0], 1 - exponent), std::ldexp(direction[1], 1 - exponent),
            std::ldexp(direction[2], 1 - exponent)};
}

struct Case {
    Point origin;
    Point direction;
    std::array<Point, 3> triangle;
};

// Rays aimed where the exact test is closest to its decisions: at corners, at points of edges,
// just inside and outside of them by a few units in the last place, nearly along the plane, and
// from origins nearly in it; triangles from wide to needle-thin, near the origin and far from it.
std::vector<Case> adversarialCases(double scale, double shift, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 5);
    const auto point = [&] { return Point{unit(random), unit(random), unit(random)}; };
    std::vector<Case> cases;
    for (int i = 0; i < 4000; ++i) {
        std::array<Point, 3> t{point(), point(), point()};
        if (i % 7 == 0)  // a needle: the third corner on the line of the other two, nearly
            for (std::size_t a = 0; a < 3; ++a) t[2][a] = t[0][a] + 2.0 * (t[1][a] - t[0][a]) + 1e-9 * unit(random);
        Point target{};
        const double l = fraction(random);
        switch (kind(random)) {
            case 0: target = t[random() % 3]; break;
            case 1:
                for (std::size_t a = 0; a < 3; ++a) target[a] = t[0][a] + l * (t[1][a] - t[0][a]);
                break;
            case 2:
                for (std::size_t a = 0; a < 3; ++a) target[a] = t[1][a] + l * (t[2][a] - t[1][a]);
                break;
            default: {
                const double m = fraction(random) * (1 - l);
                for (std::size_t a = 0; a < 3; ++a)
                    target[a] = t[0][a] + l * (t[1][a] - t[0][a]) + m * (t[2][a] - t[0][a]);
            }
        }
        for (double& c : target)  // a few ulps off, either way
            for (int step = static_cast<int>(random() % 7) - 3; step != 0; step += step > 0 ? -1 : 1)
                c = std::nextafter(c, step > 0 ? 1e300 : -1e300);
        Point origin = point();
        Point direction{};
        for (std::size_t a = 0; a < 3; ++a) direction[a] = target[a] - origin[a];
        if (i % 11 == 0) {  // nearly along the plane: from a point of the plane, the normal barely in
            const Point e1{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
            const Point e2{t[2][0] - t[0][0], t[2][1] - t[0][1], t[2][2] - t[0][2]};
            const Point n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            for (std::size_t a = 0; a < 3; ++a) {
                origin[a] = target[a] - 3 * e1[a] + 1e-13 * n[a];
                direction[a] = 3 * e1[a] - 1e-13 * n[a] * (i % 2 == 0 ? 1 : -1);
            }
        }
        const auto place = [&](Point p) {
            for (double& c : p) c = c * scale + shift;
            return p;
        };
        cases.push_back({place(origin), preparedDirection(direction), {place(t[0]), place(t[1]), place(t[2])}});
    }
    return cases;
}

// The pre-test must keep every triangle the exact test hits, on every target with the same bits,
// for meshes of any magnitude (past single precision's range too, where it must keep all) and
// far from the origin, and where products straddle single's smallest normal numbers (2^-41 to
// 2^-45: products of three near 2^-126); where single precision holds the values, it must still
// throw out most misses.
TEST(PreTestTriangles, NeverRejectsAHitOfTheExactTestOnAnyTarget) {
    struct Scale {
        double scale;
        double shift;
        bool prunes;
    };
    const std::vector<Scale> scales{{1, 0, true},          {0x1p-20, 0, true},     {0x1p20, 0, true},
                                    {1, 1e6, true},        {0x1p-60, 0, false},    {0x1p60, 0, false},
                                    {0x1p-41, 0, false},    {0x1p-43, 0, false},    {0x1p-45, 0, false},
                                    {0x1p-140, 0, false},  {0x1p140, 0, false},    {0x1p-600, 0, false},
                                    {0x1p600, 0, false},   {0x1p-1040, 0, false},  {1e-3, 1e12, false}};
    for (const Scale& s : scales) {
        SCOPED_TRACE(::testing::Message() << "scale " << s.scale << " shift " << s.shift);
        const std::vector<Case> cases = adversarialCases(s.scale, s.shift, 7);
        std::vector<bool> hits;
        for (const Case& c : cases)
            hits.push_back(rayHitsTriangle(c.origin, c.direction, c.triangle[0], c.triangle[1], c.triangle[2]).has_value());
        std::vector<std::uint64_t> firstBits;
        bool first = true;
        forEachTarget([&] {
            std::size_t misses = 0, rejected = 0, hitCount = 0;
            std::vector<std::uint64_t> bits;
            // A batch a ray, of up to 64 of the cases' triangles (the ray of the first).
            for (std::size_t start = 0; start < cases.size(); start += 61) {
                const Case& ray = cases[start];
                PreTestTriangles batch;
                std::vector<bool> exact;
                for (std::size_t i = start; i < std::min(cases.size(), start + 61); ++i) {
                    const auto& t = i == start ? ray.triangle : cases[i].triangle;
                    batch.add(ray.origin, t[0], t[1], t[2]);
                    exact.push_back(rayHitsTriangle(ray.origin, ray.direction, t[0], t[1], t[2]).has_value());
                }
                bits.push_back(preTestTriangles(ray.direction, batch));
                for (std::size_t i = 0; i < exact.size(); ++i) {
                    const bool kept = (bits.back() >> i & 1) != 0;
                    ASSERT_TRUE(kept || !exact[i]) << "case " << start + i;
                    hitCount += exact[i];
                    misses += !exact[i];
                    rejected += !kept;
                }
            }
            // Each case with its own ray, the aimed one.
            for (std::size_t i = 0; i < cases.size(); ++i) {
                PreTestTriangles single;
                single.add(cases[i].origin, cases[i].triangle[0], cases[i].triangle[1], cases[i].triangle[2]);
                const std::uint64_t kept = preTestTriangles(cases[i].direction, single);
                bits.push_back(kept);
                ASSERT_TRUE(kept == 1 || !hits[i]) << "aimed case " << i;
            }
            if (s.prunes) {
                EXPECT_GT(hitCount, 0u);
                EXPECT_GT(rejected, misses / 2);
            } else if (s.scale > 0x1p100 || s.scale < 0x1p-100) {
                EXPECT_EQ(rejected, 0u);  // single precision cannot hold these: all pass
            }
            if (first) firstBits = bits;
            EXPECT_EQ(bits, firstBits);
            first = false;
        });
    }
}

// The wide hierarchy's pre-test, of triangles stored in single precision in a frame fitted to the
// mesh, must keep every triangle the exact test hits, for meshes of any magnitude and far from the
// origin, and where the triangles are small in the frame (a mesh that spreads far beyond them,
// rays from near them: the frame's single precision is then coarse against their size); where
// single precision holds the values, it must still throw out most misses.
TEST(WidePreTest, NeverRejectsAHitOfTheExactTest) {
    struct Scale {
        double scale;
        double shift;
        double spread;  // the mesh's extent beyond the triangles', in their scale
        bool prunes;
    };
    const std::vector<Scale> scales{
        {1, 0, 0, true},         {0x1p-20, 0, 0, true},  {0x1p20, 0, 0, true},   {1, 1e6, 0, true},
        {0x1p-60, 0, 0, true},   {0x1p60, 0, 0, true},   {0x1p-130, 0, 0, true}, {0x1p-140, 0, 0, false},
        {0x1p140, 0, 0, true},   {0x1p-600, 0, 0, true}, {0x1p600, 0, 0, true},  {0x1p-1040, 0, 0, false},
        {1e-3, 1e12, 0, false},  {1, 0, 1e3, true},      {1, 0, 1e5, false},     {0x1p-20, 1e3, 3e4, true}};
    for (const Scale& s : scales) {
        SCOPED_TRACE(::testing::Message() << "scale " << s.scale << " shift " << s.shift << " spread " << s.spread);
        const std::vector<Case> cases = adversarialCases(s.scale, s.shift, 11);
        Box bounds = emptyBox;
        for (const Case& c : cases)
            for (const Point& corner : c.triangle) grow(bounds, Box{corner, corner});
        const Point far{s.shift + s.spread * s.scale, s.shift - s.spread * s.scale, s.shift + s.spread * s.scale};
        grow(bounds, Box{far, far});
        const BoxFrame frame(bounds);
        std::size_t misses = 0, rejected = 0, hitCount = 0;
        // A block of four a ray: the aimed triangle and the next three cases' (mostly misses).
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Ray ray(cases[i].origin, cases[i].direction, magnitude(bounds));
            WideHierarchy::Block block{};
            std::array<bool, 4> exact{};
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const auto& t = cases[(i + lane) % cases.size()].triangle;
                block.place(lane, frame, t[0], t[1], t[2]);
                exact[lane] = rayHitsTriangle(ray.origin, ray.direction, t[0], t[1], t[2]).has_value();
            }
            const wide::PreTestRay preTest(ray, frame);
            const unsigned kept = wide::blockSurvivors<wide::Lanes4>(preTest, block);
            // Two blocks side by side in eight lanes: each lane as alone.
            WideHierarchy::Block other{};
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const auto& t = cases[(i + 4 + lane) % cases.size()].triangle;
                other.place(lane, frame, t[0], t[1], t[2]);
            }
            ASSERT_EQ(wide::blockPairSurvivors(preTest, block, other),
                      kept | wide::blockSurvivors<wide::Lanes4>(preTest, other) << 4);
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const bool survives = (kept >> lane & 1) != 0;
                ASSERT_TRUE(survives || !exact[lane]) << "case " << i << " lane " << lane;
                hitCount += exact[lane];
                misses += !exact[lane];
                rejected += !survives;
            }
        }
        if (s.prunes) {
            EXPECT_GT(hitCount, 0u);
            EXPECT_GT(rejected, misses / 2);
        }
    }
}

// Batches answered with each instruction set forced, by lazy and prebuilt trees: counts, hit
// points and first hits the same, bit for bit, on a soup, a closed noisy sphere and a terrain.
TEST(WideKernels, EveryTargetGivesTheSameAnswers) {
    struct Answers {
        KDTree::Counts counts;
        KDTree::HitLists lists;
        KDTree::FirstHits first;
    };
    std::vector<testing::Mesh> meshes{testing::randomSoup(3000, 20, 5), testing::noisySphere(60, 3),
                                      testing::terrain(50, 4)};
    const auto rays = testing::randomRays(4000, 9);
    auto [origins, directions] = testing::rayRows(rays);
    // Rays through the sphere's and terrain's vertices, which sit on edges and corners.
    for (const testing::Mesh& mesh : meshes)
        for (std::size_t v = 0; v < mesh.vertices.size(); v += 17) {
            origins.push_back({-20, 0.5, 0.25});
            directions.push_back({mesh.vertices[v][0] + 20, mesh.vertices[v][1] - 0.5, mesh.vertices[v][2] - 0.25});
        }
    const std::vector<double> tMax{std::numeric_limits<double>::infinity()};
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        SCOPED_TRACE(::testing::Message() << "mesh " << m);
        std::optional<Answers> baseline;
        // Lazy trees search their leaves' indices; prebuilt ones walk their wide hierarchy.
        forEachTarget([&] {
            for (const bool prebuilt : {false, true}) {
                SCOPED_TRACE(prebuilt ? "prebuilt" : "lazy");
                KDTree tree(meshes[m].vertices, meshes[m].faces, PlaneSelectionAlgorithm::Algorithm::LOG);
                if (prebuilt) tree.prebuildTree();
                Answers answers{tree.countIntersectionsBatch(origins, directions),
                                tree.getIntersectionsBatch(origins, directions),
                                tree.firstHits(origins, directions, tMax)};
                if (!baseline) {
                    baseline = std::move(answers);
                    continue;
                }
                EXPECT_EQ(answers.counts, baseline->counts);
                EXPECT_EQ(answers.lists.offsets, baseline->lists.offsets);
                ASSERT_EQ(answers.lists.points.size(), baseline->lists.points.size());
                for (std::size_t i = 0; i < answers.lists.points.size(); ++i)
                    for (std::size_t a = 0; a < 3; ++a)
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(answers.lists.points[i][a]),
                                  std::bit_cast<std::uint64_t>(baseline->lists.points[i][a]));
                EXPECT_EQ(answers.first.objectIds, baseline->first.objectIds);
                for (std::size_t i = 0; i < answers.first.t.size(); ++i)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(answers.first.t[i]),
                              std::bit_cast<std::uint64_t>(baseline->first.t[i]));
            }
        });
    }
}

}  // namespace
}  // namespace kdtree
