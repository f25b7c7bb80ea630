// Stress: a million queries from two threads on one lazily built tree of 100 thousand
// triangles, each answer checked against a single-threaded pass over the same rays on a
// second tree; reports the peak memory of the process.
#include <kdtree/KDTree.h>
#include <kdtree/Log.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

using namespace kdtree;

// Takes the triangle count and then the query count as optional arguments. The exit status is 0
// only when no answer differed.
int main(int argc, char** argv) {
    const std::size_t triangles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const std::size_t queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
    getLogger()->set_level(spdlog::level::warn);  // one info line per query otherwise

    // The fixed seed gives repeated runs of one build the same mesh and rays.
    std::mt19937 random(7);
    // The side grows with the cube root of the count, so density stays constant: 800000 triangles
    // get a side of 200, eight times the volume.
    const double extent = 100.0 * std::cbrt(static_cast<double>(triangles) / 100000.0);
    std::uniform_real_distribution<double> position(0, extent), offset(-1, 1);
    std::vector<Point> vertices;
    KDTree::Faces faces;
    for (std::size_t i = 0; i < triangles; ++i) {
        const Point centre{position(random), position(random), position(random)};
        for (int k = 0; k < 3; ++k)
            vertices.push_back({centre[0] + offset(random), centre[1] + offset(random), centre[2] + offset(random)});
        faces.push_back({3 * i, 3 * i + 1, 3 * i + 2});
    }
    // A few thousand distinct rays, asked over and over: later queries reuse built nodes.
    std::vector<std::pair<Point, Point>> rays;
    for (int i = 0; i < 4096; ++i) {
        // Vertices have x of at least -1, so an origin at x = -10 lies outside the mesh.
        const Point origin{-10.0, position(random), position(random)};
        const Point target{position(random), position(random), position(random)};
        rays.push_back({origin, {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]}});
    }

    // Taken before the constructor, so the single-threaded time includes setting up the tree.
    const auto started = std::chrono::steady_clock::now();
    KDTree reference(vertices, faces, PlaneSelectionAlgorithm::LOG);
    std::vector<std::size_t> expected;
    for (const auto& [origin, ray] : rays) expected.push_back(reference.countIntersections(origin, ray));
    const double single = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Constructed before the parallel clock starts and not yet queried, so both threads begin on a
    // fresh tree.
    KDTree tree(vertices, faces, PlaneSelectionAlgorithm::LOG);
    std::atomic<std::size_t> mismatches{0};
    const auto run = [&](std::size_t first) {
        for (std::size_t q = first; q < queries; q += 2) {
            // The odd multiplier scatters neighbouring queries (1 gives ray 2481, 2 gives 866) yet
            // visits all 4096 rays once per 4096 queries. It also keeps parity, so the two threads
            // ask different rays.
            const std::size_t r = (q * 2654435761u) % rays.size();
            if (tree.countIntersections(rays[r].first, rays[r].second) != expected[r]) ++mismatches;
        }
    };
    const auto parallelStart = std::chrono::steady_clock::now();
    std::thread other(run, 1);
    run(0);
    // The join must precede reading the clock and the mismatches.
    other.join();
    const double parallel = std::chrono::duration<double>(std::chrono::steady_clock::now() - parallelStart).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The time per query is wall time over both threads' queries: 10 s for a million prints 10.0
    // us.
    std::printf("%zu triangles, %zu queries from 2 threads in %.2f s (%.1f us each), single-threaded pass of %zu rays "
                "in %.2f s, %zu mismatches, peak memory %.0f MB\n",
                triangles, queries, parallel, parallel * 1e6 / static_cast<double>(queries), rays.size(), single,
                mismatches.load(), usage.ru_maxrss / 1024.0);
    return mismatches.load() == 0 ? 0 : 1;
}
