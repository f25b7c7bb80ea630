#pragma once

#include <kdtree/FlatTree.h>
#include <kdtree/LeafIndex.h>
#include <kdtree/Log.h>
#include <kdtree/Parallel.h>
#include <kdtree/Prefetch.h>
#include <kdtree/Ray.h>
#include <kdtree/RayOrder.h>
#include <kdtree/RayWalk.h>
#include <kdtree/WideLayout.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kdtree {

// Checks of what callers pass: coordinates, and their text in error messages.
bool isFinite(const Point& point);
std::string pointText(const Point& point);

// Refuses a ray no query can answer: a non-finite origin or direction, or a zero direction.
void validateRay(const Point& origin, const Point& ray);
// Checks every row of a batch before any is answered, naming the first bad one: one origin for
// every ray or one per ray, and rays as validateRay takes them.
void checkBatch(std::span<const Point> origins, std::span<const Point> rays);
// The same for a batch's farthest ray parameters: one for every ray or one per ray, each a number
// from 0 to infinity.
void checkRayLimits(std::span<const double> limits, std::size_t rayCount);

// Checks the points of a point query, naming the first with a non-finite coordinate.
void checkPoints(std::span<const Point> points);
// Checks a distance or tolerance a query takes: a number from 0 to infinity.
void checkNonNegative(double value, const char* name);

// What the walks of a tree need of it; the root and point index must exist.
struct WalkContext {
    const ObjectIndex* points;
    TreeNode* root;
    const FlatTree* flat;
    // A prebuilt tree's triangles laid out for rays (WideLayout.h); null until then.
    const WideHierarchy* wide;
    Box rootCell;
    const std::vector<GeometryObject>* geometry;
    double meshMagnitude;
};

// Whether a walk takes the wide hierarchy: there is one, and no debug lines are wanted (they
// follow the tree's own nodes).
inline bool walksWide(const WalkContext& context) {
    return context.wide != nullptr && !getLogger()->should_log(spdlog::level::debug);
}

// One ray's walk of a prebuilt tree with `keeper` (started): its point objects from the point
// index, then its triangles through the wide hierarchy.
template <typename Keeper>
void walkWide(const WalkContext& context, WideWalk<Keeper> walk, const Ray& ray, Keeper& keeper) {
    if (!context.points->empty()) {
        // Point objects are hit on the whole line: where only hits ahead count, from the origin on.
        ObjectIndex::Walk points(*context.points, ray, Keeper::behindOrigin ? wholeLine : RayRange{0.0, keeper.reach()});
        std::vector<ObjectHit> hits;
        while (points.step(ray, hits)) {
        }
        for (const ObjectHit& hit : hits) keeper.keep(hit);
        if (keeper.done()) return;
    }
    walk(*context.wide, ray, keeper);
}

// Rays answered by one task of a batch: enough work to hide the scheduling, few enough to balance.
inline constexpr std::size_t batchBlock = 64;
// Rays a task walks side by side.
inline constexpr std::size_t batchLanes = 8;
// Rays ordered and answered together: a long batch goes in chunks of these, so that what it
// keeps per ray besides its answers (the order, the answers by slot) stays a few tens of megabytes.
inline constexpr std::size_t batchChunk = std::size_t{1} << 22;

// Calls work(first, count) for each chunk of a batch of `size` rays: rays [first, first + count).
template <typename Work>
void forEachChunk(std::size_t size, const Work& work) {
    for (std::size_t first = 0; first < size; first += batchChunk) work(first, std::min(batchChunk, size - first));
}

// A chunk's part of per-ray values given once for every ray or once per ray (origins, limits), or
// not at all (no limits).
template <typename Value>
std::span<const Value> chunkOf(std::span<const Value> values, std::size_t first, std::size_t count) {
    return values.size() <= 1 ? values : values.subspan(first, count);
}

// bySlot[slot] belongs to ray order[slot]: writes it to byRay[order[slot]]. Answers are kept by
// slot while rays are answered, where a thread writes them one after another, not all over.
template <typename Value>
void placeInRayOrder(const MappedList<Value>& bySlot, const RayOrder& order, Value* byRay) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bySlot.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t slot = range.begin(); slot != range.end(); ++slot)
                              byRay[order[slot]] = bySlot[slot];
                      });
}

