#include <kdtree/HugePages.h>
#include <kdtree/KDTree.h>
#include <kdtree/Log.h>
#include <kdtree/Parallel.h>
#include <kdtree/RayBatch.h>
#include <kdtree/WideLayout.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <chrono>
#include <limits>
#include <numeric>
#include <optional>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace kdtree {

namespace {

// Bad meshes are refused up front: a NaN would corrupt the cells and an index past the
// vertex list would be read out of bounds by the first node that touches the face.
void validateVertex(std::size_t index, const Point& vertex) {
    if (!isFinite(vertex))
        throw std::runtime_error("KDTree: vertex " + std::to_string(index) + " has a non-finite coordinate " +
                                 pointText(vertex));
}

// One pass on the calling thread: construction starts no thread pool. In a process short of
// address space the pool could not create its workers (their stacks) and the process would end,
// where a list that finds no memory fails as a MemoryError.
void validateVertices(std::span<const Point> vertices) {
    for (std::size_t v = 0; v < vertices.size(); ++v) validateVertex(v, vertices[v]);
}

template <typename Index>
void validateFaceIndex(std::size_t face, Index index, std::size_t vertexCount) {
    // Compared as what they are: a negative index is never wrapped into a large one.
    if (index < 0 || static_cast<std::uint64_t>(index) >= vertexCount)
        throw std::runtime_error("KDTree: face " + std::to_string(face) + " refers to vertex " +
                                 std::to_string(index) + ", but the mesh has " + std::to_string(vertexCount) +
                                 " vertices");
}

void validateMesh(const std::vector<Point>& vertices, const KDTree::Faces& faces) {
    validateVertices(vertices);
    for (std::size_t f = 0; f < faces.size(); ++f)
        for (const std::size_t index : faces[f]) validateFaceIndex(f, index, vertices.size());
}

// An empty face path reads the first file alone: .off, .ply, .stl and .mesh files hold
// the whole mesh.
PolyhedralSource readMeshFiles(const std::string& nodeFilePath, const std::string& faceFilePath) {
    // A .node file holds points only: alone it would make a tree of no objects, silently.
    if (faceFilePath.empty() && nodeFilePath.ends_with(".node"))
        throw std::runtime_error("KDTree: " + nodeFilePath + " holds points only; give its .face file too, as in KDTree(\"" +
                                 nodeFilePath + "\", \"" + nodeFilePath.substr(0, nodeFilePath.size() - 5) +
                                 ".face\"), or pass one .off, .ply, .stl or .mesh file with an empty face path");
    std::vector<std::string> paths{nodeFilePath};
    if (!faceFilePath.empty()) paths.push_back(faceFilePath);
    TetgenAdapter adapter(std::move(paths));
    return adapter.getPolyhedralSource();
}

}  // namespace

KDTree::KDTree(const std::vector<Point>& vertices, const Faces& faces, Algorithm chosenAlgorithm, bool copyVertices)
    : KDTree(vertices, Faces(faces), chosenAlgorithm, copyVertices) {}

KDTree::KDTree(const std::vector<Point>& vertices, Faces&& faces, Algorithm chosenAlgorithm, bool copyVertices)
    : algorithm(chosenAlgorithm) {
    logInfo("KDTree: Constructing from vertices and faces");
    validateMesh(vertices, faces);
    auto list = std::make_shared<VertexList>();
    list->reserve(vertices.size());
    for (const Point& vertex : vertices) {
        if (copyVertices)
            list->emplace_back(vertex);
        else
            list->emplace_back(&vertex);
    }
    vertexList = list;
    geometry.reserve(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        geometry.emplace_back(i, faces[i], vertexList);
        std::vector<std::size_t>().swap(faces[i]);
    }
    finishConstruction();
}

KDTree::KDTree(std::span<const Point> vertices, const FaceRows& faces, Algorithm chosenAlgorithm)
    : algorithm(chosenAlgorithm) {
    logInfo("KDTree: Constructing from vertices and faces");
    // The caller's arrays may be written while they are read (another Python thread, with the
    // interpreter lock released): what is checked is the copy the tree keeps, never the arrays,
    // which a second reading could find changed.
    auto copied = std::make_shared<VertexList>(vertices.begin(), vertices.end());
    for (std::size_t v = 0; v < copied->size(); ++v) validateVertex(v, resolveVertex((*copied)[v]));
    vertexList = copied;
    std::visit(
        [&](const auto& indices) {
            using Index = typename std::decay_t<decltype(indices)>::value_type;
            const std::size_t count = faces.cornersPerFace == 0 ? 0 : indices.size() / faces.cornersPerFace;
            geometry.reserve(count);
            std::vector<std::uint64_t> corners(faces.cornersPerFace);
            for (std::size_t i = 0; i < count; ++i) {
                const auto row = indices.subspan(i * faces.cornersPerFace, faces.cornersPerFace);
                // Signed indices are kept modulo 2^64 and read back exactly for the check.
                std::copy(row.begin(), row.end(), corners.begin());
                for (const std::uint64_t corner : corners) validateFaceIndex(i, static_cast<Index>(corner), copied->size());
                geometry.emplace_back(i, corners, vertexList);
            }
        },
        faces.indices);
    finishConstruction();
}

