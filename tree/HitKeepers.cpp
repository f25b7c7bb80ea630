#include <kdtree/HitKeepers.h>
#include <kdtree/TreeNode.h>

#include <algorithm>

namespace kdtree {

void AllPoints::finish() { sortUniqueHits(points); }

void ClearParity::finish() {
    std::sort(points.begin(), points.end(), hitPrecedes);
    // Points the order calls equal (a zero's sign apart) count once too.
    for (std::size_t i = 1; i < points.size(); ++i)
        if (!hitPrecedes(points[i - 1], points[i])) clear = false;
}

void AllRecords::finish() {
    // Each point once, as sortUniqueHits keeps it; of the objects that give it, the lowest.
    std::sort(records.begin(), records.end(), [](const ObjectHit& a, const ObjectHit& b) {
        if (hitPrecedes(a.point, b.point)) return true;
        if (hitPrecedes(b.point, a.point)) return false;
        return a.object < b.object;
    });
    records.erase(std::unique(records.begin(), records.end(),
                              [](const ObjectHit& a, const ObjectHit& b) { return a.point == b.point; }),
                  records.end());
    for (ObjectHit& record : records) record.t = callerParameter(*prepared, record.t);
    // Along the ray; a hit's point is origin + t * ray, so records of one t are of one point.
    std::stable_sort(records.begin(), records.end(), [](const ObjectHit& a, const ObjectHit& b) { return a.t < b.t; });
}

}  // namespace kdtree
