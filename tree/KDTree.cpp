#include <kdtree/HugePages.h>
#include <kdtree/KDTree.h>
#include <kdtree/Log.h>

#include <kdtree/Parallel.h>
#include <kdtree/Prefetch.h>
#include <kdtree/RayOrder.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace kdtree {

namespace {

bool isFinite(const Point& point) {
    return std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]);
}

std::string pointText(const Point& point) {
    std::ostringstream text;
    text << "(" << point[0] << ", " << point[1] << ", " << point[2] << ")";
    return text.str();
}

// Bad meshes are refused up front: a NaN would corrupt the cells and an index past the
// vertex list would be read out of bounds by the first node that touches the face.
void validateVertex(std::size_t index, const Point& vertex) {
    if (!isFinite(vertex))
        throw std::runtime_error("KDTree: vertex " + std::to_string(index) + " has a non-finite coordinate " +
                                 pointText(vertex));
}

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

// Rays answered by one task of a batch: enough work to hide the scheduling, few enough to balance.
constexpr std::size_t batchBlock = 64;
// Rays a task walks side by side.
constexpr std::size_t batchLanes = 8;
// Rays ordered and answered together: a long batch goes in chunks of these, so that what it
// keeps per ray besides its answers (the order, the answers by slot) stays a few tens of megabytes.
constexpr std::size_t batchChunk = std::size_t{1} << 22;

