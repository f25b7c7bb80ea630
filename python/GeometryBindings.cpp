/*
 * Exposes the geometry types and the instruction-set switches of the wide kernels to Python. Each
 * function registers its part on the module it is handed and keeps no state of its own. Most
 * methods are bound directly to the C++ members, with lambdas where a value has to be copied out
 * or converted first. The nanobind/stl headers supply the casters that turn arrays, pairs, strings
 * and vectors into Python values and back, by copy; without them such signatures could not be
 * called from Python.
 */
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

// With no nb::init registered, calling the class from Python raises TypeError. The index lambda
// builds a std::vector because that is a type the included casters can turn into a list.
void bindGeometryObject(nb::module_& module) {
    nb::class_<kdtree::GeometryObject>(module, "GeometryObject",
                                       "One object of a tree's mesh, as KDTree.geometry() yields it (a copy):\n"
                                       "a triangle (three corners) or a point object (one). Not made from Python.")
        .def("vertices", &kdtree::GeometryObject::vertices,
             "Get the corner vertices of the geometry object.\n"
             "The object's corners as a list of [x, y, z] lists of floats, in the order of its vertex\n"
             "indices: three for a triangle, one for a point object.")
        .def(
            "vertex_indices", [](const kdtree::GeometryObject& object) { return object.vertex_indices.toVector(); },
            "Get the indices of the corner vertices.\n"
            "The indices of the object's corners into the mesh's vertices, as a list of ints: the\n"
            "object's row of `faces`, or of the .face file numbered from 0.");
}