void KDTree::finishConstruction() {
    std::shared_ptr<PlaneSelectionAlgorithm> strategy = PlaneSelectionAlgorithm::create(algorithm);
    GeometryIndexList allObjects(geometry.size());
    for (std::size_t i = 0; i < allObjects.size(); ++i) allObjects[i] = i;
    const Box bounds = computeBoundingBox(*vertexList);
    meshMagnitude = magnitude(bounds);
    rootSplitParam =
        std::make_unique<SplitParam>(SplitParam{&geometry, std::move(allObjects), bounds, X, std::move(strategy)});
    logDebug("KDTree: Construction complete, split parameters initialized");
}

KDTree::KDTree(PolyhedralSource polySource, Algorithm chosenAlgorithm)
    : KDTree(std::get<0>(polySource), std::move(std::get<1>(polySource)), chosenAlgorithm, true) {}

KDTree::KDTree(const std::string& nodeFilePath, const std::string& faceFilePath, Algorithm chosenAlgorithm)
    : KDTree(readMeshFiles(nodeFilePath, faceFilePath), chosenAlgorithm) {
    logInfo("KDTree: Data fetched from node and face file paths");
}

KDTree::~KDTree() = default;

std::shared_ptr<TreeNode> KDTree::getRootNode() {
    logDebug("KDTree: getRootNode called");
    std::lock_guard lock(rootMutex);
    if (rootNode) {
        logDebug("KDTree: Root node already exists, returning existing node");
    } else {
        // The root takes the list of every object over instead of a copy of it (a split node
        // drops its list once split); a failed build hands it back for the next try. A root
        // that was built is kept, even if an interrupt arrived meanwhile: it is whole.
        SplitParam param{rootSplitParam->geometry, std::move(rootSplitParam->geometrySubset),
                         rootSplitParam->boundingBox, rootSplitParam->direction, rootSplitParam->algorithm};
        std::shared_ptr<TreeNode> created;
        try {
            const pooledBlocks::BuildScope building;
            created = TreeNodeFactory::createTreeNode(std::move(param), 0);
        } catch (...) {
            rootSplitParam->geometrySubset = std::move(param.geometrySubset);
            throw;
        }
        rootNode = std::move(created);
        builtRoot.store(rootNode.get(), std::memory_order_release);
        throwIfCancelled();
    }
    return rootNode;
}

Ray KDTree::prepareRay(const Point& origin, const Point& ray) const {
    validateRay(origin, ray);
    return Ray(origin, ray, meshMagnitude);
}

bool KDTree::prepareDescent(bool mayBuild) {
    if (!pointIndexBuilt.load(std::memory_order_acquire)) {
        if (!mayBuild) return false;
        std::call_once(pointIndexOnce, [this] {
            std::vector<std::uint32_t> points;
            for (const GeometryObject& object : geometry)
                if (object.vertex_indices.size() == 1) points.push_back(narrowObjectIndex(object.geometryIndex));
            pointIndex = ObjectIndex(geometry, points, ObjectIndex::Shape::Points);
            pointIndexBuilt.store(true, std::memory_order_release);
        });
    }
    if (builtRoot.load(std::memory_order_acquire) == nullptr) {
        if (!mayBuild) return false;
        getRootNode();
    }
    return true;
}

