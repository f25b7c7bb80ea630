#pragma once

#include <kdtree/LeafIndex.h>
#include <kdtree/OnceFlag.h>
#include <kdtree/PlaneSelectionAlgorithm.h>
#include <kdtree/Ray.h>
#include <kdtree/SplitParam.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kdtree {

// Hit points of one query, lexicographically ordered, so bit-identical points count once.
using IntersectionSet = std::set<Point>;

// Sorts hits in the set's order and drops repeats. Of points the order calls equal (they differ
// only in the sign of a zero), the one whose first differing zero is negative stays, so which
// one a query keeps never depends on the order its leaves were visited in.
void sortUniqueHits(std::vector<Point>& hits);
// The order sortUniqueHits sorts by: lexicographic, then a negative zero before a positive one.
// Inline: every ray's hits are sorted by it, a comparison a few instructions long.
inline bool hitPrecedes(const Point& a, const Point& b) {
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k] < b[k]) return true;
        if (b[k] < a[k]) return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::signbit(a[k]) != std::signbit(b[k])) return std::signbit(a[k]);
    return false;
}

// A node of the k-d tree. Ids follow binary-heap numbering: children of n are 2n+1, 2n+2.
class TreeNode {
public:
    // Known without RTTI: the descent asks it of every node it visits.
    enum class Kind : std::uint8_t { Leaf, Split };

    // Each node owns its own copy of the parameters it was built from.
    TreeNode(SplitParam splitParam, std::uint64_t nodeId, Kind kind);
    // Takes over parameters already owned; cannot fail, so the caller's copy is never lost.
    TreeNode(std::unique_ptr<SplitParam> splitParam, std::uint64_t nodeId, Kind kind) noexcept;
    virtual ~TreeNode();
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    virtual std::string toString() const = 0;

    // floor(log2(nodeId + 1)); the saturated id 2^64 - 1 is depth 64.
    static std::uint64_t nodeDepth(std::uint64_t nodeId);
    // 2n + 1 + index, saturated at 2^64 - 1 (every id past it lies at depth 64 or deeper).
    static std::uint64_t childNodeId(std::uint64_t nodeId, std::uint64_t index);

    const std::uint64_t nodeId;
    const Kind kind;

protected:
    std::unique_ptr<SplitParam> splitParam;
};

std::ostream& operator<<(std::ostream& out, const TreeNode& node);

// Holds the objects of one cell and tests them against a ray in parallel.
class LeafNode final : public TreeNode {
public:
    LeafNode(SplitParam splitParam, std::uint64_t nodeId);
    LeafNode(std::unique_ptr<SplitParam> splitParam, std::uint64_t nodeId) noexcept;
    ~LeafNode() override;

    // Every object of the leaf, points included.
    void getIntersections(const Point& origin, const Point& ray, IntersectionSet& intersections);
    // The leaf's objects by shape, sorted out of its plane events once (the events are then
    // freed): what a prebuilt tree's wide hierarchy is made of, and the leaf's index too.
    const LeafObjects& objects();
    // What the descent tests: the leaf's index, prepared on the leaf's first query (its objects,
    // and the index itself). Null if it is not prepared yet and `mayPrepare` is false.
    const LeafIndex* index(bool mayPrepare);
    // The bytes of the leaf's object lists and of its index, as far as they are made.
    std::size_t indexBytes() const;
    // Whether the leaf was made with no object at all (the builds cut much empty space off): a
    // ray finds nothing in it, and a descent need not load it.
    bool holdsNoObjects() const { return noObjects; }
    std::string toString() const override;

private:
    void prepare();
    OnceFlag objectsOnce;   // done once the objects are sorted out
    OnceFlag geometryOnce;  // done once the index is prepared
    bool noObjects;
    LeafObjects sortedObjects;
    LeafIndex objectIndex;
};

// Cuts its cell by a plane; each child is built on first demand, once.
class SplitNode final : public TreeNode {
public:
    SplitNode(SplitParam splitParam, const Plane& plane, PlaneSelectionAlgorithm::ChildSubsets childSubsets,
              std::uint64_t nodeId);
    // The factory's constructor: it has counted each child's objects already.
    SplitNode(std::unique_ptr<SplitParam> splitParam, const Plane& plane,
              PlaneSelectionAlgorithm::ChildSubsets childSubsets, const std::array<std::uint64_t, 2>& childObjectCounts,
              std::uint64_t nodeId) noexcept;
    ~SplitNode() override;

    std::shared_ptr<TreeNode> getChildNode(std::uint64_t index);
    // The children whose cells the ray can meet (lesser first), built as needed.
    std::vector<std::shared_ptr<TreeNode>> getChildrenForIntersection(const Point& origin, const Point& ray,
                                                                      const Point& inverseRay);
    std::string toString() const override;

    // The children asked for (null where not asked). Builds missing ones unless `mayBuild` is
    // false, in which case a missing child is returned as null too; both large missing children
    // are built side by side. Touches no reference count when both exist.
    std::array<TreeNode*, 2> children(bool lesser, bool greater, bool mayBuild);
    // The child if its build has completed, else null; safe while a build is running.
    const TreeNode* builtChildNode(std::uint64_t index) const;
    TreeNode* builtChildNode(std::uint64_t index);
    // Whether both children are so large that each one's build uses every core by itself:
    // built side by side they would gain little, and hold twice the event lists at once.
    bool buildsChildrenInTurn() const;
    // Writes the debug lines of one descent step.
    void logDescent(const Ray& ray, const std::array<RayRange, 2>& ranges) const;

    const Plane plane;
    const Box boundingBox;

private:
    void buildChild(std::uint64_t index);
    bool buildsBothAtOnce() const;
    std::shared_ptr<TreeNode>& childSlot(std::uint64_t index) { return index == 0 ? lesserChild : greaterChild; }

    // Each slot is written once, by its builder, under its once-flag. Readers come after the
    // flag is done, so the slots themselves need no lock: queries read them on every step of
    // every descent.
    std::shared_ptr<TreeNode> lesserChild;
    std::shared_ptr<TreeNode> greaterChild;
    std::array<OnceFlag, 2> childOnceFlags;
    std::atomic<int> childrenBuilt{0};
    PlaneSelectionAlgorithm::ChildSubsets childSubsets;
    std::optional<std::array<std::uint64_t, 2>> childObjectCounts;
};

// Decides between leaf and split for one node.
class TreeNodeFactory {
public:
    static constexpr std::uint64_t maxRecursionDepth = 64;
    static std::shared_ptr<TreeNode> createTreeNode(const SplitParam& splitParam, std::uint64_t nodeId);
    // The same, handing the parameters over to the node instead of copying them. If it
    // throws, `splitParam` is as it was, so the build can be tried again.
    static std::shared_ptr<TreeNode> createTreeNode(SplitParam&& splitParam, std::uint64_t nodeId);
};

}  // namespace kdtree
