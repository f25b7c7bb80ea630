#pragma once

#include <kdtree/AnswerVector.h>
#include <kdtree/FlatTree.h>
#include <kdtree/GeometryObject.h>
#include <kdtree/HugePages.h>
#include <kdtree/LeafIndex.h>
#include <kdtree/PlaneSelectionAlgorithm.h>
#include <kdtree/SplitParam.h>
#include <kdtree/TetgenAdapter.h>
#include <kdtree/TreeNode.h>
#include <kdtree/WideHierarchy.h>
#include <kdtree/WindingNumbers.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kdtree {

struct WalkContext;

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

class NearestHit;  // HitKeepers.h

// The nearest hit of a ray, described: its t in the caller's units (the point is origin + t * ray),
// the object's position in the mesh's faces, the point as the object test computes it, and for a
// triangle the point's barycentric coordinates (the second and third corner's weights) and the
// unit normal by the triangle's winding (NaN for a point object).
struct FirstHit {
    double t;
    std::int64_t objectId;
    Point point;
    std::array<double, 2> uv;
    Point normal;
};

// A mesh of triangles and points with a lazily built k-d tree for ray queries.
class KDTree {
public:
    using Algorithm = PlaneSelectionAlgorithm::Algorithm;
    using Faces = std::vector<std::vector<std::size_t>>;

    // copyVertices false keeps pointers to the caller's vertices, which must outlive the tree.
    KDTree(const std::vector<Point>& vertices, const Faces& faces, Algorithm algorithm, bool copyVertices = true);
    // Takes the faces' index lists over instead of copying them: a copy freed after the build
    // leaves its holes below the objects in the heap, where the event lists never reuse them.
    KDTree(const std::vector<Point>& vertices, Faces&& faces, Algorithm algorithm, bool copyVertices = true);
    KDTree(PolyhedralSource polySource, Algorithm algorithm);
    // Faces as the rows of an integer array: `cornersPerFace` indices a row (3: triangles, 1:
    // points), signed or not. Checked and built exactly as the same faces given as lists.
    struct FaceRows {
        std::variant<std::span<const std::int64_t>, std::span<const std::uint64_t>> indices;
        std::size_t cornersPerFace = 3;
    };
    KDTree(std::span<const Point> vertices, const FaceRows& faces, Algorithm algorithm);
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

    // The same queries, only along a path that is built already: nothing, and no log line, if
    // the ray would have to build a node (or debug lines are wanted). For callers that must
    // know a query is short before they run it (the Python module releases the interpreter
    // lock for these, and runs the others as interruptible calls).
    std::optional<std::vector<Point>> getIntersectionsIfBuilt(const Point& origin, const Point& ray);
    std::optional<std::size_t> countIntersectionsIfBuilt(const Point& origin, const Point& ray);

    // Many rays at once, in parallel; ray i's answer is that of getIntersections(origins[i],
    // rays[i]), bit for bit. A single origin serves every ray. Every row is checked before any
    // is answered; the first bad one is named in the std::invalid_argument.
    // The counts are mapped for themselves once large (MappedList), so that freeing them gives the
    // memory back: NumPy frees them long after, into a heap that would keep it.
    using Counts = MappedList<std::int64_t>;
    Counts countIntersectionsBatch(std::span<const Point> origins, std::span<const Point> rays);
    // Ray i's points, sorted as getIntersections sorts them, are points[offsets[i], offsets[i + 1]).
    struct HitLists {
        std::vector<std::int64_t> offsets;
        std::vector<Point> points;
    };
    HitLists getIntersectionsBatch(std::span<const Point> origins, std::span<const Point> rays);
    // Whether each point lies inside the mesh, for closed meshes: the parity of a ray's crossings.
    // On a prebuilt tree whose every edge is shared by an even number of triangles, one ray from
    // the point, along the way out of the mesh's box it leaves soonest (WaysOut), decides where its
    // crossings are all clear (ClearParity); elsewhere three rays in
    // fixed directions of no simple ratio vote by their parities, so that a ray through an edge or
    // a vertex (where two triangles may report one crossing twice) is outvoted. Points on the
    // surface may go either way. For an open mesh the answer is that vote: a point counts as
    // inside where most of the three rays cross the surface an odd number of times. Point objects
    // bound no volume: only triangles are crossed. Every point is checked first
    // (std::invalid_argument naming it).
    std::vector<std::uint8_t> contains(std::span<const Point> points);