namespace {

// Builds the nodes whose closed cells the ray meets within `range` below `node`, and prepares the
// leaves among them, on every core: the two sides of a plane the ray crosses are taken side by
// side, as prebuildTree takes subtrees (two large children are split in turn first, each on every
// core), and a leaf's index is prepared while the other side is still being built. These are the
// nodes and leaves the ray's walk would build and prepare one after another as it reached them;
// the trees are the same, since each node depends only on its own parameters.
void prepareRayPath(const Ray& ray, TreeNode& node, const RayRange& range) {
    if (node.kind == TreeNode::Kind::Leaf) {
        static_cast<LeafNode&>(node).index(true);
        return;
    }
    auto& split = static_cast<SplitNode&>(node);
    const std::array<RayRange, 2> ranges = splitRange(ray, range, split.plane);
    const std::array<bool, 2> wanted{!ranges[0].empty(), !ranges[1].empty()};
    if (wanted[0] && wanted[1] && split.buildsChildrenInTurn()) {
        split.children(true, false, true);
        split.children(false, true, true);
    }
    const std::array<TreeNode*, 2> children = split.children(wanted[0], wanted[1], true);
    if (wanted[0] && wanted[1]) {
        runBoth([&] { prepareRayPath(ray, *children[0], ranges[0]); },
                [&] { prepareRayPath(ray, *children[1], ranges[1]); });
    } else if (wanted[0] || wanted[1]) {
        const std::size_t side = wanted[0] ? 0 : 1;
        prepareRayPath(ray, *children[side], ranges[side]);
    }
}

}  // namespace

template <typename Keeper>
bool KDTree::walkRay(const Ray& ray, Keeper& keeper, double limit, bool mayBuild) {
    // What this ray makes is one build, opened once something is to be made: a fresh tree's root
    // and then the nodes on its path, whose lists reuse the pages the root's lists freed rather
    // than map and clear fresh ones.
    std::optional<pooledBlocks::BuildScope> building;
    if (mayBuild && builtRoot.load(std::memory_order_acquire) == nullptr) building.emplace();
    if (!prepareDescent(mayBuild)) return false;
    if (const WalkContext context = walkContext(true); walksWide(context)) {
        keeper.start(ray, limit);
        walkWide(context, wideWalkInUse<Keeper>(), ray, keeper);
        keeper.finish();
        return true;
    }
    const auto walk = [&](bool build) {
        keeper.start(ray, limit);
        RayWalk<Keeper> rayWalk(ray, keeper, pointIndex, builtRoot.load(std::memory_order_acquire),
                                flat.load(std::memory_order_acquire), rootSplitParam->boundingBox, geometry, build);
        while (true) {
            switch (rayWalk.step(keeper)) {
                case RayWalk<Keeper>::Status::Running: continue;
                case RayWalk<Keeper>::Status::Done: keeper.finish(); return true;
                case RayWalk<Keeper>::Status::Blocked: return false;
            }
        }
    };
    // With debug lines written, a walk that stopped half-way would have written some of them:
    // the walk builds as it goes, in one pass, so that the log reads as the descent goes.
    if (mayBuild && getLogger()->should_log(spdlog::level::debug)) return walk(true);
    if (const bool walked = walk(false); walked || !mayBuild) return walked;
    // Something on the ray's path is not built or prepared yet: all of it is made first, on every
    // core, rather than node by node and leaf by leaf as the walk reaches them (a fresh tree's
    // first ray meets leaves of tens of thousands of triangles, each tens of milliseconds).
    if (!building) building.emplace();
    if (const RayRange range = clipToBox(ray, rootSplitParam->boundingBox, halfLine); !range.empty())
        prepareRayPath(ray, *builtRoot.load(std::memory_order_acquire), range);
    return walk(true);
}

void KDTree::getIntersections(const Point& origin, const Point& ray, IntersectionSet& intersections) {
    logDebug("KDTree: getIntersections called");
    const Ray prepared = prepareRay(origin, ray);
    AllPoints hits;
    walkRay(prepared, hits, noLimit, true);
    intersections.insert(hits.points.begin(), hits.points.end());
    logInfo("KDTree: getIntersections finished");
}

std::size_t KDTree::countIntersections(const Point& origin, const Point& ray) {
    logDebug("KDTree: Counting intersections");
    IntersectionSet intersections;
    getIntersections(origin, ray, intersections);
    const std::size_t count = intersections.size();
    logInfo("KDTree: Intersections counted: ", count);
    return count;
}

std::optional<std::vector<Point>> KDTree::getIntersectionsIfBuilt(const Point& origin, const Point& ray) {
    if (getLogger()->should_log(spdlog::level::debug)) return std::nullopt;
    const Ray prepared = prepareRay(origin, ray);
    AllPoints hits;
    if (!walkRay(prepared, hits, noLimit, false)) return std::nullopt;
    logInfo("KDTree: getIntersections finished");
    return std::move(hits.points);
}

std::optional<std::size_t> KDTree::countIntersectionsIfBuilt(const Point& origin, const Point& ray) {
    std::optional<std::vector<Point>> hits = getIntersectionsIfBuilt(origin, ray);
    if (!hits) return std::nullopt;
    logInfo("KDTree: Intersections counted: ", hits->size());
    return hits->size();
}

