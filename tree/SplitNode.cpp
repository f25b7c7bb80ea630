#include <kdtree/HugePages.h>
#include <kdtree/Log.h>
#include <kdtree/Parallel.h>
#include <kdtree/TreeNode.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kdtree {

SplitNode::SplitNode(SplitParam param, const Plane& splitPlane, PlaneSelectionAlgorithm::ChildSubsets subsets,
                     std::uint64_t id)
    : TreeNode(std::move(param), id, Kind::Split),
      plane(splitPlane),
      boundingBox(splitParam->boundingBox),
      childSubsets(std::move(subsets)) {
    logDebug("SplitNode: Constructed with nodeId ", nodeId);
}

SplitNode::SplitNode(std::unique_ptr<SplitParam> param, const Plane& splitPlane,
                     PlaneSelectionAlgorithm::ChildSubsets subsets, const std::array<std::uint64_t, 2>& counts,
                     std::uint64_t id) noexcept
    : TreeNode(std::move(param), id, Kind::Split),
      plane(splitPlane),
      boundingBox(splitParam->boundingBox),
      childSubsets(std::move(subsets)),
      childObjectCounts(counts) {
    // The children's lists now hold every object; this node's own list (as large as both of
    // theirs) would only wait for them to be built. The rest of the parameters is still read.
    splitParam->geometrySubset = GeometrySubset{};
    logDebugNoThrow("SplitNode: Constructed with nodeId ", nodeId);
}

SplitNode::~SplitNode() = default;

const TreeNode* SplitNode::builtChildNode(std::uint64_t index) const {
    if (!childOnceFlags[index].done()) return nullptr;
    return (index == 0 ? lesserChild : greaterChild).get();
}

TreeNode* SplitNode::builtChildNode(std::uint64_t index) {
    return const_cast<TreeNode*>(std::as_const(*this).builtChildNode(index));
}

std::shared_ptr<TreeNode> SplitNode::getChildNode(std::uint64_t index) {
    logDebug("SplitNode: getChildNode(", index, ") called for nodeId ", nodeId);
    // A throwing builder leaves the flag unset, so the next demand retries. The build runs
    // isolated: a thread waiting for the build's own parallel loops (its sorts, its sweeps) takes
    // none of the work around it meanwhile, such as a batch's rays, one of which may need this very
    // child and would wait on its flag, held further down the same thread's stack, forever.
    childOnceFlags[index].call([this, index] {
        const pooledBlocks::BuildScope building(pooledBlocks::BuildScope::Reach::Node);
        tbb::this_task_arena::isolate([&] { buildChild(index); });
    });
    return childSlot(index);
}

void SplitNode::buildChild(std::uint64_t index) {
    logDebug("SplitNode: Building child ", index == 0 ? "min" : "max", " node for nodeId ", nodeId);
    // Made field by field so that the parent's own subset is never copied. The child's
    // subset is moved in; the factory hands it back if the build fails, so the next demand
    // can try again.
    const auto [lowerCell, upperCell] = boundingBox.splitBox(plane);
    SplitParam childParam{
        splitParam->geometry,
        std::visit([index](auto& pair) -> GeometrySubset { return GeometrySubset{std::move(*pair[index])}; },
                   childSubsets),
        index == 0 ? lowerCell : upperCell, static_cast<Direction>((static_cast<int>(splitParam->direction) + 1) % 3),
        splitParam->algorithm};
    std::shared_ptr<TreeNode> child;
    try {
        // The child's objects were counted when this node was made; its build need not count them again.
        std::optional<KnownObjectCount> known;
        if (const auto* events = std::get_if<PlaneEventVector>(&childParam.geometrySubset);
            events != nullptr && childObjectCounts)
            known.emplace(*events, (*childObjectCounts)[index]);
        // A node the factory returns is whole, even if an interrupt has arrived since: it is kept.
        // (Dropping it here would lose its objects, which it has taken over.) The interrupt is
        // seen by the next check of whoever builds on.
        child = TreeNodeFactory::createTreeNode(std::move(childParam), childNodeId(nodeId, index));
    } catch (...) {
        std::visit(
            [&](auto& pair) {
                using Subset = std::remove_reference_t<decltype(*pair[index])>;
                *pair[index] = std::move(std::get<Subset>(childParam.geometrySubset));
            },
            childSubsets);
        throw;
    }
    childSlot(index) = std::move(child);
    std::visit([index](auto& pair) { pair[index].reset(); }, childSubsets);
    // Both builders have read splitParam before counting in; the second one frees it.
    if (childrenBuilt.fetch_add(1) + 1 == 2) splitParam.reset();
}