void validateRay(const Point& origin, const Point& ray) {
    if (!isFinite(origin) || !isFinite(ray))
        throw std::invalid_argument("KDTree: origin " + pointText(origin) + " and ray " + pointText(ray) +
                                    " must have finite coordinates");
    if (ray[0] == 0 && ray[1] == 0 && ray[2] == 0)
        throw std::invalid_argument("KDTree: the ray direction must not be the zero vector");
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
    reserveOnHugePages(geometry, faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i)
        geometry.emplace_back(i, std::move(faces[i]), vertexList);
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
            reserveOnHugePages(geometry, count);
            for (std::size_t i = 0; i < count; ++i) {
                const auto row = indices.subspan(i * faces.cornersPerFace, faces.cornersPerFace);
                // Signed indices are kept modulo 2^64 and read back exactly for the check.
                std::vector<std::uint64_t> corners(row.begin(), row.end());
                for (const std::uint64_t corner : corners) validateFaceIndex(i, static_cast<Index>(corner), copied->size());
                geometry.emplace_back(i, std::move(corners), vertexList);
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

namespace {

// One ray's descent, a step at a time: its point objects from the point index, then the leaves
// whose closed cells it meets, depth first, the second child of a node waiting on a fixed stack
// (at most one entry per level: split nodes lie at depths 0 to 63). The searches of up to four
// leaf indices run side by side, a pair of boxes each per step, since they do not depend on each
// other; and a batch takes the steps of several rays in turn. Either way loads overlap: each
// search starts the loads its next step needs before the others take theirs.
class RayWalk {
public:
    enum class Status { Running, Done, Blocked };

    // `flatTree`, where given, is the whole tree laid out flat, walked instead of the nodes.
    RayWalk(const Ray& query, const ObjectIndex& points, TreeNode* root, const FlatTree* flatTree, const Box& rootCell,
            const std::vector<GeometryObject>& objects, bool build)
        : ray(query),
          geometry(&objects),
          pointIndex(&points),
          rootNode(root),
          cell(rootCell),
          mayBuild(build),
          verbose(getLogger()->should_log(spdlog::level::debug)),
          // The flat layout has no node ids for the debug lines.
          flat(verbose ? nullptr : flatTree) {
        restart(query);
    }

    // Starts over with another ray of the same tree, as a new walk would, in place: a batch walks
    // its rays one after another in a few walks, and most of a walk's bytes are its stacks'.
    void restart(const Ray& query) {
        ray = query;
        for (Search& search : searches) {
            search.leafId.reset();
            search.active = false;
            search.upcoming = nullptr;
            search.boxed = nullptr;
            search.unrecordedBox = noNode;
        }
        searches[0].walk.restart(*pointIndex, ray, wholeLine);
        searches[0].active = true;
        descentDone = false;
        descentPaused = false;
        node = nullptr;
        flatNode = noNode;
        pendingCount = 0;
        if (flat != nullptr) flatRay = LocalRay(ray, flat->boxBase);
        // Every triangle lies in the root's cell, so a ray that misses it hits none.
        range = clipToBox(ray, cell, halfLine);
        if (range.empty()) return;
        node = rootNode;
        flatNode = 0;
    }

    // Blocked: the ray needs a node built or a leaf prepared, and the walk may not.
    Status step(std::vector<Point>& hits) {
        for (Search& search : searches) {
            if (search.upcoming != nullptr) {
                // Its lines were asked for a step ago.
                LeafNode& leaf = *search.upcoming;
                search.upcoming = nullptr;
                if (startLeaf(leaf, search) == Status::Blocked) return Status::Blocked;
                continue;
            }
            if (search.boxed != nullptr) {
                // Its box was asked for a step ago. A leaf whose triangles the ray cannot meet
                // (along the half-line, as its walk tests them) is passed without loading it.
                const FlatTree::Node& leaf = *search.boxed;
                search.boxed = nullptr;
                const CompactBox box = flat->leafBox(leaf.greater);
                // The box of a leaf of points alone is empty: met or not (meets takes ordered
                // bounds), the leaf has no triangle to find.
                if (meets(flatRay, box, halfLine)) {
                    search.upcoming = leaf.leaf;
                    search.unrecordedBox = FlatTree::unrecorded(box) ? leaf.greater : noNode;
                    // The leaf's node with its index (a few lines): where the search starts.
                    prefetchLines(leaf.leaf, sizeof(LeafNode));
                    continue;
                }
            }
            if (search.active || descentDone || descentPaused) continue;
            const Status found = nextLeaf(search);
            if (found == Status::Blocked) return found;
            if (found == Status::Done) descentDone = true;
        }
        descentPaused = false;
        bool running = false;
        for (Search& search : searches) {
            if (!search.active) continue;
            if (search.walk.step(ray, hits)) {
                running = true;
                continue;
            }
            search.active = false;
            if (verbose && search.leafId) logDebug("LeafNode: getIntersections finished for nodeId ", *search.leafId);
        }
        if (running || !descentDone) return Status::Running;
        for (const Search& search : searches)
            if (search.upcoming != nullptr || search.boxed != nullptr) return Status::Running;
        return Status::Done;
    }

private:
    struct Search {
        std::optional<std::uint64_t> leafId;
        bool active = false;
        // A leaf of the flat layout, met by the descent, started on the next step: its node and
        // index are a few dependent loads away, taken meanwhile with the other searches' steps.
        LeafNode* upcoming = nullptr;
        // Before that, a leaf of the flat layout whose box is on its way.
        const FlatTree::Node* boxed = nullptr;
        // The box of the upcoming leaf, if it is to be recorded once the leaf is prepared.
        std::uint32_t unrecordedBox = noNode;
        // Last, its stack at the end: the fields above share lines with the walk's own.
        ObjectIndex::Walk walk;
    };
    // A node waiting: a node of the tree, or a position in the flat layout.
    struct Pending {
        TreeNode* node;
        std::uint32_t flatNode;
        RayRange range;
    };
    static constexpr std::uint32_t noNode = std::numeric_limits<std::uint32_t>::max();

    // Takes the next waiting node (of either layout) and its range; false when none is left.
    bool takePending() {
        if (pendingCount == 0) return false;
        --pendingCount;
        node = pending[pendingCount].node;
        flatNode = pending[pendingCount].flatNode;
        range = pending[pendingCount].range;
        return true;
    }

    // Starts the search of a leaf's index in `search`, preparing the index on the leaf's first
    // query; Blocked if it is not prepared and may not be.
    Status startLeaf(LeafNode& leaf, Search& search) {
        const LeafIndex* index = leaf.index(mayBuild);
        if (index == nullptr) return Status::Blocked;
        if (search.unrecordedBox != noNode) {
            flat->recordLeafBox(search.unrecordedBox, index->triangleBounds());
            search.unrecordedBox = noNode;
        }
        if (verbose) {
            logDebug("KDTree: LeafNode with nodeId ", leaf.nodeId, " encountered in getIntersections");
            logDebug("LeafNode: getIntersections called for nodeId ", leaf.nodeId);
        }
        index->startTriangleWalk(*geometry, ray, search.walk);
        search.leafId = leaf.nodeId;
        search.active = true;
        return Status::Running;
    }

    // The descent over the flat layout: positions instead of nodes.
    Status nextFlatLeaf(Search& search) {
        for (std::size_t visited = 0;; ++visited) {
            if (flatNode == noNode && !takePending()) return Status::Done;
            if (visited == flatNodesPerStep) {
                // The rest waits for the next step; the node it starts from is on its way.
                __builtin_prefetch(&flat->nodes[flatNode]);
                descentPaused = true;
                return Status::Running;
            }
            const FlatTree::Node& current = flat->nodes[flatNode];
            if (current.axis == FlatTree::leafAxis) {
                flatNode = noNode;
                if (current.greater == FlatTree::emptyLeaf) continue;
                // Its box first: the leaf itself is loaded only if the ray may meet a triangle of it.
                flat->prefetchLeafBox(current.greater);
                search.boxed = &current;
                return Status::Running;
            }
            const std::array<RayRange, 2> ranges =
                splitRange(ray, range, Plane{current.position, static_cast<Direction>(current.axis)});
            const std::array<bool, 2> wanted{!ranges[0].empty(), !ranges[1].empty()};
            if (wanted[0] && wanted[1]) {
                // Taken later, after the lesser subtree: its load has time to arrive.
                __builtin_prefetch(&flat->nodes[current.greater]);
                pending[pendingCount++] = Pending{nullptr, current.greater, ranges[1]};
            }
            // The lesser child is the next node of the layout.
            flatNode = wanted[0] ? flatNode + 1 : wanted[1] ? current.greater : noNode;
            range = wanted[0] ? ranges[0] : ranges[1];
        }
    }

    // Descends to the next leaf the ray meets and starts its search in `search`; Done when no
    // leaf is left.
    Status nextLeaf(Search& search) {
        if (flat != nullptr) return nextFlatLeaf(search);
        while (true) {
            if (node == nullptr && !takePending()) return Status::Done;
            if (node->kind == TreeNode::Kind::Leaf) {
                auto& leaf = static_cast<LeafNode&>(*node);
                node = nullptr;
                return startLeaf(leaf, search);
            }
            auto* split = static_cast<SplitNode*>(node);
            const std::array<RayRange, 2> ranges = splitRange(ray, range, split->plane);
            if (verbose) {
                logDebug("KDTree: SplitNode with nodeId ", split->nodeId, " encountered in getIntersections");
                split->logDescent(ray, ranges);
            }
            const std::array<bool, 2> wanted{!ranges[0].empty(), !ranges[1].empty()};
            const std::array<TreeNode*, 2> children = split->children(wanted[0], wanted[1], mayBuild);
            if ((wanted[0] && children[0] == nullptr) || (wanted[1] && children[1] == nullptr)) return Status::Blocked;
            if (wanted[0] && wanted[1]) pending[pendingCount++] = Pending{children[1], noNode, ranges[1]};
            node = wanted[0] ? children[0] : wanted[1] ? children[1] : nullptr;
            range = wanted[0] ? ranges[0] : ranges[1];
        }
    }

    Ray ray;
    const std::vector<GeometryObject>* geometry;
    const ObjectIndex* pointIndex;
    TreeNode* rootNode;
    Box cell;
    bool mayBuild;
    // Debug lines are checked for once a ray: most nodes write several.
    bool verbose;
    const FlatTree* flat;
    LocalRay flatRay;  // the ray as the flat layout's leaf boxes meet it
    std::array<Search, 4> searches;
    bool descentDone = false;
    // Set when the descent stopped for this step before it met a leaf.
    bool descentPaused = false;
    // Split nodes of the flat layout visited per step: each may wait for memory, and the other
    // searches' (and, in a batch, other rays') steps run in between.
    static constexpr std::size_t flatNodesPerStep = 4;
    TreeNode* node = nullptr;
    std::uint32_t flatNode = noNode;
    RayRange range;
    std::array<Pending, TreeNodeFactory::maxRecursionDepth + 1> pending;
    std::size_t pendingCount = 0;
};

}  // namespace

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

bool KDTree::collectHits(const Ray& ray, std::vector<Point>& hits, bool mayBuild) {
    if (!prepareDescent(mayBuild)) return false;
    const std::size_t mark = hits.size();
    const auto walk = [&](bool build) {
        RayWalk rayWalk(ray, pointIndex, builtRoot.load(std::memory_order_acquire),
                        flat.load(std::memory_order_acquire), rootSplitParam->boundingBox, geometry, build);
        while (true) {
            switch (rayWalk.step(hits)) {
                case RayWalk::Status::Running: continue;
                case RayWalk::Status::Done: return true;
                case RayWalk::Status::Blocked: hits.resize(mark); return false;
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
    if (const RayRange range = clipToBox(ray, rootSplitParam->boundingBox, halfLine); !range.empty())
        prepareRayPath(ray, *builtRoot.load(std::memory_order_acquire), range);
    return walk(true);
}

void KDTree::getIntersections(const Point& origin, const Point& ray, IntersectionSet& intersections) {
    logDebug("KDTree: getIntersections called");
    const Ray prepared = prepareRay(origin, ray);
    std::vector<Point> hits;
    collectHits(prepared, hits, true);
    sortUniqueHits(hits);
    intersections.insert(hits.begin(), hits.end());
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
    std::vector<Point> hits;
    if (!collectHits(prepared, hits, false)) return std::nullopt;
    sortUniqueHits(hits);
    logInfo("KDTree: getIntersections finished");
    return hits;
}

std::optional<std::size_t> KDTree::countIntersectionsIfBuilt(const Point& origin, const Point& ray) {
    std::optional<std::vector<Point>> hits = getIntersectionsIfBuilt(origin, ray);
    if (!hits) return std::nullopt;
    logInfo("KDTree: Intersections counted: ", hits->size());
    return hits->size();
}

void KDTree::checkBatch(std::span<const Point> origins, std::span<const Point> rays) const {
    if (origins.size() != 1 && origins.size() != rays.size())
        throw std::invalid_argument("KDTree: " + std::to_string(origins.size()) + " origins for " +
                                    std::to_string(rays.size()) + " rays; give one origin, or one per ray");
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const Point& origin = origins[origins.size() == 1 ? 0 : i];
        try {
            validateRay(origin, rays[i]);
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("KDTree: row " + std::to_string(i) + ": " +
                                        std::string(error.what()).substr(std::string("KDTree: ").size()));
        }
    }
}

template <typename Answer>
std::vector<std::size_t> KDTree::answerBatch(std::span<const Point> origins, std::span<const Point> rays,
                                             const Answer& answer) {
    if (rays.empty()) return {};
    prepareDescent(true);
    TreeNode* root = builtRoot.load(std::memory_order_acquire);
    const FlatTree* layout = flat.load(std::memory_order_acquire);
    // Rays taken in the order of their paths: a block's rays, and the blocks a thread takes in
    // turn, then meet mostly the same nodes and leaves, still in the caches.
    const std::vector<std::size_t> order = coherentOrder(origins, rays, rootSplitParam->boundingBox);
    const std::size_t blocks = (rays.size() + batchBlock - 1) / batchBlock;
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        // A few rays walk side by side, a step each in turn: while one waits for memory, the
        // others' steps run. Each ray's hits and answer are its own, whatever the interleaving.
        struct Lane {
            std::optional<RayWalk> walk;  // made for the lane's first ray, restarted for the others
            bool busy = false;
            std::size_t slot = 0;
            std::vector<Point> hits;
        };
        std::array<Lane, batchLanes> lanes;
        std::size_t next = block * batchBlock;
        const std::size_t end = std::min(rays.size(), next + batchBlock);
        const auto start = [&](Lane& lane) {
            lane.busy = next != end;
            if (!lane.busy) return;
            lane.slot = next++;
            // Rays in path order lie all over the caller's arrays: ask for a later lane's row now.
            if (const std::size_t ahead = next + batchLanes; ahead < end) {
                prefetchLines(&rays[order[ahead]], sizeof(Point));
                if (origins.size() > 1) prefetchLines(&origins[order[ahead]], sizeof(Point));
            }
            const std::size_t ray = order[lane.slot];
            lane.hits.clear();
            const Ray prepared(origins[origins.size() == 1 ? 0 : ray], rays[ray], meshMagnitude);
            if (lane.walk)
                lane.walk->restart(prepared);
            else
                lane.walk.emplace(prepared, pointIndex, root, layout, rootSplitParam->boundingBox, geometry, true);
        };
        for (Lane& lane : lanes) start(lane);
        for (std::size_t running = lanes.size(); running > 0;) {
            running = 0;
            for (Lane& lane : lanes) {
                if (!lane.busy) continue;
                ++running;
                if (lane.walk->step(lane.hits) == RayWalk::Status::Running) continue;
                sortUniqueHits(lane.hits);
                answer(lane.slot, lane.hits);
                start(lane);
            }
        }
    });
    // A cancelled loop stops early without an error; what it left is not an answer.
    throwIfCancelled();
    return order;
}

namespace {

// Calls work(first, count) for each chunk of a batch of `size` rays: rays [first, first + count).
template <typename Work>
void forEachChunk(std::size_t size, const Work& work) {
    for (std::size_t first = 0; first < size; first += batchChunk) work(first, std::min(batchChunk, size - first));
}

// The origins of a chunk's rays: a single origin serves every chunk.
std::span<const Point> chunkOrigins(std::span<const Point> origins, std::size_t first, std::size_t count) {
    return origins.size() == 1 ? origins : origins.subspan(first, count);
}

// bySlot[slot] belongs to ray order[slot]: writes it to byRay[order[slot]]. Answers are kept by
// slot while rays are answered, where a thread writes them one after another, not all over.
template <typename Value>
void placeInRayOrder(const std::vector<Value>& bySlot, const std::vector<std::size_t>& order, Value* byRay) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bySlot.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t slot = range.begin(); slot != range.end(); ++slot)
                              byRay[order[slot]] = bySlot[slot];
                      });
}

}  // namespace

