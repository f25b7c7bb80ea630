#include <kdtree/KDTree.h>
#include <kdtree/Log.h>

#include <kdtree/Parallel.h>

#include <cmath>
#include <queue>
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
    rootSplitParam = std::make_unique<SplitParam>(
        SplitParam{&geometry, std::move(allObjects), computeBoundingBox(*vertexList), X, std::move(strategy)});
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
    if (rootNode)
        logDebug("KDTree: Root node already exists, returning existing node");
    else
        rootNode = TreeNodeFactory::createTreeNode(*rootSplitParam, 0);
    return rootNode;
}

void KDTree::getIntersections(const Point& origin, const Point& ray, IntersectionSet& intersections) {
    logDebug("KDTree: getIntersections called");
    validateRay(origin, ray);
    const Point inverseRay{1.0 / ray[0], 1.0 / ray[1], 1.0 / ray[2]};
    std::queue<std::shared_ptr<TreeNode>> pending;
    pending.push(getRootNode());
    while (!pending.empty()) {
        const std::shared_ptr<TreeNode> node = pending.front();
        if (auto* split = dynamic_cast<SplitNode*>(node.get())) {
            logDebug("KDTree: SplitNode with nodeId ", node->nodeId, " encountered in getIntersections");
            for (auto& child : split->getChildrenForIntersection(origin, ray, inverseRay)) pending.push(std::move(child));
        } else if (auto* leaf = dynamic_cast<LeafNode*>(node.get())) {
            logDebug("KDTree: LeafNode with nodeId ", node->nodeId, " encountered in getIntersections");
            leaf->getIntersections(origin, ray, intersections);
        }
        pending.pop();
    }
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

namespace {

// The two subtrees of a split node are built concurrently: each node depends only on its
// own parameters, so the tree is the same as one built node by node.
void buildSubtree(const std::shared_ptr<TreeNode>& node) {
    auto* split = dynamic_cast<SplitNode*>(node.get());
    if (split == nullptr) return;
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
