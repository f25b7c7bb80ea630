#include <kdtree/Log.h>
#include <kdtree/Parallel.h>
#include <kdtree/TreeNode.h>

#include <cmath>
#include <cstdio>
#include <ostream>

namespace kdtree {

namespace {

// A cost as "%f" prints it, formatted only if the line is written: every leaf logs two.
struct PrintfFixed {
    double value;
};

std::ostream& operator<<(std::ostream& out, const PrintfFixed& fixed) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", fixed.value);
    return out << text;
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
    logDebug("TreeNodeFactory: createTreeNode called for nodeId ", nodeId);
    throwIfCancelled();
    if (TreeNode::nodeDepth(nodeId) >= TreeNodeFactory::maxRecursionDepth) {
        logWarning("TreeNodeFactory: Max recursion depth reached, creating LeafNode for nodeId ", nodeId);
        return std::make_shared<LeafNode>(std::move(owned), nodeId);
    }
    const std::uint64_t objects = objectCount(splitParam.geometrySubset);
    forgetSplitObjectCounts();
    auto [plane, planeCost, childSubsets] = splitParam.algorithm->findPlane(splitParam);
    // The search's loops may have been cut short; nothing they made may become a node.
    throwIfCancelled();
    const auto costWithoutSplit = static_cast<double>(objects);
    bool splitFailsToReduceSize = true;
    std::array<std::uint64_t, 2> childCounts{};
    if (!std::isinf(planeCost)) {
        childCounts = childObjectCounts(childSubsets);
        // Counting a list may run a parallel loop of its own; a count cut short would make a
        // wrong leaf. Past this check the node is whole: its makers may keep it.
        throwIfCancelled();
        splitFailsToReduceSize =
            childCounts[0] + childCounts[1] >= objects && (childCounts[0] == 0 || childCounts[1] == 0);
    }
    if (planeCost > costWithoutSplit || splitFailsToReduceSize) {
        logDebug("TreeNodeFactory: Creating LeafNode for nodeId ", nodeId, ", planeCost: ", PrintfFixed{planeCost},
                 ", costWithoutSplit: ", PrintfFixed{costWithoutSplit},
                 ", splitFailsToReduceSize: ", splitFailsToReduceSize ? "true" : "false");
        return std::make_shared<LeafNode>(std::move(owned), nodeId);
    }
    logDebug("TreeNodeFactory: Creating SplitNode for nodeId ", nodeId);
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