FirstHit KDTree::describeHit(const NearestHit& nearest) const {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    const Ray& ray = nearest.ray();
    const ObjectHit& hit = nearest.best;
    FirstHit described{callerParameter(ray, hit.t), static_cast<std::int64_t>(hit.object), hit.point, {none, none},
                       {none, none, none}};
    // The walk's own test of the triangle: the same test again would give the same coordinates.
    if (const std::optional<TestedTriangle>& tested = nearest.tested) {
        described.uv = tested->uv;
        described.normal = triangleNormal(*tested->corners[0], *tested->corners[1], *tested->corners[2]);
        return described;
    }
    const GeometryObject& object = geometry[hit.object];
    if (object.vertex_indices.size() != 3) return described;
    const Point p0 = object.corner(0), p1 = object.corner(1), p2 = object.corner(2);
    // The test that found the hit, again: the same corners and ray give the same coordinates.
    if (const std::optional<TriangleHit> again = rayHitsTriangle(ray.origin, ray.direction, p0, p1, p2))
        described.uv = {again->u, again->w};
    described.normal = triangleNormal(p0, p1, p2);
    return described;
}

std::optional<std::optional<FirstHit>> KDTree::nearestHit(const Point& origin, const Point& ray, double tMax,
                                                          bool mayBuild) {
    if (!mayBuild && getLogger()->should_log(spdlog::level::debug)) return std::nullopt;
    const Ray prepared = prepareRay(origin, ray);
    checkRayLimits(std::span<const double>(&tMax, 1), 1);
    NearestHit nearest;
    if (!walkRay(prepared, nearest, tMax, mayBuild)) return std::nullopt;
    logInfo("KDTree: firstHit finished");
    if (!nearest.found) return std::optional<FirstHit>();
    return std::optional<FirstHit>(describeHit(nearest));
}

std::optional<FirstHit> KDTree::firstHit(const Point& origin, const Point& ray, double tMax) {
    return *nearestHit(origin, ray, tMax, true);
}

std::optional<std::optional<FirstHit>> KDTree::firstHitIfBuilt(const Point& origin, const Point& ray, double tMax) {
    return nearestHit(origin, ray, tMax, false);
}

WalkContext KDTree::walkContext(bool withPoints) {
    // What a batch that leaves point objects out asks in place of the tree's point index.
    static const ObjectIndex noPointObjects;
    prepareDescent(true);
    return {withPoints ? &pointIndex : &noPointObjects,
            builtRoot.load(std::memory_order_acquire),
            flat.load(std::memory_order_acquire),
            wide.load(std::memory_order_acquire),
            rootSplitParam->boundingBox,
            &geometry,
            meshMagnitude};
}

KDTree::Counts KDTree::countIntersectionsBatch(std::span<const Point> origins, std::span<const Point> rays) {
    const auto start = std::chrono::steady_clock::now();
    checkBatch(origins, rays);
    Counts counts(rays.size());
    MappedList<std::int64_t> bySlot;
    const WalkContext context = walkContext(true);
    forEachChunk(rays.size(), [&](std::size_t first, std::size_t count) {
        bySlot.resize(count);
        const RayOrder order = walkBatch<AllPoints>(
            context, chunkOf(origins, first, count), rays.subspan(first, count), {},
            [&](std::size_t slot, std::size_t, const AllPoints& hits) { bySlot[slot] = static_cast<std::int64_t>(hits.points.size()); });
        placeInRayOrder(bySlot, order, counts.data() + first);
    });
    logInfo("KDTree: countIntersectionsBatch answered ", rays.size(), " rays in ", secondsSince(start), " s");
    return counts;
}

bool KDTree::everyEdgeSharedEvenly() {
    std::call_once(edgesOnce, [this] { edgesEven = kdtree::everyEdgeSharedEvenly(geometry); });
    return edgesEven;
}

