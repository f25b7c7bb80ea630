#include <kdtree/KDTree.h>
#include <kdtree/Log.h>

#include <kdtree/Parallel.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <chrono>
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
void validateMesh(const std::vector<Point>& vertices, const KDTree::Faces& faces) {
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        if (!isFinite(vertices[v]))
            throw std::runtime_error("KDTree: vertex " + std::to_string(v) + " has a non-finite coordinate " +
                                     pointText(vertices[v]));
    }
    for (std::size_t f = 0; f < faces.size(); ++f) {
        for (const std::size_t index : faces[f]) {
            if (index >= vertices.size())
                throw std::runtime_error("KDTree: face " + std::to_string(f) + " refers to vertex " +
                                         std::to_string(index) + ", but the mesh has " +
                                         std::to_string(vertices.size()) + " vertices");
        }
    }
}

// Rays answered by one task of a batch: enough work to hide the scheduling, few enough to balance.
constexpr std::size_t batchBlock = 64;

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
    std::vector<std::string> paths{nodeFilePath};
    if (!faceFilePath.empty()) paths.push_back(faceFilePath);
    TetgenAdapter adapter(std::move(paths));
    return adapter.getPolyhedralSource();
}

}  // namespace

KDTree::KDTree(const std::vector<Point>& vertices, const Faces& faces, Algorithm chosenAlgorithm, bool copyVertices)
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
    for (std::size_t i = 0; i < faces.size(); ++i)
        geometry.emplace_back(i, std::vector<std::uint64_t>(faces[i].begin(), faces[i].end()), vertexList);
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
    : KDTree(std::get<0>(polySource), std::get<1>(polySource), chosenAlgorithm, true) {}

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
        std::shared_ptr<TreeNode> created = TreeNodeFactory::createTreeNode(*rootSplitParam, 0);
        throwIfCancelled();
        rootNode = std::move(created);
        builtRoot.store(rootNode.get(), std::memory_order_release);
    }
    return rootNode;
}

Ray KDTree::prepareRay(const Point& origin, const Point& ray) const {
    validateRay(origin, ray);
    return Ray(origin, ray, meshMagnitude);
}

bool KDTree::collectHits(const Ray& ray, std::vector<Point>& hits, bool mayBuild) {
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
    TreeNode* node = builtRoot.load(std::memory_order_acquire);
    if (node == nullptr) {
        if (!mayBuild) return false;
        node = getRootNode().get();
    }
    const std::size_t mark = hits.size();
    pointIndex.collectHits(ray, wholeLine, hits);
    // Every triangle lies in the root's cell, so a ray that misses it hits none.
    RayRange range = clipToBox(ray, rootSplitParam->boundingBox, halfLine);
    if (range.empty()) return true;

    // Depth first, the second child of a node waiting on a fixed stack: at most one entry per
    // level, and split nodes lie at depths 0 to 63.
    struct Pending {
        TreeNode* node;
        RayRange range;
    };
    std::array<Pending, TreeNodeFactory::maxRecursionDepth + 1> pending;
    std::size_t pendingCount = 0;
    while (true) {
        if (node->kind == TreeNode::Kind::Leaf) {
            logDebug("KDTree: LeafNode with nodeId ", node->nodeId, " encountered in getIntersections");
            if (!static_cast<LeafNode*>(node)->collectHits(ray, hits, mayBuild)) {
                hits.resize(mark);
                return false;
            }
        } else {
            auto* split = static_cast<SplitNode*>(node);
            logDebug("KDTree: SplitNode with nodeId ", node->nodeId, " encountered in getIntersections");
            const std::array<RayRange, 2> ranges = split->childRanges(ray, range);
            split->logDescent(ray, ranges);
            const std::array<bool, 2> wanted{!ranges[0].empty(), !ranges[1].empty()};
            const std::array<TreeNode*, 2> nodes = split->children(wanted[0], wanted[1], mayBuild);
            if ((wanted[0] && nodes[0] == nullptr) || (wanted[1] && nodes[1] == nullptr)) {
                hits.resize(mark);
                return false;
            }
            if (wanted[0] && wanted[1]) pending[pendingCount++] = Pending{nodes[1], ranges[1]};
            if (wanted[0] || wanted[1]) {
                const std::size_t next = wanted[0] ? 0 : 1;
                node = nodes[next];
                range = ranges[next];
                continue;
            }
        }
        if (pendingCount == 0) return true;
        --pendingCount;
        node = pending[pendingCount].node;
        range = pending[pendingCount].range;
    }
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
void KDTree::answerBatch(std::span<const Point> origins, std::span<const Point> rays, const Answer& answer) {
    checkBatch(origins, rays);
    const std::size_t blocks = (rays.size() + batchBlock - 1) / batchBlock;
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        std::vector<Point> hits;
        for (std::size_t i = block * batchBlock; i < std::min(rays.size(), (block + 1) * batchBlock); ++i) {
            hits.clear();
            collectHits(Ray(origins[origins.size() == 1 ? 0 : i], rays[i], meshMagnitude), hits, true);
            sortUniqueHits(hits);
            answer(i, hits);
        }
    });
    // A cancelled loop stops early without an error; what it left is not an answer.
    throwIfCancelled();
}

std::vector<std::int64_t> KDTree::countIntersectionsBatch(std::span<const Point> origins, std::span<const Point> rays) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::int64_t> counts(rays.size());
    answerBatch(origins, rays,
                [&](std::size_t i, const std::vector<Point>& hits) { counts[i] = static_cast<std::int64_t>(hits.size()); });
    logInfo("KDTree: countIntersectionsBatch answered ", rays.size(), " rays in ",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    return counts;
}

KDTree::HitLists KDTree::getIntersectionsBatch(std::span<const Point> origins, std::span<const Point> rays) {
    const auto start = std::chrono::steady_clock::now();
    // Each block of rays keeps its points (one task answers a block, in ray order); the offsets
    // then place the blocks side by side.
    std::vector<std::vector<Point>> blockPoints((rays.size() + batchBlock - 1) / batchBlock);
    HitLists lists;
    lists.offsets.assign(rays.size() + 1, 0);
    answerBatch(origins, rays, [&](std::size_t i, const std::vector<Point>& hits) {
        std::vector<Point>& points = blockPoints[i / batchBlock];
        points.insert(points.end(), hits.begin(), hits.end());
        lists.offsets[i + 1] = static_cast<std::int64_t>(hits.size());
    });
    for (std::size_t i = 0; i < rays.size(); ++i) lists.offsets[i + 1] += lists.offsets[i];
    lists.points.reserve(static_cast<std::size_t>(lists.offsets.back()));
    for (std::vector<Point>& points : blockPoints) {
        lists.points.insert(lists.points.end(), points.begin(), points.end());
        std::vector<Point>().swap(points);
    }
    logInfo("KDTree: getIntersectionsBatch answered ", rays.size(), " rays in ",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    return lists;
}

namespace {

// The two subtrees of a split node are built concurrently: each node depends only on its
// own parameters, so the tree is the same as one built node by node.
void buildSubtree(const std::shared_ptr<TreeNode>& node) {
    if (node->kind != TreeNode::Kind::Split) return;
    auto* split = static_cast<SplitNode*>(node.get());
    logDebug("KDTree: SplitNode encountered in prebuildTree");
    runBoth([split] { buildSubtree(split->getChildNode(0)); }, [split] { buildSubtree(split->getChildNode(1)); });
}

}  // namespace

KDTree& KDTree::prebuildTree() {
    logInfo("KDTree: prebuildTree called");
    buildSubtree(getRootNode());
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
