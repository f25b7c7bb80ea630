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

// The split's own counts where it left them, else a count of each list.
std::array<std::uint64_t, 2> childObjectCounts(const PlaneSelectionAlgorithm::ChildSubsets& subsets) {
    if (const auto* events = std::get_if<PlaneSelectionAlgorithm::EventListPair>(&subsets);
        events != nullptr && (*events)[0] && (*events)[1]) {
        if (const auto counted = takeSplitObjectCounts(*(*events)[0], *(*events)[1])) return *counted;
    }
    const auto count = [&subsets](std::size_t index) {
        return std::visit(
            [index](const auto& pair) -> std::uint64_t { return pair[index] ? objectCount(*pair[index]) : 0; },
            subsets);
    };
    return {count(0), count(1)};
}

std::shared_ptr<TreeNode> createNode(std::unique_ptr<SplitParam>& owned, std::uint64_t nodeId) {
    const SplitParam& splitParam = *owned;
    const std::string id = std::to_string(nodeId);
    logDebug("TreeNodeFactory: createTreeNode called for nodeId ", id);
    if (TreeNode::nodeDepth(nodeId) >= TreeNodeFactory::maxRecursionDepth) {
        logWarning("TreeNodeFactory: Max recursion depth reached, creating LeafNode for nodeId ", id);
        return std::make_shared<LeafNode>(std::move(owned), nodeId);
    }
    const std::uint64_t objects = objectCount(splitParam.geometrySubset);
    forgetSplitObjectCounts();
    auto [plane, planeCost, childSubsets] = splitParam.algorithm->findPlane(splitParam);
    const auto costWithoutSplit = static_cast<double>(objects);
    bool splitFailsToReduceSize = true;
    std::array<std::uint64_t, 2> childCounts{};
    if (!std::isinf(planeCost)) {
        childCounts = childObjectCounts(childSubsets);
        splitFailsToReduceSize =
            childCounts[0] + childCounts[1] >= objects && (childCounts[0] == 0 || childCounts[1] == 0);
    }
    if (planeCost > costWithoutSplit || splitFailsToReduceSize) {
        logDebug("TreeNodeFactory: Creating LeafNode for nodeId ", id, ", planeCost: ", printfFixed(planeCost),
                 ", costWithoutSplit: ", printfFixed(costWithoutSplit),
                 ", splitFailsToReduceSize: ", splitFailsToReduceSize ? "true" : "false");
        return std::make_shared<LeafNode>(std::move(owned), nodeId);
    }
    logDebug("TreeNodeFactory: Creating SplitNode for nodeId ", id);
    return std::make_shared<SplitNode>(std::move(owned), plane, std::move(childSubsets), childCounts, nodeId);
}

}  // namespace

std::shared_ptr<TreeNode> TreeNodeFactory::createTreeNode(const SplitParam& splitParam, std::uint64_t nodeId) {
    auto owned = std::make_unique<SplitParam>(splitParam);
    return createNode(owned, nodeId);
}

std::shared_ptr<TreeNode> TreeNodeFactory::createTreeNode(SplitParam&& splitParam, std::uint64_t nodeId) {
    // The node takes the parameters over only once nothing else can fail (the node
    // constructors that take them cannot); until then they go back to the caller.
    auto owned = std::make_unique<SplitParam>(std::move(splitParam));
    try {
        return createNode(owned, nodeId);
    } catch (...) {
        if (owned) splitParam = std::move(*owned);
        throw;
    }
}

}  // namespace kdtree
