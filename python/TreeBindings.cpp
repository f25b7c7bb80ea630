#include "Bindings.h"

#include <kdtree/KDTree.h>

#include <nanobind/make_iterator.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <sstream>

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvex {

namespace {

using kdtree::KDTree;
using kdtree::Point;
using Algorithm = kdtree::PlaneSelectionAlgorithm::Algorithm;

std::string treeText(const KDTree& tree) {
    std::ostringstream text;
    text << tree;
    return text.str();
}

}  // namespace

void bindTree(nb::module_& module) {
    nb::enum_<Algorithm>(module, "PlaneSelectionAlgorithm")
        .value("LOG", Algorithm::LOG)
        .value("LOGSQUARED", Algorithm::LOGSQUARED)
        .value("QUADRATIC", Algorithm::QUADRATIC)
        .value("NOTREE", Algorithm::NOTREE);

    // Iterators hold positions in their tree; keep_alive<0, 1> keeps the tree alive with them.
    nb::class_<KDTree>(module, "KDTree")
        .def(nb::init<const std::vector<Point>&, const KDTree::Faces&, Algorithm>(), "vertices"_a, "faces"_a,
             "algorithm"_a = Algorithm::LOG)
        .def(nb::init<kdtree::PolyhedralSource, Algorithm>(), "polySource"_a, "algorithm"_a = Algorithm::LOG)
        .def(nb::init<const std::string&, const std::string&, Algorithm>(), "nodeFilePath"_a, "faceFilePath"_a,
             "algorithm"_a = Algorithm::LOG)
        .def("countIntersections", &KDTree::countIntersections, "origin"_a, "ray"_a,
             "Count intersections of a ray with the KDTree.")
        .def(
            "getIntersections",
            [](KDTree& tree, const Point& origin, const Point& ray) {
                kdtree::IntersectionSet intersections;
                tree.getIntersections(origin, ray, intersections);
                return std::vector<Point>(intersections.begin(), intersections.end());
            },
            "origin"_a, "ray"_a, "Get intersection points of a ray with the KDTree.")
        .def("prebuildTree", &KDTree::prebuildTree, nb::rv_policy::reference_internal,
             "Prebuild the KDTree for faster queries.")
        .def(
            "printTree", [](const KDTree& tree) { nb::print(nb::str(treeText(tree).c_str())); },
            "Print the KDTree structure.")
        .def("__str__", &treeText, "String representation of the KDTree.")
        .def(
            "planes",
            [module](KDTree& tree) {
                const auto [first, last] = tree.planeRange();
                return nb::make_iterator(module, "plane_iterator", first, last);
            },
            nb::keep_alive<0, 1>(), "Iterate over the planes in the KDTree.")
        .def(
            "geometry",
            [module](const KDTree& tree) {
                const auto [first, last] = tree.geometryRange();
                return nb::make_iterator<nb::rv_policy::copy>(module, "geometry_iterator", first, last);
            },
            nb::keep_alive<0, 1>(), "Get the geometry objects of the KDTree.");
}

}  // namespace quarvex
