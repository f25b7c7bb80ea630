#include <kdtree/PlaneSelectionAlgorithm.h>

#include <cmath>
#include <stdexcept>

namespace kdtree {

PlaneSelectionAlgorithm::~PlaneSelectionAlgorithm() = default;

std::shared_ptr<PlaneSelectionAlgorithm> PlaneSelectionAlgorithm::create(Algorithm algorithm) {
    switch (algorithm) {
        case NOTREE: return std::make_shared<NoTreePlane>();
        case QUADRATIC: return std::make_shared<SquaredPlane>();
        case LOGSQUARED: return std::make_shared<LogNSquaredPlane>();
        case LOG: return std::make_shared<LogNPlane>();
    }
    throw std::runtime_error("Unknown algorithm");
}

std::pair<double, bool> PlaneSelectionAlgorithm::calculateCost(const Box& cell, const Plane& plane,
                                                               std::uint64_t leftCount, std::uint64_t rightCount,
                                                               std::uint64_t planarCount) {
    const Direction axis = plane.orientation;
    if (plane.axisCoordinate == cell.minPoint[axis] || plane.axisCoordinate == cell.maxPoint[axis])
        return {std::numeric_limits<double>::infinity(), false};
    const auto [lower, upper] = cell.splitBox(plane);
    const double area = cell.surfaceArea();
    const double pL = lower.surfaceArea() / area;
    const double pR = upper.surfaceArea() / area;
    const auto leftWithPlanar = static_cast<double>(leftCount + planarCount);
    const auto rightWithPlanar = static_cast<double>(rightCount + planarCount);
    const auto left = static_cast<double>(leftCount);
    const auto right = static_cast<double>(rightCount);
    const double costLeft = intersectionCost * (pL * leftWithPlanar + pR * right) + traversalCost;
    const double costRight = intersectionCost * (pR * rightWithPlanar + pL * left) + traversalCost;
    const double factor = (leftCount == 0 || rightCount == 0) ? emptySideFactor : 1.0;
    if (costRight < costLeft || std::isnan(costLeft) || std::isnan(costRight)) return {factor * costRight, false};
    return {factor * costLeft, true};
}

std::pair<IndexedVerticesIterator, IndexedVerticesIterator> transformIterator(
    GeometryIndexList::const_iterator first, GeometryIndexList::const_iterator last,
    const std::vector<GeometryObject>& geometry) {
    const IndexedVertices read{&geometry};
    return {thrust::make_transform_iterator(first, read), thrust::make_transform_iterator(last, read)};
}

PlaneSelectionAlgorithm::PlaneResult NoTreePlane::findPlane(const SplitParam&) const {
    return {Plane{0.0, X}, std::numeric_limits<double>::infinity(),
            ChildSubsets{IndexListPair{std::make_unique<GeometryIndexList>(), std::make_unique<GeometryIndexList>()}}};
}

}  // namespace kdtree
