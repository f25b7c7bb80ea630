#include <kdtree/HitKeepers.h>
#include <kdtree/TreeNode.h>

#include <algorithm>

namespace kdtree {

namespace {

// Hits in the order sortUniqueHits gives their points; of one point, by object. A function
// object, which the sorts inline.
constexpr auto byPointThenObject = [](const ObjectHit& a, const ObjectHit& b) {
    if (hitPrecedes(a.point, b.point)) return true;
    if (hitPrecedes(b.point, a.point)) return false;
    return a.object < b.object;
};

}  // namespace

void AllPoints::finish() { sortUniqueHits(points); }

void ClearParity::finish() {
    std::sort(crossings.begin(), crossings.end(), byPointThenObject);
    // A triangle tested twice crosses at the same point twice, the same bits: kept once.
    crossings.erase(std::unique(crossings.begin(), crossings.end(),
                                [](const ObjectHit& a, const ObjectHit& b) {
                                    return a.object == b.object && a.point == b.point;
                                }),
                    crossings.end());
    // Two triangles' points the order calls equal (a zero's sign apart) count once: not clear.
    for (std::size_t i = 1; i < crossings.size(); ++i)
        if (!hitPrecedes(crossings[i - 1].point, crossings[i].point)) clear = false;
}

void AllRecords::finish() {
    // Each point once, as sortUniqueHits keeps it; of the objects that give it, the lowest.
    std::sort(records.begin(), records.end(), byPointThenObject);
    records.erase(std::unique(records.begin(), records.end(),
                              [](const ObjectHit& a, const ObjectHit& b) { return a.point == b.point; }),
                  records.end());
    for (ObjectHit& record : records) record.t = callerParameter(*prepared, record.t);
    // Along the ray; a hit's point is origin + t * ray, so records of one t are of one point.
    std::stable_sort(records.begin(), records.end(), [](const ObjectHit& a, const ObjectHit& b) { return a.t < b.t; });
}

}  // namespace kdtree
