#include "Bindings.h"

#include <kdtree/Box.h>
#include <kdtree/GeometryObject.h>

#include <nanobind/stl/array.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvex {

void bindGeometryObject(nb::module_& module) {
    nb::class_<kdtree::GeometryObject>(module, "GeometryObject")
        .def("vertices", &kdtree::GeometryObject::vertices, "Get the corner vertices of the geometry object.")
        .def(
            "vertex_indices", [](const kdtree::GeometryObject& object) { return object.vertex_indices.toVector(); },
            "Get the indices of the corner vertices.");
}

void bindPlanesAndBoxes(nb::module_& module) {
    nb::enum_<kdtree::Direction>(module, "Direction")
        .value("X", kdtree::X)
        .value("Y", kdtree::Y)
        .value("Z", kdtree::Z);

    nb::class_<kdtree::Plane>(module, "Plane")
        .def(nb::init<>())
        .def_rw("axisCoordinate", &kdtree::Plane::axisCoordinate)
        .def_rw("orientation", &kdtree::Plane::orientation)
        .def("normal", &kdtree::Plane::normal, "returnFlipped"_a = false, "Returns the normal vector for this plane.")
        .def("originPoint", &kdtree::Plane::originPoint, "Returns the origin point of the plane.")
        .def("rayPlaneIntersection", &kdtree::Plane::rayPlaneIntersection, "origin"_a, "inverseRay"_a,
             "Intersects a ray with the plane.")
        // A plain method, not an operator: a non-Plane argument raises TypeError.
        .def("__eq__", [](const kdtree::Plane& self, const kdtree::Plane& other) { return self == other; });

    nb::class_<kdtree::Box>(module, "Box")
        .def(nb::init<>())
        .def_rw("minPoint", &kdtree::Box::minPoint)
        .def_rw("maxPoint", &kdtree::Box::maxPoint)
        .def("rayBoxIntersection", &kdtree::Box::rayBoxIntersection, "origin"_a, "inverseRay"_a,
             "Calculates the intersection points of a ray and a box.")
        .def("surfaceArea", &kdtree::Box::surfaceArea, "Calculates the surface area of a box.")
        .def("splitBox", &kdtree::Box::splitBox, "plane"_a, "Splits this box into two new boxes.")
        .def("clipToVoxel", &kdtree::Box::clipToVoxel, "points"_a, "Clips vertices to this box.");
}

}  // namespace quarvex