// Calls take(ray, slot) for every ray, where slot is the ray's in `order`, in parallel, a thread's
// rays one after another, having called askFor(slot) a few rays ahead (to ask for its lines): for
// what rays keep by slot that is too large to scatter as placeInRayOrder does (a first hit's 80
// bytes in five arrays, a ray's hit records). Each ray finds its slot (the order turned around,
// four bytes a ray) and takes its own from there, so that what it writes goes where it goes in
// turn, not all over.
template <typename Take, typename AskFor>
void forEachRayOfSlot(const RayOrder& order, const Take& take, const AskFor& askFor) {
    static_assert(batchChunk <= std::size_t{1} << 32, "a chunk's slots fit in four bytes");
    MappedList<std::uint32_t> slotOf(order.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, order.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t slot = range.begin(); slot != range.end(); ++slot)
                              slotOf[order[slot]] = static_cast<std::uint32_t>(slot);
                      });
    constexpr std::size_t ahead = 16;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, order.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t ray = range.begin(); ray != range.end(); ++ray) {
                              if (ray + ahead < range.end()) askFor(slotOf[ray + ahead]);
                              take(ray, slotOf[ray]);
                          }
                      });
}

// Unit-free and far from any axis, plane or diagonal a model is likely to be built along: the
// direction points are ordered along (answerEachPoint), and the first ray of contains.
inline constexpr Point offAxisDirection{0.5773502691896258, 0.5791034103826457, -0.5755842339413441};

// Calls answer(i) for every point i of a checked batch, in parallel, a task a block of batchBlock
// points: a cancelled batch starts no further block, and throws Cancelled. Points go in the order
// of where they lie in `box` (coherentOrder, as rays of one direction from them), so that the
// points a thread answers one after another find the cells, leaves and vertices the previous
// ones loaded still in the caches.
template <typename Answer>
void answerEachPoint(std::span<const Point> points, const Box& box, const Answer& answer) {
    const MappedList<Point> along(points.size(), offAxisDirection);
    const RayOrder order = coherentOrder(points, along, box);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, points.size(), batchBlock),
        [&](const tbb::blocked_range<std::size_t>& range) {
            if (tbb::is_current_task_group_canceling()) return;
            for (std::size_t slot = range.begin(); slot != range.end(); ++slot) answer(order[slot]);
        },
        tbb::simple_partitioner());
    throwIfCancelled();
}

// Random rays find a small mesh's wide hierarchy in the caches whatever their order, and ordering
// them by path then costs more than the cache hits it brings (two cores, a million random rays on
// noisy spheres: 6 % faster unordered at 20k triangles and 1.6 MB, 5 % at 80k and 6.4 MB, but 25 %
// slower at 330k and 25 MB). Past this size a batch orders its rays.
inline constexpr std::size_t cachedHierarchyBytes = std::size_t{8} << 20;

// Rays that come coherent already (a camera's, row by row) keep their order, unless a line across
// the hierarchy meets this many of its nodes on average (WideHierarchy::nodesMet): the rows of a
// long walk's image then no longer share the caches, and the sort's order, which takes the image
// in patches, pays for itself. Two cores, the camera's 1M rays, sorted against as they came: the soup
// (78 nodes a line) 4-6 % faster, the crumpled sphere (122) 3-4 %, but the 1 % sphere (24) up to 4 %
// slower and the terrain (10) 8 %.
inline constexpr double longWalkNodes = 50.0;

// The order a batch walks its rays in: by their paths (coherentOrder), or by the columns of the
// box they pass through where they go along one direction (columnOrder: contains' rays from
// points all over the box, an orthographic camera's; their path keys, sixteen cells a side,
// grouped them far less); but as they come for a prebuilt tree whose wide hierarchy fits the caches.
inline RayOrder batchOrder(const WalkContext& context, std::span<const Point> origins, std::span<const Point> rays) {
    const auto sorted = [&](bool keepCoherent) {
        return alongOneDirection(rays) ? columnOrder(origins, rays, context.rootCell, keepCoherent)
                                       : coherentOrder(origins, rays, context.rootCell, keepCoherent);
    };
    if (!walksWide(context)) return sorted(true);
    if (context.wide->memoryBytes() <= cachedHierarchyBytes) return inputOrder(rayCount(origins, rays));
    return sorted(context.wide->nodesMet() < longWalkNodes);
}