    // The nearest hit ahead of the origin with t <= tMax: of triangles, those beyond the origin as
    // getIntersections finds them; of point objects, those whose foot lies at t >= 0. Of hits of
    // one t, the lowest object's. Bit for bit what testing every object gives. None on a miss.
    std::optional<FirstHit> firstHit(const Point& origin, const Point& ray, double tMax);
    // The same along a built path only (see getIntersectionsIfBuilt): none if it would build;
    // else the answer, which may be a miss.
    std::optional<std::optional<FirstHit>> firstHitIfBuilt(const Point& origin, const Point& ray, double tMax);
    // firstHit of many rays, as the other batches take them; tMax holds one value for every ray or
    // one per ray, each from 0 to infinity. A miss has t = inf, objectId -1, NaN elsewhere.
    struct FirstHits {
        AnswerVector<double> t;
        AnswerVector<std::int64_t> objectIds;
        AnswerVector<Point> points;
        AnswerVector<std::array<double, 2>> uv;
        AnswerVector<Point> normals;
    };
    FirstHits firstHits(std::span<const Point> origins, std::span<const Point> rays, std::span<const double> tMax);
    // Whether each ray's first hit exists with t <= tMax; the walk stops at the first such hit.
    std::vector<std::uint8_t> anyHits(std::span<const Point> origins, std::span<const Point> rays,
                                      std::span<const double> tMax);
    // Every distinct hit point of each ray (those of getIntersections) with its t and object,
    // sorted by t; where several objects give one point, the lowest names it. Ray i's records are
    // [offsets[i], offsets[i + 1]). Point objects behind the origin have negative t.
    struct HitRecords {
        std::vector<std::int64_t> offsets;
        std::vector<double> t;
        std::vector<std::int64_t> objectIds;
        std::vector<Point> points;
    };
    HitRecords hitRecordsBatch(std::span<const Point> origins, std::span<const Point> rays);

    // Distances and winding numbers. Each call builds the whole tree first, as prebuildTree does
    // (a point's search reaches cells all around it, not a path), so every strategy, lazy or not,
    // walks the same kind of tree and gives the same answers: those of testing every object.
    // Every point is checked first (std::invalid_argument naming the first non-finite row).
    //
    // The closest point of the mesh to each point, within maxDistance (from 0 to infinity): of a
    // triangle, closestPointOnTriangle's; of a point object, the point. Of objects at the same
    // distance, the lowest. Beyond maxDistance: distance inf, objectId -1, NaN point.
    struct ClosestPoints {
        std::vector<Point> points;
        std::vector<std::int64_t> objectIds;
        std::vector<double> distances;
    };
    ClosestPoints closestPoints(std::span<const Point> points, double maxDistance);
    // The distances of closestPoints alone.
    std::vector<double> distances(std::span<const Point> points);
    // The generalized winding number of each point (WindingClusters), within `tolerance` (from
    // 0, exact sums, to infinity) of the exact sum over every triangle, plus rounding.
    std::vector<double> windingNumbers(std::span<const Point> points, double tolerance);
    // The distance, negative where the winding number is at least 0.5 (WindingClusters::atLeastHalf).
    std::vector<double> signedDistances(std::span<const Point> points, double tolerance);
    // Whether each point's winding number is at least 0.5: inside for meshes open, overlapping or
    // not closed at all.
    std::vector<std::uint8_t> containsByWinding(std::span<const Point> points, double tolerance);

