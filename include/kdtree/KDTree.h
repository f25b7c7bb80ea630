#pragma once

#include <kdtree/GeometryObject.h>
#include <kdtree/PlaneSelectionAlgorithm.h>
#include <kdtree/SplitParam.h>
#include <kdtree/TetgenAdapter.h>
#include <kdtree/TreeNode.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kdtree {

// Walks the split planes of a tree breadth first, building children as it goes.
class PlaneIterator {
public:
    using value_type = std::pair<Plane, Box>;

    PlaneIterator() = default;
    explicit PlaneIterator(const std::shared_ptr<SplitNode>& node);

    value_type operator*() const;
    PlaneIterator& operator++();
    bool operator==(const PlaneIterator& other) const;

private:
    std::deque<std::shared_ptr<SplitNode>> pendingNodes;
};

// A mesh of triangles and points with a lazily built k-d tree for ray queries.
class KDTree {
public:
    using Algorithm = PlaneSelectionAlgorithm::Algorithm;
    using Faces = std::vector<std::vector<std::size_t>>;

    // copyVertices false keeps pointers to the caller's vertices, which must outlive the tree.
    KDTree(const std::vector<Point>& vertices, const Faces& faces, Algorithm algorithm, bool copyVertices = true);
    KDTree(PolyhedralSource polySource, Algorithm algorithm);
    KDTree(const std::string& nodeFilePath, const std::string& faceFilePath, Algorithm algorithm);
    ~KDTree();
    KDTree(const KDTree&) = delete;
    KDTree& operator=(const KDTree&) = delete;

    std::shared_ptr<TreeNode> getRootNode();
    // Adds every hit point of the ray to `intersections`.
    void getIntersections(const Point& origin, const Point& ray, IntersectionSet& intersections);
    // The number of distinct hit points.
    std::size_t countIntersections(const Point& origin, const Point& ray);
    KDTree& prebuildTree();
    std::pair<PlaneIterator, PlaneIterator> planeRange();
    std::pair<std::vector<GeometryObject>::const_iterator, std::vector<GeometryObject>::const_iterator>
    geometryRange() const;

    friend std::ostream& operator<<(std::ostream& out, const KDTree& tree);

private:
    std::shared_ptr<TreeNode> rootNode;
    std::shared_ptr<VertexList> vertexList;
    std::vector<GeometryObject> geometry;
    Algorithm algorithm;
    std::mutex rootMutex;
    std::unique_ptr<SplitParam> rootSplitParam;
};

}  // namespace kdtree