// Walks every ray of a checked batch (origins and directions each one for every ray or one per
// ray: rowFor), in parallel, in `order` (batchOrder's), each with a Keeper started with its ray
// and limit (limits: one for every ray, or one per ray; none means no limit), and calls
// answer(slot, ray, keeper) once the keeper is finished, for the ray = order[slot]: rays of
// similar paths take nearby slots, and a task answers batchBlock slots in a row. Ray i's keeper
// is the one a walk of that ray alone would fill, whatever the order.
template <typename Keeper, typename Answer>
void walkInOrder(const WalkContext& context, const RayOrder& order, std::span<const Point> origins,
                 std::span<const Point> rays, std::span<const double> limits, const Answer& answer) {
    const std::size_t count = order.size();
    if (count == 0) return;
    const std::size_t blocks = (count + batchBlock - 1) / batchBlock;
    const auto limitOf = [&](std::size_t ray) { return limits.empty() ? noLimit : rowFor(limits, ray); };
    if (walksWide(context)) {
        const WideWalk<Keeper> walk = wideWalkInUse<Keeper>();
        tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
            Keeper keeper;
            const std::size_t end = std::min(count, (block + 1) * batchBlock);
            // Rays in path order lie all over the caller's arrays: the block asks for its first
            // rays' rows now, and with each ray for a later one's. Written out: the same asks
            // through a helper (a lambda, or an inline function) ran the terrain's rays 20 % slower.
            for (std::size_t slot = block * batchBlock; slot < std::min(end, block * batchBlock + batchLanes); ++slot) {
                if (rays.size() > 1) prefetchLines(&rays[order[slot]], sizeof(Point));
                if (origins.size() > 1) prefetchLines(&origins[order[slot]], sizeof(Point));
            }
            for (std::size_t slot = block * batchBlock; slot < end; ++slot) {
                if (const std::size_t ahead = slot + batchLanes; ahead < end) {
                    if (rays.size() > 1) prefetchLines(&rays[order[ahead]], sizeof(Point));
                    if (origins.size() > 1) prefetchLines(&origins[order[ahead]], sizeof(Point));
                }
                const std::size_t index = order[slot];
                const Ray ray(rowFor(origins, index), rowFor(rays, index), context.meshMagnitude);
                keeper.start(ray, limitOf(index));
                walkWide(context, walk, ray, keeper);
                keeper.finish();
                answer(slot, index, keeper);
            }
        });
        throwIfCancelled();
        return;
    }
    // The tree's own walk hands its keepers hits alone.
    if constexpr (ExaminesEveryTest<Keeper>) throw std::logic_error("KDTree: a keeper of every test walks wide hierarchies only");
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        // A few rays walk side by side, a step each in turn: while one waits for memory, the
        // others' steps run. Each ray's hits and answer are its own, whatever the interleaving.
        struct Lane {
            std::optional<RayWalk<Keeper>> walk;  // made for the lane's first ray, restarted for the others
            Keeper keeper;
            Ray ray;
            bool busy = false;
            std::size_t slot = 0;
        };
        std::array<Lane, batchLanes> lanes;
        std::size_t next = block * batchBlock;
        const std::size_t end = std::min(count, next + batchBlock);
        const auto start = [&](Lane& lane) {
            lane.busy = next != end;
            if (!lane.busy) return;
            lane.slot = next++;
            // Rays in path order lie all over the caller's arrays: ask for a later lane's row now.
            if (const std::size_t ahead = next + batchLanes; ahead < end) {
                if (rays.size() > 1) prefetchLines(&rays[order[ahead]], sizeof(Point));
                if (origins.size() > 1) prefetchLines(&origins[order[ahead]], sizeof(Point));
            }
            const std::size_t ray = order[lane.slot];
            lane.ray = Ray(rowFor(origins, ray), rowFor(rays, ray), context.meshMagnitude);
            lane.keeper.start(lane.ray, limitOf(ray));
            if (lane.walk)
                lane.walk->restart(lane.ray, lane.keeper);
            else
                lane.walk.emplace(lane.ray, lane.keeper, *context.points, context.root, context.flat, context.rootCell,
                                  *context.geometry, true);
        };
        for (Lane& lane : lanes) start(lane);
        for (std::size_t running = lanes.size(); running > 0;) {
            running = 0;
            for (Lane& lane : lanes) {
                if (!lane.busy) continue;
                ++running;
                if (lane.walk->step(lane.keeper) == RayWalk<Keeper>::Status::Running) continue;
                lane.keeper.finish();
                answer(lane.slot, order[lane.slot], lane.keeper);
                start(lane);
            }
        }
    });
    // A cancelled loop stops early without an error; what it left is not an answer.
    throwIfCancelled();
}

