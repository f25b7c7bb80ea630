#include <kdtree/Box.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kdtree {

std::pair<double, double> Box::rayBoxIntersection(const Point& origin, const Point& inverseRay) const {
    Point near{}, far{};
    for (const Direction axis : allDirections) {
        const double tLow = Plane{minPoint[axis], axis}.rayPlaneIntersection(origin, inverseRay);
        const double tHigh = Plane{maxPoint[axis], axis}.rayPlaneIntersection(origin, inverseRay);
        // A direction of -0.0 has the inverse -inf, so it swaps as a negative one.
        const bool negative = inverseRay[axis] < 0;
        near[axis] = negative ? tHigh : tLow;
        far[axis] = negative ? tLow : tHigh;
    }
    const double nearYZ = near[Z] > near[Y] ? near[Z] : near[Y];
    const double entry = nearYZ > near[X] ? nearYZ : near[X];
    const double farYZ = far[Y] > far[Z] ? far[Z] : far[Y];
    const double exit = far[X] > farYZ ? farYZ : far[X];
    return {entry, exit};
}

namespace {

// Where the edge from `current` to `next` crosses the clipping plane: each coordinate kept between
// the edge's ends. Interpolated as it is, t * a + (1 - t) * b with a == b can round an ulp off a;
// a coordinate both ends share (a triangle flat in an axis plane, lying on a cell's face) pushed
// off it would let the next face cut the whole polygon away, and its hits out of the tree. (The
// clipped coordinate is not put on the plane itself: objects clipped to touch a cell's face
// exactly give splits at that face whose one side is only the face, over and over, in dense
// meshes.)
Point crossingPoint(const Point& current, const Point& next, double dCurrent, double dNext) {
    const double t = dNext / (dNext - dCurrent);
    Point crossing{};
    for (const Direction axis : allDirections) {
        const double interpolated = t * current[axis] + (1 - t) * next[axis];
        crossing[axis] = std::clamp(interpolated, std::min(current[axis], next[axis]), std::max(current[axis], next[axis]));
    }
    return crossing;
}

void clipAgainstPlane(const Plane& plane, bool flip, const std::vector<Point>& input, std::vector<Point>& output) {
    const std::size_t n = input.size();
    const Direction axis = plane.orientation;
    const double sign = flip ? -1.0 : 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& current = input[i];
        const Point& next = input[(i + 1) % n];
        const double dCurrent = (current[axis] - plane.axisCoordinate) * sign;
        const double dNext = (next[axis] - plane.axisCoordinate) * sign;
        // ">= 0" keeps points on the face and treats NaN as outside.
        const bool currentInside = dCurrent >= 0;
        const bool nextInside = dNext >= 0;
        if (currentInside && nextInside) {
            output.push_back(next);
        } else if (currentInside) {
            output.push_back(crossingPoint(current, next, dCurrent, dNext));
        } else if (nextInside) {
            output.push_back(crossingPoint(current, next, dCurrent, dNext));
            output.push_back(next);
        } else if (n == 1) {
            throw std::runtime_error("Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel");
        }
    }
}

}  // namespace

std::vector<Point> Box::clipToVoxel(const std::vector<Point>& points) const {
    std::vector<Point> current = points;
    std::vector<Point> scratch;
    scratch.reserve(points.size());
    bool flip = false;
    for (const Direction axis : allDirections) {
        for (const double position : {minPoint[axis], maxPoint[axis]}) {
            std::swap(current, scratch);
            clipAgainstPlane(Plane{position, axis}, flip, scratch, current);
            scratch.clear();
            flip = !flip;
        }
    }
    return current;
}

Box clippedBoundingBox(const Box& cell, std::span<const Point> points) {
    const auto inside = [&cell](const Point& point) {
        for (const Direction axis : allDirections)
            if (!(point[axis] >= cell.minPoint[axis] && point[axis] <= cell.maxPoint[axis])) return false;
        return true;
    };
    for (const Point& point : points)
        if (!inside(point)) return boundingBoxOf(cell.clipToVoxel({points.begin(), points.end()}));
    return boundingBoxOf(points);
}

Box boundingBoxOf(std::span<const Point> points) {
    if (points.empty()) return Box{};
    Box box{points.front(), points.front()};
    for (const Point& point : points) {
        for (const Direction axis : allDirections) {
            if (box.minPoint[axis] > point[axis]) box.minPoint[axis] = point[axis];
            if (box.maxPoint[axis] < point[axis]) box.maxPoint[axis] = point[axis];
        }
    }
    return box;
}

Box boundingBoxOf(std::span<const Box> boxes) {
    if (boxes.empty()) return Box{};
    Box box = boxes.front();
    for (const Box& other : boxes) grow(box, other);
    return box;
}

WaysOut::WaysOut(const Box& bounds, const std::array<Point, 3>& directions) : box(bounds), ways(directions) {
    for (std::size_t way = 0; way < ways.size(); ++way)
        for (const Direction axis : allDirections) inverses[way][axis] = 1 / ways[way][axis];
}

Point WaysOut::soonest(const Point& from) const {
    Point soonestWay = ways[0];
    double shortest = std::numeric_limits<double>::infinity();
    for (std::size_t way = 0; way < ways.size(); ++way) {
        // Where the ray leaves the slabs along the direction and along its opposite: below 0 where
        // it moves away from a slab the point is already beyond. Only a heuristic's numbers: their
        // rounding changes which way is taken, never an answer. (The line's exit and its entry
        // backwards, as rayBoxIntersection gives them; taken through it, contains ran 15 % slower.)
        double along = std::numeric_limits<double>::infinity();
        double against = along;
        for (const Direction axis : allDirections) {
            const bool ahead = ways[way][axis] > 0;
            const double far = ahead ? box.maxPoint[axis] : box.minPoint[axis];
            const double near = ahead ? box.minPoint[axis] : box.maxPoint[axis];
            along = std::min(along, (far - from[axis]) * inverses[way][axis]);
            against = std::min(against, (from[axis] - near) * inverses[way][axis]);
        }
        if (along < shortest) {
            shortest = along;
            soonestWay = ways[way];
        }
        if (against < shortest) {
            shortest = against;
            soonestWay = Point{-ways[way][X], -ways[way][Y], -ways[way][Z]};
        }
    }
    return soonestWay;
}

}  // namespace kdtree