std::vector<std::uint8_t> KDTree::contains(std::span<const Point> points) {
    const auto start = std::chrono::steady_clock::now();
    // Unit-free and far from any axis, plane or diagonal a model is likely to be built along.
    constexpr std::array<Point, 3> directions{{offAxisDirection,
                                               {-0.3120178945720301, 0.9134568329108811, 0.2612345718392307},
                                               {0.8317216307813451, -0.1629801937201289, 0.5307981209102431}}};
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!isFinite(points[i]))
            throw std::invalid_argument("KDTree: point " + std::to_string(i) + " " + pointText(points[i]) +
                                        " must have finite coordinates");
    }
    // Point objects bound no volume: a ray passing near one crosses nothing.
    const WalkContext context = walkContext(false);
    // What the walks of Keeper from `from`, the points of each chunk along the directions
    // along(first, count) gives (one for all of them, or one each: rowFor), give, value(keeper),
    // written to out[0, from.size()).
    MappedList<std::uint8_t> bySlot;
    const auto walkEach = [&](auto keeperType, const auto& along, std::span<const Point> from, std::uint8_t* out,
                              const auto& value) {
        using Keeper = typename decltype(keeperType)::type;
        forEachChunk(from.size(), [&](std::size_t first, std::size_t count) {
            bySlot.resize(count);
            const RayOrder order =
                walkBatch<Keeper>(context, from.subspan(first, count), along(first, count), {},
                                  [&](std::size_t slot, std::size_t, const Keeper& keeper) { bySlot[slot] = value(keeper); });
            placeInRayOrder(bySlot, order, out + first);
        });
    };
    // One direction for every point: its rays read one row, not a list of copies all over.
    const auto parities = [&](const Point& direction, std::span<const Point> from, std::uint8_t* odd) {
        walkEach(std::type_identity<AllPoints>{},
                 [&direction](std::size_t, std::size_t) { return std::span<const Point>(&direction, 1); }, from, odd,
                 [](const AllPoints& hits) { return static_cast<std::uint8_t>(hits.points.size() % 2); });
    };
    std::vector<std::uint8_t> inside(points.size());
    // Where every edge is shared by an even number of triangles, the mesh bounds the same volume
    // for every ray: the parity of a ray's crossings is one and the same for every ray that meets
    // no edge or corner and no face edge-on (the crossings of a closed path with a closed surface
    // are even). So where the first ray's crossings are all clear (rayCrossesTriangleClearly),
    // distinct points each, its parity is the answer, and the vote below could only disagree where
    // two of its three rays went wrong. The other points vote.
    // Any clear ray will do, so each point's takes the way out of the mesh's box that leaves it
    // first (WaysOut), of six each mostly along an axis: a walk meets the fewer boxes the shorter
    // its ray within them, and the nearer its direction to an axis (a box's shadow grows with the
    // sum of the direction's components, up to the square root of 3 times along a diagonal). Off
    // the axes by small amounts nothing about a model is likely to share. On random points of a
    // sphere's box, 1.4 times as fast as one fixed diagonal at 20k triangles, 2.4 times at 1.31M.
    constexpr std::array<Point, 3> firstWays{{{1.0, 0.1319461285318307, 0.1117024561940213},
                                              {0.1093358011517029, 1.0, 0.1402219317630163},
                                              {0.1251637823079441, 0.1170946229410887, 1.0}}};
    std::vector<std::size_t> voters;
    if (walksWide(context) && everyEdgeSharedEvenly()) {
        constexpr std::uint8_t unclear = 2;
        const WaysOut ways(rootSplitParam->boundingBox, firstWays);
        MappedList<Point> soonest;
        const auto waysOf = [&](std::size_t first, std::size_t count) {
            soonest.resize(count);
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096), [&](const tbb::blocked_range<std::size_t>& part) {
                for (std::size_t k = part.begin(); k < part.end(); ++k) soonest[k] = ways.soonest(points[first + k]);
            });
            return std::span<const Point>(soonest);
        };
        walkEach(std::type_identity<ClearParity>{}, waysOf, points, inside.data(),
                 [](const ClearParity& ray) { return ray.clear ? static_cast<std::uint8_t>(ray.odd()) : unclear; });
        for (std::size_t i = 0; i < points.size(); ++i)
            if (inside[i] == unclear) voters.push_back(i);
    } else {
        voters.resize(points.size());
        std::iota(voters.begin(), voters.end(), std::size_t{0});
    }
    // The answer is the majority of three rays' parities. Where two agree the third cannot change
    // it, so it is cast only from the points where they differ: on a closed mesh, the few whose
    // rays met an edge, a vertex or a face edge-on.
    // The points of `of` at `at`, in that order.
    const auto pointsAt = [](std::span<const Point> of, const std::vector<std::size_t>& at) {
        std::vector<Point> gathered(at.size());
        for (std::size_t k = 0; k < at.size(); ++k) gathered[k] = of[at[k]];
        return gathered;
    };
    // The voters' points: all of them (voters then lists every point in order), or gathered.
    std::vector<Point> gathered;
    std::span<const Point> from = points;
    if (voters.size() != points.size()) {
        gathered = pointsAt(points, voters);
        from = gathered;
    }
    // Two rays that agree are the majority whichever they are, so any pair may go first: the pair
    // that agrees most leaves the fewest third rays. On an open mesh that is not the first two: a
    // point above a terrain has the ray going down cross it and the two going up not, so those
    // two disagree almost everywhere. A sample of the voters, cast along all three, picks the pair
    // (the first two where no pair does better).
    std::array<std::size_t, 3> castOrder{0, 1, 2};  // the first two directions, then the third
    if (constexpr std::size_t sampleSize = 64; voters.size() >= 4 * sampleSize) {
        std::vector<Point> sample(sampleSize);
        for (std::size_t k = 0; k < sampleSize; ++k) sample[k] = from[k * from.size() / sampleSize];
        std::array<std::vector<std::uint8_t>, 3> sampled;
        for (std::size_t d = 0; d < 3; ++d) {
            sampled[d].resize(sampleSize);
            parities(directions[d], sample, sampled[d].data());
        }
        std::size_t fewest = sampleSize + 1;
        for (const std::array<std::size_t, 3>& cast : {std::array<std::size_t, 3>{0, 1, 2}, {0, 2, 1}, {1, 2, 0}}) {
            std::size_t disagreeing = 0;
            for (std::size_t k = 0; k < sampleSize; ++k) disagreeing += sampled[cast[0]][k] != sampled[cast[1]][k];
            if (disagreeing < fewest) {
                fewest = disagreeing;
                castOrder = cast;
            }
        }
    }
    std::vector<std::uint8_t> first(voters.size()), second(voters.size());
    parities(directions[castOrder[0]], from, first.data());
    parities(directions[castOrder[1]], from, second.data());
    std::vector<std::size_t> undecided;
    for (std::size_t k = 0; k < voters.size(); ++k) {
        inside[voters[k]] = first[k];
        if (first[k] != second[k]) undecided.push_back(k);
    }
    if (!undecided.empty()) {
        const std::vector<Point> tied = pointsAt(from, undecided);
        std::vector<std::uint8_t> third(undecided.size());
        parities(directions[castOrder[2]], tied, third.data());
        for (std::size_t k = 0; k < undecided.size(); ++k) inside[voters[undecided[k]]] = third[k];
    }
    logInfo("KDTree: contains answered ", points.size(), " points in ", secondsSince(start), " s");
    return inside;
}