// Registration order matters for the generated signatures: Direction comes before Plane, which
// uses it, and Plane before Box, whose splitBox takes one. A type not yet registered would appear
// there under its C++ name.
void bindPlanesAndBoxes(nb::module_& module) {
    // The values are not exported to the module, so Python reaches them as Direction.X and not as
    // a bare X.
    nb::enum_<kdtree::Direction>(module, "Direction", "An axis of the coordinates: X, Y or Z (0, 1, 2).")
        .value("X", kdtree::X)
        .value("Y", kdtree::Y)
        .value("Z", kdtree::Z);

    // Rays come in as inverses, so a crossing costs a multiplication: for the plane x = 2, origin
    // x = 0 and direction x = 4, the inverse is 0.25 and t = (2 - 0) * 0.25 = 0.5.
    nb::class_<kdtree::Plane>(module, "Plane",
                              "An axis-aligned plane: the points whose coordinate on `orientation` is\n"
                              "`axisCoordinate`. KDTree.planes() yields the split planes of a tree; planes compare\n"
                              "equal (==) when their orientations are the same and their coordinates differ by less\n"
                              "than 1e-15.")
        .def(nb::init<>(), "The plane x = 0; set axisCoordinate and orientation to move it.")
        // By value: the packed plane's coordinate may not be eight-byte aligned for a reference.
        .def_prop_rw(
            "axisCoordinate", [](const kdtree::Plane& plane) { return plane.axisCoordinate; },
            [](kdtree::Plane& plane, double coordinate) { plane.axisCoordinate = coordinate; },
            "float: the plane's coordinate on its axis.")
        .def_rw("orientation", &kdtree::Plane::orientation, "Direction: the axis the plane is normal to.")
        .def("normal", &kdtree::Plane::normal, "returnFlipped"_a = false,
             "Returns the normal vector for this plane.\n"
             "The plane's unit normal as [x, y, z] floats, pointing along the positive axis, or along the\n"
             "negative one when returnFlipped is true; components are exactly 1, -1 or 0.0.")
        .def("originPoint", &kdtree::Plane::originPoint,
             "Returns the origin point of the plane.\n"
             "The plane's point nearest the origin, as [x, y, z] floats: axisCoordinate on its axis, 0 on\n"
             "the others.")
        .def("rayPlaneIntersection", &kdtree::Plane::rayPlaneIntersection, "origin"_a, "inverseRay"_a,
             "Intersects a ray with the plane.\n"
             "The ray parameter t at which the ray crosses the plane, as a float: origin is a point of\n"
             "three floats and inverseRay the ray's componentwise inverse (1 / ray[i]: inf where a\n"
             "component is 0). inf or -inf for a ray parallel to the plane, 0.0 for a ray in it.")
        // A plain method, not an operator: a non-Plane argument raises TypeError.
        .def("__eq__", [](const kdtree::Plane& self, const kdtree::Plane& other) { return self == other; });

    // The corners are converted by copy, so changing one element of box.minPoint in Python alters
    // only a temporary list; assign a whole new list instead. As an example of splitBox, a box
    // from (0, 0, 0) to (4, 2, 2) cut by the plane x = 1 gives a lower box with x from 0 to 1 and
    // an upper one from 1 to 4.
    nb::class_<kdtree::Box>(module, "Box",
                            "An axis-aligned box from minPoint to maxPoint: a node's cell, as KDTree.planes() yields\n"
                            "them. minPoint <= maxPoint is not enforced.")
        .def(nb::init<>(), "The empty box at the origin; set minPoint and maxPoint to size it.")
        .def_rw("minPoint", &kdtree::Box::minPoint, "[x, y, z] floats: the box's lowest corner.")
        .def_rw("maxPoint", &kdtree::Box::maxPoint, "[x, y, z] floats: the box's highest corner.")
        .def("rayBoxIntersection", &kdtree::Box::rayBoxIntersection, "origin"_a, "inverseRay"_a,
             "Calculates the intersection points of a ray and a box.\n"
             "Where a ray enters and leaves the box, as a tuple (tEntry, tExit) of floats: origin is a\n"
             "point of three floats, inverseRay the ray's componentwise inverse (1 / ray[i]). The ray\n"
             "misses the box when tEntry > tExit; t may be negative (behind the origin).")
        .def("surfaceArea", &kdtree::Box::surfaceArea,
             "Calculates the surface area of a box.\nThe area of its six faces, as a float.")
        .def("splitBox", &kdtree::Box::splitBox, "plane"_a,
             "Splits this box into two new boxes.\n"
             "The two boxes the plane cuts this one into, as a tuple (lower, upper) of Box: the lower\n"
             "one ends at the plane's coordinate on its axis, the upper one starts there.")
        .def("clipToVoxel", &kdtree::Box::clipToVoxel, "points"_a,
             "Clips vertices to this box.\n"
             "The part of a convex polygon inside the box: points is a list of [x, y, z] corners in\n"
             "order, and the clipped polygon's corners come back the same way (an empty list when the\n"
             "polygon lies outside). Raises RuntimeError where a single point lies outside the box.");
}

// The three functions are meant to be used together: list the targets, note the current one, force
// another. A forced target stays in effect after the call, so a test should put the noted one
// back.
void bindWideKernels(nb::module_& module) {
    // Private: for tests that run the same queries on every instruction set.
    module.def("_wideKernelTargets", [] {
        std::vector<std::string> names;
        // Targets are integers on the C++ side; Python sees only their names, in the order
        // wideKernelTargets gives them.
        for (const std::int64_t target : kdtree::wideKernelTargets()) names.emplace_back(kdtree::wideKernelTargetName(target));
        return names;
    }, "The instruction sets the wide kernels can run on here, widest first.");
    // The name is copied into a std::string, so the Python str does not depend on the kernel's own
    // storage.
    module.def("_wideKernelTarget", [] { return std::string(kdtree::wideKernelTarget()); },
               "The instruction set the wide kernels run on now.");
    module.def("_forceWideKernelTarget", [](const std::string& name) {
        // A false result means the name was not accepted. Raising ValueError keeps a test from
        // going on in the belief that it runs on the instruction set it asked for.
        if (!kdtree::forceWideKernelTarget(name)) throw nb::value_error("not an instruction set of this build and processor");
    }, "name"_a, "Runs the wide kernels on the named instruction set from now on ('' for the processor's best).");
}

}  // namespace quarvex