    std::pair<PlaneIterator, PlaneIterator> planeRange();
    std::pair<std::vector<GeometryObject>::const_iterator, std::vector<GeometryObject>::const_iterator>
    geometryRange() const;

    // The mesh as it was given: every vertex, in order (what pickling stores besides the faces).
    std::vector<Point> vertexPoints() const;
    Algorithm getAlgorithm() const { return algorithm; }

    // Bytes held by the indices the ray queries search: a prebuilt tree's wide hierarchy, and the
    // object lists and indices of the leaves made and prepared so far (a leaf's own index is
    // prepared by the first walk that asks for it).
    std::size_t leafIndexBytes() const;

    friend std::ostream& operator<<(std::ostream& out, const KDTree& tree);

private:
    // The end of every constructor: the strategy, the root's cell and split parameters.
    void finishConstruction();
    Ray prepareRay(const Point& origin, const Point& ray) const;
    // Builds the point index and the root, or, with `mayBuild` false, says whether they exist.
    bool prepareDescent(bool mayBuild);
    // Walks one ray with `keeper`, started with `limit`: its point objects from the point index,
    // its triangles from the leaves of a descent through closed cells, and finishes the keeper.
    // With `mayBuild` false it builds nothing and returns false where it would have to.
    template <typename Keeper>
    bool walkRay(const Ray& ray, Keeper& keeper, double limit, bool mayBuild);
    std::optional<std::optional<FirstHit>> nearestHit(const Point& origin, const Point& ray, double tMax, bool mayBuild);
    // The hit a NearestHit found, described (FirstHit).
    FirstHit describeHit(const NearestHit& nearest) const;
    // What a batch's walks need, the root and point index built first. Without `withPoints` the
    // rays hit triangles only (contains: point objects bound no volume).
    WalkContext walkContext(bool withPoints);
    // The context of the point searches: the whole tree built and laid out flat first.
    WalkContext pointContext();
    const WindingClusters& windingClusters();
    // Walks every point of a checked batch to its nearest object within maxDistance, in parallel
    // (answerEachPoint: a cancelled batch throws Cancelled), and hands each point's finished
    // keeper to keep(i, nearest). The whole tree is built first (pointContext).
    template <typename Keep>
    void nearestEach(std::span<const Point> points, double maxDistance, const Keep& keep);

    std::shared_ptr<TreeNode> rootNode;
    std::shared_ptr<VertexList> vertexList;
    std::vector<GeometryObject> geometry;
    Algorithm algorithm;
    std::mutex rootMutex;
    std::unique_ptr<SplitParam> rootSplitParam;
    // The root once built, for the descent: read without the mutex.
    std::atomic<TreeNode*> builtRoot{nullptr};
    // The largest coordinate magnitude of the mesh: the scale of each query's slack (Ray).
    double meshMagnitude = 0.0;
    // Point objects are hit within 0.1 of the whole line, on both sides of the origin, so they
    // are not found by a descent along the half-line: every query asks this index of them.
    std::once_flag pointIndexOnce;
    std::atomic<bool> pointIndexBuilt{false};
    ObjectIndex pointIndex;
    // Once prebuildTree has built every node, the tree laid out flat for the descent, and its
    // triangles under one wide hierarchy for the rays (none where the layout refuses the mesh).
    std::once_flag flatOnce;
    std::unique_ptr<const FlatTree> flatTree;
    std::atomic<const FlatTree*> flat{nullptr};
    std::unique_ptr<const WideHierarchy> wideTree;
    std::atomic<const WideHierarchy*> wide{nullptr};
    // Whether every edge of the mesh's triangles is shared by an even number of them, found on the
    // first call of contains that asks.
    bool everyEdgeSharedEvenly();
    std::once_flag edgesOnce;
    bool edgesEven = false;
    // The winding numbers' clusters over the flat layout, made on the first call that needs them.
    std::once_flag windingOnce;
    std::unique_ptr<const WindingClusters> winding;
};

}  // namespace kdtree