KDTree::HitLists KDTree::getIntersectionsBatch(std::span<const Point> origins, std::span<const Point> rays) {
    const auto start = std::chrono::steady_clock::now();
    checkBatch(origins, rays);
    HitLists lists;
    lists.offsets.assign(rays.size() + 1, 0);
    const WalkContext context = walkContext(true);
    gatherPerRay<AllPoints>(context, origins, rays, {}, lists.offsets,
                            [](const AllPoints& hits) { return std::span<const Point>(hits.points); },
                            [&](std::size_t total) { lists.points.resize(total); },
                            [&](const Point& point, std::size_t at) { lists.points[at] = point; });
    logInfo("KDTree: getIntersectionsBatch answered ", rays.size(), " rays in ", secondsSince(start), " s");
    return lists;
}

KDTree::HitRecords KDTree::hitRecordsBatch(std::span<const Point> origins, std::span<const Point> rays) {
    const auto start = std::chrono::steady_clock::now();
    checkBatch(origins, rays);
    HitRecords records;
    records.offsets.assign(rays.size() + 1, 0);
    const WalkContext context = walkContext(true);
    gatherPerRay<AllRecords>(context, origins, rays, {}, records.offsets,
                             [](const AllRecords& hits) { return std::span<const ObjectHit>(hits.records); },
                             [&](std::size_t total) {
                                 records.t.resize(total);
                                 records.objectIds.resize(total);
                                 records.points.resize(total);
                             },
                             [&](const ObjectHit& hit, std::size_t at) {
                                 records.t[at] = hit.t;
                                 records.objectIds[at] = hit.object;
                                 records.points[at] = hit.point;
                             });
    logInfo("KDTree: hitRecordsBatch answered ", rays.size(), " rays in ", secondsSince(start), " s");
    return records;
}