std::vector<std::int64_t> KDTree::countIntersectionsBatch(std::span<const Point> origins, std::span<const Point> rays) {
    const auto start = std::chrono::steady_clock::now();
    checkBatch(origins, rays);
    std::vector<std::int64_t> counts(rays.size());
    std::vector<std::int64_t> bySlot;
    forEachChunk(rays.size(), [&](std::size_t first, std::size_t count) {
        bySlot.resize(count);
        const std::vector<std::size_t> order = answerBatch(
            chunkOrigins(origins, first, count), rays.subspan(first, count),
            [&](std::size_t slot, const std::vector<Point>& hits) { bySlot[slot] = static_cast<std::int64_t>(hits.size()); });
        placeInRayOrder(bySlot, order, counts.data() + first);
    });
    logInfo("KDTree: countIntersectionsBatch answered ", rays.size(), " rays in ",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    return counts;
}

std::vector<std::uint8_t> KDTree::contains(std::span<const Point> points) {
    const auto start = std::chrono::steady_clock::now();
    // Unit-free and far from any axis, plane or diagonal a model is likely to be built along.
    constexpr std::array<Point, 3> directions{{{0.5773502691896258, 0.5791034103826457, -0.5755842339413441},
                                               {-0.3120178945720301, 0.9134568329108811, 0.2612345718392307},
                                               {0.8317216307813451, -0.1629801937201289, 0.5307981209102431}}};
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!isFinite(points[i]))
            throw std::invalid_argument("KDTree: point " + std::to_string(i) + " " + pointText(points[i]) +
                                        " must have finite coordinates");
    }
    // The parities of the rays from `from` along `direction`, written to odd[0, from.size()).
    std::vector<std::uint8_t> bySlot;
    const auto parities = [&](const Point& direction, std::span<const Point> from, std::uint8_t* odd) {
        // One chunk's worth of the direction serves every chunk of points.
        const std::vector<Point> rays(std::min(from.size(), batchChunk), direction);
        forEachChunk(from.size(), [&](std::size_t first, std::size_t count) {
            bySlot.resize(count);
            const std::vector<std::size_t> order = answerBatch(
                from.subspan(first, count), std::span<const Point>(rays).first(count),
                [&](std::size_t slot, const std::vector<Point>& hits) {
                    bySlot[slot] = static_cast<std::uint8_t>(hits.size() % 2);
                });
            placeInRayOrder(bySlot, order, odd + first);
        });
    };
    // The answer is the majority of three rays' parities. Where the first two agree the third
    // cannot change it, so it is cast only from the points where they differ: on a closed mesh,
    // the few whose rays met an edge, a vertex or a face edge-on.
    std::vector<std::uint8_t> inside(points.size());
    std::vector<std::uint8_t> second(points.size());
    parities(directions[0], points, inside.data());
    parities(directions[1], points, second.data());
    std::vector<std::size_t> undecided;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (inside[i] != second[i]) undecided.push_back(i);
    if (!undecided.empty()) {
        std::vector<Point> from(undecided.size());
        for (std::size_t k = 0; k < undecided.size(); ++k) from[k] = points[undecided[k]];
        std::vector<std::uint8_t> third(undecided.size());
        parities(directions[2], from, third.data());
        for (std::size_t k = 0; k < undecided.size(); ++k) inside[undecided[k]] = third[k];
    }
    logInfo("KDTree: contains answered ", points.size(), " points in ",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    return inside;
}

