#pragma once

#include <array>
#include <cstdint>
#include <ostream>

namespace kdtree {

// A point or a vector; a Direction indexes it directly.
using Point = std::array<double, 3>;

enum Direction : std::int32_t { X = 0, Y = 1, Z = 2 };

// The axis order of every per-axis loop.
inline constexpr std::array<Direction, 3> allDirections{X, Y, Z};

std::ostream& operator<<(std::ostream& out, Direction direction);

// Four-byte aligned: a plane takes 12 bytes instead of 16, and an event that holds one
// (SplitParam.h) 20 instead of 32; event lists are most of a large build's memory. Read the
// coordinate by value: a reference to it may not be eight-byte aligned.
#pragma pack(push, 4)
struct Plane {
    double axisCoordinate = 0.0;
    Direction orientation = X;

    // Unit normal; components are exactly 1, -1 or +0.0.
    Point normal(bool returnFlipped = false) const;
    Point originPoint() const;
    // Ray parameter of the crossing; 0.0 where the ray lies in the plane (0 * inf).
    double rayPlaneIntersection(const Point& origin, const Point& inverseRay) const;

    bool operator==(const Plane& other) const;
};
#pragma pack(pop)
static_assert(sizeof(Plane) == 12 && alignof(Plane) == 4);

std::ostream& operator<<(std::ostream& out, const Plane& plane);

}  // namespace kdtree