KDTree::FirstHits KDTree::firstHits(std::span<const Point> origins, std::span<const Point> rays,
                                    std::span<const double> tMax) {
    const auto start = std::chrono::steady_clock::now();
    checkBatch(origins, rays);
    checkRayLimits(tMax, rays.size());
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    constexpr FirstHit missedHit{std::numeric_limits<double>::infinity(), -1, {none, none, none}, {none, none},
                                 {none, none, none}};
    FirstHits hits;
    hits.t.resize(rays.size());
    hits.objectIds.resize(rays.size());
    hits.points.resize(rays.size());
    hits.uv.resize(rays.size());
    hits.normals.resize(rays.size());
    const WalkContext context = walkContext(true);
    const auto write = [&](std::size_t at, const FirstHit& described) {
        hits.t[at] = described.t;
        hits.objectIds[at] = described.objectId;
        hits.points[at] = described.point;
        hits.uv[at] = described.uv;
        hits.normals[at] = described.normal;
    };
    const auto describe = [&](const NearestHit& nearest) { return nearest.found ? describeHit(nearest) : missedHit; };
    MappedList<FirstHit> bySlot;
    forEachChunk(rays.size(), [&](std::size_t first, std::size_t count) {
        const std::span<const Point> chunkOrigins = chunkOf(origins, first, count), chunkRays = rays.subspan(first, count);
        const std::span<const double> chunkLimits = chunkOf(tMax, first, count);
        const RayOrder order = batchOrder(context, chunkOrigins, chunkRays);
        // Each ray's row is described as its walk answers, with the ray at hand; misses too. Rays
        // walked as they come write their rows in place, one after another. Rays walked in another
        // order keep theirs by slot, and each ray then takes its own: written where they go as the
        // walks answered, the rows were five lines a ray all over the arrays, asked for, for
        // writing, amid the walks' own loads (the terrain's random rays 17-25 % slower).
        const bool inPlace = order.asTheyCome();
        if (!inPlace) bySlot.resize(count);
        walkInOrder<NearestHit>(context, order, chunkOrigins, chunkRays, chunkLimits,
                                [&](std::size_t slot, std::size_t ray, const NearestHit& nearest) {
                                    if (inPlace)
                                        write(first + ray, describe(nearest));
                                    else
                                        bySlot[slot] = describe(nearest);
                                });
        if (inPlace) return;
        forEachRayOfSlot(
            order, [&](std::size_t ray, std::size_t slot) { write(first + ray, bySlot[slot]); },
            [&](std::size_t slot) { prefetchLines(&bySlot[slot], sizeof(FirstHit)); });
    });
    logInfo("KDTree: firstHits answered ", rays.size(), " rays in ", secondsSince(start), " s");
    return hits;
}

std::vector<std::uint8_t> KDTree::anyHits(std::span<const Point> origins, std::span<const Point> rays,
                                          std::span<const double> tMax) {
    const auto start = std::chrono::steady_clock::now();
    checkBatch(origins, rays);
    checkRayLimits(tMax, rays.size());
    std::vector<std::uint8_t> blocked(rays.size());
    MappedList<std::uint8_t> bySlot;
    const WalkContext context = walkContext(true);
    forEachChunk(rays.size(), [&](std::size_t first, std::size_t count) {
        bySlot.resize(count);
        const RayOrder order = walkBatch<AnyHit>(
            context, chunkOf(origins, first, count), rays.subspan(first, count), chunkOf(tMax, first, count),
            [&](std::size_t slot, std::size_t, const AnyHit& any) { bySlot[slot] = any.found; });
        placeInRayOrder(bySlot, order, blocked.data() + first);
    });
    logInfo("KDTree: anyHits answered ", rays.size(), " rays in ", secondsSince(start), " s");
    return blocked;
}

namespace {

// The two subtrees of a split node are built concurrently: each node depends only on its
// own parameters, so the tree is the same as one built node by node. Two large children are
// split one after the other first, each on every core: at the top of a big mesh a split holds
// its own list and its children's, and two at once would be the build's peak of memory.
// Each leaf's objects are sorted out of its events as soon as the leaf exists, so that its event
// list is freed while the rest is still building; the wide hierarchy the rays walk is made of
// them once the tree is whole. (A leaf's own index is prepared where a walk asks for it.)
void buildSubtree(const std::shared_ptr<TreeNode>& node) {
    if (node->kind == TreeNode::Kind::Leaf) {
        static_cast<LeafNode&>(*node).objects();
        return;
    }
    auto* split = static_cast<SplitNode*>(node.get());
    logDebug("KDTree: SplitNode encountered in prebuildTree");
    // A child that queries made already is built whole first, and the other only then. A lazy walk
    // leaves the siblings of its path unmade, each holding its list of events; making the largest of
    // them while the made side still held the lists of its own path was the peak of a prebuild
    // after a first query, 40 bytes a triangle above a fresh build's.
    if (const bool lesserMade = split->builtChildNode(0) != nullptr; lesserMade != (split->builtChildNode(1) != nullptr)) {
        const std::uint64_t made = lesserMade ? 0 : 1;
        buildSubtree(split->getChildNode(made));
        buildSubtree(split->getChildNode(1 - made));
        return;
    }
    if (split->buildsChildrenInTurn()) {
        split->getChildNode(0);
        split->getChildNode(1);
    }
    runBoth([split] { buildSubtree(split->getChildNode(0)); }, [split] { buildSubtree(split->getChildNode(1)); });
}

}  // namespace

