#include <kdtree/Log.h>
#include <kdtree/TreeNode.h>

#include <cmath>
#include <cstdio>

namespace kdtree {

namespace {

std::string printfFixed(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

std::uint64_t childObjectCount(const PlaneSelectionAlgorithm::ChildSubsets& subsets, std::size_t index) {
    return std::visit(
        [index](const auto& pair) -> std::uint64_t { return pair[index] ? objectCount(*pair[index]) : 0; },
        subsets);
}

// `splitParam` is read throughout and handed to the node (copied or moved) at the very end.
template <typename Param>
std::shared_ptr<TreeNode> createNode(Param&& splitParam, std::uint64_t nodeId) {
    const std::string id = std::to_string(nodeId);
    logDebug("TreeNodeFactory: createTreeNode called for nodeId ", id);
    if (TreeNode::nodeDepth(nodeId) >= TreeNodeFactory::maxRecursionDepth) {
        logWarning("TreeNodeFactory: Max recursion depth reached, creating LeafNode for nodeId ", id);
        return std::make_shared<LeafNode>(std::forward<Param>(splitParam), nodeId);
    }
    const std::uint64_t objects = objectCount(splitParam.geometrySubset);
    auto [plane, planeCost, childSubsets] = splitParam.algorithm->findPlane(splitParam);
    const auto costWithoutSplit = static_cast<double>(objects);
    bool splitFailsToReduceSize = true;
    if (!std::isinf(planeCost)) {
        const std::uint64_t lesserCount = childObjectCount(childSubsets, 0);
        const std::uint64_t greaterCount = childObjectCount(childSubsets, 1);
        splitFailsToReduceSize = lesserCount + greaterCount >= objects && (lesserCount == 0 || greaterCount == 0);
    }
    if (planeCost > costWithoutSplit || splitFailsToReduceSize) {
        logDebug("TreeNodeFactory: Creating LeafNode for nodeId ", id, ", planeCost: ", printfFixed(planeCost),
                 ", costWithoutSplit: ", printfFixed(costWithoutSplit),
                 ", splitFailsToReduceSize: ", splitFailsToReduceSize ? "true" : "false");
        return std::make_shared<LeafNode>(std::forward<Param>(splitParam), nodeId);
    }
    logDebug("TreeNodeFactory: Creating SplitNode for nodeId ", id);
    return std::make_shared<SplitNode>(std::forward<Param>(splitParam), plane, std::move(childSubsets), nodeId);
}

}  // namespace

std::shared_ptr<TreeNode> TreeNodeFactory::createTreeNode(const SplitParam& splitParam, std::uint64_t nodeId) {
    return createNode(splitParam, nodeId);
}

std::shared_ptr<TreeNode> TreeNodeFactory::createTreeNode(SplitParam&& splitParam, std::uint64_t nodeId) {
    return createNode(std::move(splitParam), nodeId);
}

}  // namespace kdtree
