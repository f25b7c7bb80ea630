/*
 * Maps an algorithm choice to the search object that carries it out, and holds the search that
 * never examines its input and answers with a fixed plane.
 */
#include <kdtree/PlaneSelectionAlgorithm.h>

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

std::pair<IndexedVerticesIterator, IndexedVerticesIterator> transformIterator(
    GeometryIndexList::const_iterator first, GeometryIndexList::const_iterator last,
    const std::vector<GeometryObject>& geometry) {
    // The reader keeps a pointer to the geometry, so the vector must outlive both iterators.
    const IndexedVertices read{&geometry};
    return {thrust::make_transform_iterator(first, read), thrust::make_transform_iterator(last, read)};
}

PlaneSelectionAlgorithm::PlaneResult NoTreePlane::findPlane(const SplitParam&) const {
    // The infinite cost marks a plane that was never priced; the child lists are empty but not
    // null.
    return {Plane{0.0, X}, std::numeric_limits<double>::infinity(),
            ChildSubsets{IndexListPair{std::make_unique<GeometryIndexList>(), std::make_unique<GeometryIndexList>()}}};
}

}  // namespace kdtree