KDTree::HitLists KDTree::getIntersectionsBatch(std::span<const Point> origins, std::span<const Point> rays) {
    const auto start = std::chrono::steady_clock::now();
    checkBatch(origins, rays);
    HitLists lists;
    lists.offsets.assign(rays.size() + 1, 0);
    // Each block of a chunk's rays keeps its points (one task answers a block, its rays finishing
    // in any order) and where each slot's points start; the offsets then place them in ray order,
    // after the points of the chunks before.
    std::vector<std::vector<Point>> blockPoints;
    std::vector<std::size_t> starts;
    std::vector<std::int64_t> counts;
    forEachChunk(rays.size(), [&](std::size_t first, std::size_t count) {
        blockPoints.assign((count + batchBlock - 1) / batchBlock, {});
        starts.resize(count);
        counts.resize(count);
        const std::vector<std::size_t> order = answerBatch(
            chunkOrigins(origins, first, count), rays.subspan(first, count),
            [&](std::size_t slot, const std::vector<Point>& hits) {
                std::vector<Point>& points = blockPoints[slot / batchBlock];
                starts[slot] = points.size();
                points.insert(points.end(), hits.begin(), hits.end());
                counts[slot] = static_cast<std::int64_t>(hits.size());
            });
        std::int64_t* const offsets = lists.offsets.data() + first;
        for (std::size_t slot = 0; slot < count; ++slot) offsets[order[slot] + 1] = counts[slot];
        for (std::size_t i = 0; i < count; ++i) offsets[i + 1] += offsets[i];
        lists.points.resize(static_cast<std::size_t>(offsets[count]));
        for (std::size_t slot = 0; slot < count; ++slot) {
            const auto from = blockPoints[slot / batchBlock].begin() + static_cast<std::ptrdiff_t>(starts[slot]);
            std::copy(from, from + counts[slot], lists.points.begin() + offsets[order[slot]]);
        }
    });
    logInfo("KDTree: getIntersectionsBatch answered ", rays.size(), " rays in ",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    return lists;
}

namespace {

// The two subtrees of a split node are built concurrently: each node depends only on its
// own parameters, so the tree is the same as one built node by node. Two large children are
// split one after the other first, each on every core: at the top of a big mesh a split holds
// its own list and its children's, and two at once would be the build's peak of memory.
void buildSubtree(const std::shared_ptr<TreeNode>& node) {
    if (node->kind != TreeNode::Kind::Split) return;
    auto* split = static_cast<SplitNode*>(node.get());
    logDebug("KDTree: SplitNode encountered in prebuildTree");
    if (split->buildsChildrenInTurn()) {
        split->getChildNode(0);
        split->getChildNode(1);
    }
    runBoth([split] { buildSubtree(split->getChildNode(0)); }, [split] { buildSubtree(split->getChildNode(1)); });
}

}  // namespace

KDTree& KDTree::prebuildTree() {
    logInfo("KDTree: prebuildTree called");
    const std::shared_ptr<TreeNode> root = getRootNode();
    buildSubtree(root);
    throwIfCancelled();
    std::call_once(flatOnce, [&] {
        flatTree = std::make_unique<const FlatTree>(*root, rootSplitParam->boundingBox);
        flat.store(flatTree.get(), std::memory_order_release);
    });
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
    std::size_t bytes = 0;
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