bool SplitNode::buildsBothAtOnce() const {
    // Two large unbuilt children are built side by side; small ones cost less than the task.
    // With debug lines written, they are built in turn, so that the log reads in order.
    constexpr std::uint64_t concurrentBuildCutoff = 4096;
    // The flags alone: on a built tree every query passes here, and copying a child's
    // pointer would touch its shared count.
    if (!childObjectCounts || childOnceFlags[0].done() || childOnceFlags[1].done()) return false;
    if ((*childObjectCounts)[0] < concurrentBuildCutoff || (*childObjectCounts)[1] < concurrentBuildCutoff)
        return false;
    return !getLogger()->should_log(spdlog::level::debug);
}

bool SplitNode::buildsChildrenInTurn() const {
    // Above this many objects (some 1.5 million events) a node's sweeps and walk keep every core
    // busy; further down, side by side builds pay better, and their lists are small.
    constexpr std::uint64_t largeChildCutoff = 1 << 18;
    // With debug lines written, the extra getChildNode calls would add lines to the log.
    return childObjectCounts && (*childObjectCounts)[0] >= largeChildCutoff &&
           (*childObjectCounts)[1] >= largeChildCutoff && !getLogger()->should_log(spdlog::level::debug);
}

std::array<TreeNode*, 2> SplitNode::children(bool lesser, bool greater, bool mayBuild) {
    const std::array<bool, 2> wanted{lesser, greater};
    std::array<TreeNode*, 2> nodes{};
    std::array<bool, 2> missing{};
    for (std::uint64_t index = 0; index < 2; ++index) {
        if (!wanted[index]) continue;
        if (childOnceFlags[index].done()) {
            // The line getChildNode would write; a built child needs no more of it.
            logDebug("SplitNode: getChildNode(", index, ") called for nodeId ", nodeId);
            nodes[index] = childSlot(index).get();
        } else {
            missing[index] = true;
        }
    }
    if (!mayBuild || (!missing[0] && !missing[1])) return nodes;
    // The children are owned by this node for the tree's life, so plain pointers stay valid.
    if (missing[0] && missing[1] && buildsBothAtOnce()) {
        runBoth([&] { nodes[0] = getChildNode(0).get(); }, [&] { nodes[1] = getChildNode(1).get(); });
        return nodes;
    }
    for (std::uint64_t index = 0; index < 2; ++index)
        if (missing[index]) nodes[index] = getChildNode(index).get();
    return nodes;
}

void SplitNode::logDescent(const Ray& ray, const std::array<RayRange, 2>& ranges) const {
    logDebug("SplitNode: getChildrenForIntersection called for nodeId ", nodeId);
    if (ranges[0].empty() && ranges[1].empty()) {
        logDebug("SplitNode: Ray missed bounding box for nodeId ", nodeId);
    } else if (!ranges[0].empty() && !ranges[1].empty()) {
        logDebug("SplitNode: Plane hit inside bounding box for nodeId ", nodeId);
    } else if (!ray.parallel[plane.orientation] &&
               (plane.axisCoordinate - ray.origin[plane.orientation]) * ray.inverse[plane.orientation] < 0) {
        logDebug("SplitNode: Split plane behind ray origin for nodeId ", nodeId);
    } else if (!ranges[0].empty()) {
        logDebug("SplitNode: Ray hits lesser box for nodeId ", nodeId);
    } else {
        logDebug("SplitNode: Ray hits greater box for nodeId ", nodeId);
    }
}

std::vector<std::shared_ptr<TreeNode>> SplitNode::getChildrenForIntersection(const Point& origin, const Point& ray,
                                                                             const Point& /*inverseRay*/) {
    // The ray is prepared here (its own inverse, the slack of this cell); the tree's descent
    // prepares it once per query instead.
    const Ray prepared(origin, ray, magnitude(boundingBox));
    const std::array<RayRange, 2> ranges = splitRange(prepared, clipToBox(prepared, boundingBox, halfLine), plane);
    logDescent(prepared, ranges);
    std::vector<std::shared_ptr<TreeNode>> met;
    met.reserve(2);
    const std::array<TreeNode*, 2> nodes = children(!ranges[0].empty(), !ranges[1].empty(), true);
    for (std::uint64_t index = 0; index < 2; ++index)
        if (nodes[index] != nullptr) met.push_back(index == 0 ? lesserChild : greaterChild);
    return met;
}

std::string SplitNode::toString() const {
    const TreeNode* lesser = builtChildNode(0);
    const TreeNode* greater = builtChildNode(1);
    std::ostringstream text;
    text << "SplitNode ID:  " << nodeId << ", Depth: " << nodeDepth(nodeId) << ", Plane: " << plane << "\n";
    text << "Children; Lesser: ";
    lesser ? text << lesser->nodeId : text << "None";
    text << "; Greater: ";
    greater ? text << greater->nodeId : text << "None";
    text << "\n";
    if (lesser) text << lesser->toString();
    if (greater) text << greater->toString();
    return text.str();
}

}  // namespace kdtree
