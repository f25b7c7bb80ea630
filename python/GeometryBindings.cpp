#include "Bindings.h"

#include <kdtree/Box.h>
#include <kdtree/GeometryObject.h>
#include <kdtree/WideKernels.h>

#include <nanobind/stl/array.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvex {

void bindGeometryObject(nb::module_& module) {
    nb::class_<kdtree::GeometryObject>(module, "GeometryObject")
        .def("vertices", &kdtree::GeometryObject::vertices, "Get the corner vertices of the geometry object.")
        .def(
            "vertex_indices", [](const kdtree::GeometryObject& object) { return object.vertex_indices; },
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

void bindWideKernels(nb::module_& module) {
    // Private: for tests that run the same queries on every instruction set.
    module.def("_wideKernelTargets", [] {
        std::vector<std::string> names;
        for (const std::int64_t target : kdtree::wideKernelTargets()) names.emplace_back(kdtree::wideKernelTargetName(target));
        return names;
    }, "The instruction sets the wide kernels can run on here, widest first.");
    module.def("_wideKernelTarget", [] { return std::string(kdtree::wideKernelTarget()); },
               "The instruction set the wide kernels run on now.");
    module.def("_forceWideKernelTarget", [](const std::string& name) {
        if (!kdtree::forceWideKernelTarget(name)) throw nb::value_error("not an instruction set of this build and processor");
    }, "name"_a, "Runs the wide kernels on the named instruction set from now on ('' for the processor's best).");
}

}  // namespace quarvex
