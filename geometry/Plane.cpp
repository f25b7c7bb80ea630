/*
 * Models an axis-aligned plane as one coordinate along one axis, so that axis indexes straight
 * into points and rays, and crossing it costs one subtraction and one multiplication.
 */
#include <kdtree/Plane.h>

#include <cmath>
#include <stdexcept>

namespace kdtree {

std::ostream& operator<<(std::ostream& out, Direction direction) {
    switch (direction) {
        case X: return out << "X";
        case Y: return out << "Y";
        case Z: return out << "Z";
    }
    // A value outside the three axes prints nothing, whereas normal() throws for it.
    return out;
}

Point Plane::normal(bool returnFlipped) const {
    std::array<int, 3> axis{};
    switch (orientation) {
        case X: axis = {1, 0, 0}; break;
        case Y: axis = {0, 1, 0}; break;
        case Z: axis = {0, 0, 1}; break;
        default: throw std::invalid_argument("Unknown Direction enum value used during normal fetching.");
    }
    // Flip in integers so that a zero component stays +0.0.
    const int sign = returnFlipped ? -1 : 1;
    return {double(axis[0] * sign), double(axis[1] * sign), double(axis[2] * sign)};
}

Point Plane::originPoint() const {
    Point point{0.0, 0.0, 0.0};
    point[orientation] = axisCoordinate;
    return point;
}

double Plane::rayPlaneIntersection(const Point& origin, const Point& inverseRay) const {
    // Plane at 5, origin at 1, ray component 2 (inverse 0.5): t = 4 * 0.5 = 2. Negative t lies
    // behind the origin.
    const double t = (axisCoordinate - origin[orientation]) * inverseRay[orientation];
    // An origin in the plane with a parallel ray gives 0 * infinity, NaN, reported as 0.
    return std::isnan(t) ? 0.0 : t;
}

bool Plane::operator==(const Plane& other) const {
    // The tolerance is absolute: from 8 upwards neighbouring doubles lie further apart, so only
    // identical coordinates match.
    return std::abs(axisCoordinate - other.axisCoordinate) < 1e-15 && orientation == other.orientation;
}

std::ostream& operator<<(std::ostream& out, const Plane& plane) {
    return out << "(" << plane.axisCoordinate << ", " << plane.orientation << ")";
}

}  // namespace kdtree