KDTree& KDTree::prebuildTree() {
    logInfo("KDTree: prebuildTree called");
    std::shared_ptr<TreeNode> root;
    {
        // One build from the root down: a list freed by one node's build (the root's sort keys
        // too) serves the next.
        const pooledBlocks::BuildScope building;
        root = getRootNode();
        buildSubtree(root);
    }
    throwIfCancelled();
    std::call_once(flatOnce, [&] {
        std::unique_ptr<const FlatTree> laidOut = std::make_unique<const FlatTree>(*root, rootSplitParam->boundingBox);
        std::optional<WideHierarchy> forRays = layOutWide(*root, geometry, rootSplitParam->boundingBox);
        throwIfCancelled();
        flatTree = std::move(laidOut);
        flat.store(flatTree.get(), std::memory_order_release);
        if (forRays) {
            wideTree = std::make_unique<const WideHierarchy>(std::move(*forRays));
            wide.store(wideTree.get(), std::memory_order_release);
        }
    });
    releaseFreedHeap();
    logInfo("KDTree: prebuildTree finished");
    return *this;
}

std::pair<PlaneIterator, PlaneIterator> KDTree::planeRange() {
    PlaneIterator first;
    if (getRootNode()) first = PlaneIterator(std::dynamic_pointer_cast<SplitNode>(getRootNode()));
    return {first, PlaneIterator()};
}

std::pair<std::vector<GeometryObject>::const_iterator, std::vector<GeometryObject>::const_iterator>
KDTree::geometryRange() const {
    return {geometry.cbegin(), geometry.cend()};
}

std::vector<Point> KDTree::vertexPoints() const {
    std::vector<Point> points;
    points.reserve(vertexList->size());
    for (const VertexEntry& entry : *vertexList) points.push_back(resolveVertex(entry));
    return points;
}

std::size_t KDTree::leafIndexBytes() const {
    const WideHierarchy* forRays = wide.load(std::memory_order_acquire);
    std::size_t bytes = forRays != nullptr ? forRays->memoryBytes() : 0;
    std::vector<const TreeNode*> pending;
    if (const TreeNode* root = builtRoot.load(std::memory_order_acquire)) pending.push_back(root);
    while (!pending.empty()) {
        const TreeNode* node = pending.back();
        pending.pop_back();
        if (node->kind == TreeNode::Kind::Leaf) {
            bytes += static_cast<const LeafNode*>(node)->indexBytes();
            continue;
        }
        for (std::uint64_t index = 0; index < 2; ++index)
            if (const TreeNode* child = static_cast<const SplitNode*>(node)->builtChildNode(index)) pending.push_back(child);
    }
    return bytes;
}

std::ostream& operator<<(std::ostream& out, const KDTree& tree) {
    if (!tree.rootNode) return out << "KDTree rootNode is empty!";
    return out << *tree.rootNode;
}

PlaneIterator::PlaneIterator(const std::shared_ptr<SplitNode>& node) {
    if (node) pendingNodes.push_back(node);
}

PlaneIterator::value_type PlaneIterator::operator*() const {
    const SplitNode& node = *pendingNodes.front();
    return {node.plane, node.boundingBox};
}

PlaneIterator& PlaneIterator::operator++() {
    if (pendingNodes.empty()) return *this;
    SplitNode& node = *pendingNodes.front();
    // Fetch both children before queueing either, so a failed build queues nothing twice.
    const std::shared_ptr<TreeNode> lesser = node.getChildNode(0);
    const std::shared_ptr<TreeNode> greater = node.getChildNode(1);
    for (const auto& child : {lesser, greater})
        if (auto split = std::dynamic_pointer_cast<SplitNode>(child)) pendingNodes.push_back(std::move(split));
    pendingNodes.pop_front();
    return *this;
}

bool PlaneIterator::operator==(const PlaneIterator& other) const {
    if (pendingNodes.empty() || other.pendingNodes.empty()) return pendingNodes.empty() == other.pendingNodes.empty();
    return pendingNodes.front() == other.pendingNodes.front();
}

}  // namespace kdtree