// walkInOrder in batchOrder's order, which it returns: rays taken in the order of their paths, so
// that a block's rays, and the blocks a thread takes in turn, meet mostly the same nodes and
// leaves, still in the caches.
template <typename Keeper, typename Answer>
RayOrder walkBatch(const WalkContext& context, std::span<const Point> origins, std::span<const Point> rays,
                   std::span<const double> limits, const Answer& answer) {
    if (rayCount(origins, rays) == 0) return {};
    RayOrder order = batchOrder(context, origins, rays);
    walkInOrder<Keeper>(context, order, origins, rays, limits, answer);
    return order;
}

// Walks a batch with Keeper and lays out each ray's items(keeper) one ray after another: offsets
// (n + 1 of them, zero on entry) say where each ray's start, size(total) makes room, and
// place(item, position) puts one.
template <typename Keeper, typename Items, typename Size, typename Place>
void gatherPerRay(const WalkContext& context, std::span<const Point> origins, std::span<const Point> rays,
                  std::span<const double> limits, std::vector<std::int64_t>& offsets, const Items& items, const Size& size,
                  const Place& place) {
    // Each block of a chunk's rays keeps its items (one task answers a block, its rays finishing in
    // any order) and where each slot's items start; the offsets then place them in ray order,
    // after the items of the chunks before.
    using Item = typename decltype(items(std::declval<const Keeper&>()))::value_type;
    std::vector<std::vector<std::remove_const_t<Item>>> blockItems;
    MappedList<std::size_t> starts;
    MappedList<std::int64_t> counts;
    forEachChunk(rays.size(), [&](std::size_t first, std::size_t count) {
        blockItems.assign((count + batchBlock - 1) / batchBlock, {});
        starts.resize(count);
        counts.resize(count);
        const RayOrder order = walkBatch<Keeper>(
            context, chunkOf(origins, first, count), rays.subspan(first, count), chunkOf(limits, first, count),
            [&](std::size_t slot, std::size_t, const Keeper& keeper) {
                const auto found = items(keeper);
                auto& kept = blockItems[slot / batchBlock];
                starts[slot] = kept.size();
                kept.insert(kept.end(), found.begin(), found.end());
                counts[slot] = static_cast<std::int64_t>(found.size());
            });
        std::int64_t* const chunkOffsets = offsets.data() + first;
        placeInRayOrder(counts, order, chunkOffsets + 1);
        for (std::size_t i = 0; i < count; ++i) chunkOffsets[i + 1] += chunkOffsets[i];
        size(static_cast<std::size_t>(chunkOffsets[count]));
        // Each ray's items then go where its offset says, rays in turn, so that they are written
        // one after another (placed by slot, they went all over the lists, on one core).
        forEachRayOfSlot(
            order,
            [&](std::size_t ray, std::size_t slot) {
                const auto& kept = blockItems[slot / batchBlock];
                for (std::int64_t k = 0; k < counts[slot]; ++k)
                    place(kept[starts[slot] + static_cast<std::size_t>(k)], static_cast<std::size_t>(chunkOffsets[ray] + k));
            },
            [&](std::size_t slot) {
                prefetchLines(&counts[slot], sizeof(std::int64_t));
                prefetchLines(&starts[slot], sizeof(std::size_t));
            });
    });
}

}  // namespace kdtree
