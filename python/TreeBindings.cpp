#include "Arrays.h"
#include "Bindings.h"
#include "Gil.h"

#include <kdtree/Interruptible.h>
#include <kdtree/KDTree.h>
#include <kdtree/Parallel.h>

#include <nanobind/make_iterator.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <optional>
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

// Runs a call that may take long (a build, a batch) without the interpreter lock, on the
// scheduler's workers, while this thread watches for Ctrl-C: a KeyboardInterrupt cancels it.
template <typename Work>
auto interruptible(const Work& work) {
    std::optional<decltype(work())> result;
    {
        ReleasedGil release;
        try {
            kdtree::runInterruptibly([&] { result.emplace(work()); }, interruptPending);
        } catch (const kdtree::Cancelled&) {
            stopIfExiting();
            throw;
        }
    }
    return std::move(*result);
}

// The split planes, each step of the walk building children on the workers as other calls
// build: no Python thread runs the scheduler's loops itself.
class PlaneWalk {
public:
    using value_type = kdtree::PlaneIterator::value_type;

    PlaneWalk() = default;
    explicit PlaneWalk(kdtree::PlaneIterator position) : position(std::move(position)) {}

    value_type operator*() const { return *position; }
    PlaneWalk& operator++() {
        interruptible([this] { return &++position; });
        return *this;
    }
    bool operator==(const PlaneWalk& other) const { return position == other.position; }

private:
    kdtree::PlaneIterator position;
};

void constructFromArrays(KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
    const PointRows points(vertices, "vertices", false);
    const FaceRows rows(faces, "faces");
    const std::span<const Point> vertexRows = points.rows();
    const KDTree::FaceRows faceRows = rows.rows();
    // The arrays stay alive (and referenced) until this call returns.
    ReleasedGil release;
    new (self) KDTree(vertexRows, faceRows, algorithm);
}

void constructFromSequences(KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
    const std::vector<Point> points = pointsFromSequence(vertices, "vertex");
    KDTree::Faces rows = facesFromSequence(faces);
    ReleasedGil release;
    new (self) KDTree(points, std::move(rows), algorithm);
}

// Reading a file runs TetGen in a child process, which can take long on a big or absurd file:
// the call is interruptible, and a tree built before the interrupt was noticed is destroyed.
void constructFromFiles(KDTree* self, const std::string& nodeFilePath, const std::string& faceFilePath,
                        Algorithm algorithm) {
    bool constructed = false;
    try {
        interruptible([&] {
            new (self) KDTree(nodeFilePath, faceFilePath, algorithm);
            constructed = true;
            return true;
        });
    } catch (...) {
        if (constructed) self->~KDTree();
        throw;
    }
}

// A path as the file system takes it: os.fsencode accepts str (undecodable bytes kept by
// Python's surrogate escapes), bytes and os.PathLike, and refuses anything else.
std::string fileSystemPath(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !nb::hasattr(path, "__fspath__"))
        throw nb::next_overload();
    const nb::bytes encoded = nb::cast<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path));
    return std::string(encoded.c_str(), encoded.size());
}

// A query along a built path is short and runs here without the lock; one that must build
// nodes first runs as an interruptible call.
template <typename IfBuilt, typename Query>
auto query(const IfBuilt& ifBuilt, const Query& full) {
    {
        ReleasedGil release;
        if (auto answer = ifBuilt()) return std::move(*answer);
    }
    return interruptible(full);
}

}  // namespace

void bindTree(nb::module_& module) {
    nb::enum_<Algorithm>(module, "PlaneSelectionAlgorithm")
        .value("LOG", Algorithm::LOG)
        .value("LOGSQUARED", Algorithm::LOGSQUARED)
        .value("QUADRATIC", Algorithm::QUADRATIC)
        .value("NOTREE", Algorithm::NOTREE);

    // Iterators hold positions in their tree; keep_alive<0, 1> keeps the tree alive with them.
    // Arrays come first, so that a NumPy array is never read element by element as a sequence;
    // anything else goes on to the list overloads.
    nb::class_<KDTree>(module, "KDTree")
        .def(
            "__init__",
            [](KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
                if (!isArrayLike(vertices) || !isArrayLike(faces)) throw nb::next_overload();
                constructFromArrays(self, vertices, faces, algorithm);
            },
            "vertices"_a, "faces"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, vertices: numpy.typing.ArrayLike, faces: numpy.typing.ArrayLike, "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"),
            "A mesh from arrays: vertices of shape (n, 3) (any real dtype, read as float64) and faces of\n"
            "shape (m, 3) (triangles) or (m, 1) (point objects), of any integer dtype.")
        .def(
            "__init__",
            [](KDTree* self, nb::tuple polySource, Algorithm algorithm) {
                if (nb::len(polySource) != 2 || !isArrayLike(polySource[0]) || !isArrayLike(polySource[1]))
                    throw nb::next_overload();
                constructFromArrays(self, polySource[0], polySource[1], algorithm);
            },
            "polySource"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, polySource: tuple[numpy.typing.ArrayLike, numpy.typing.ArrayLike], "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"))
        .def(
            "__init__",
            [](KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
                if (!isPlainSequence(vertices) || !isPlainSequence(faces)) throw nb::next_overload();
                constructFromSequences(self, vertices, faces, algorithm);
            },
            "vertices"_a, "faces"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, vertices: collections.abc.Sequence[collections.abc.Sequence[float]], "
                    "faces: collections.abc.Sequence[collections.abc.Sequence[int]], "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"))
        .def(
            "__init__",
            [](KDTree* self, nb::tuple polySource, Algorithm algorithm) {
                if (nb::len(polySource) != 2 || !isPlainSequence(polySource[0]) || !isPlainSequence(polySource[1]))
                    throw nb::next_overload();
                constructFromSequences(self, polySource[0], polySource[1], algorithm);
            },
            "polySource"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, polySource: tuple[collections.abc.Sequence[collections.abc.Sequence[float]], "
                    "collections.abc.Sequence[collections.abc.Sequence[int]]], "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"))
        .def(
            "__init__",
            [](KDTree* self, const std::string& nodeFilePath, const std::string& faceFilePath, Algorithm algorithm) {
                constructFromFiles(self, nodeFilePath, faceFilePath, algorithm);
            },
            "nodeFilePath"_a, "faceFilePath"_a, "algorithm"_a = Algorithm::LOG)
        .def(
            "__init__",
            [](KDTree* self, nb::handle nodeFilePath, nb::handle faceFilePath, Algorithm algorithm) {
                constructFromFiles(self, fileSystemPath(nodeFilePath), fileSystemPath(faceFilePath), algorithm);
            },
            "nodeFilePath"_a, "faceFilePath"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, nodeFilePath: str | bytes | os.PathLike, faceFilePath: str | bytes | os.PathLike, "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"),
            "Paths as Python's open takes them: str, bytes or os.PathLike (a pathlib.Path).")
        .def(
            "countIntersections",
            [](KDTree& tree, const Point& origin, const Point& ray) {
                return query([&] { return tree.countIntersectionsIfBuilt(origin, ray); },
                             [&] { return tree.countIntersections(origin, ray); });
            },
            "origin"_a, "ray"_a, "Count intersections of a ray with the KDTree.")
        .def(
            "getIntersections",
            [](KDTree& tree, const Point& origin, const Point& ray) {
                return query([&] { return tree.getIntersectionsIfBuilt(origin, ray); },
                             [&] {
                                 kdtree::IntersectionSet intersections;
                                 tree.getIntersections(origin, ray, intersections);
                                 return std::vector<Point>(intersections.begin(), intersections.end());
                             });
            },
            "origin"_a, "ray"_a, "Get intersection points of a ray with the KDTree.")
        .def(
            "prebuildTree",
            [](KDTree& tree) -> KDTree& {
                interruptible([&] { return &tree.prebuildTree(); });
                return tree;
            },
            nb::rv_policy::reference_internal, "Prebuild the KDTree for faster queries.")
        .def(
            "countIntersectionsBatch",
            [](KDTree& tree, nb::handle origins, nb::handle rays) {
                const PointRows origin(origins, "origins", true);
                const PointRows direction(rays, "rays", false);
                return toNumpy(interruptible([&] { return tree.countIntersectionsBatch(origin.rows(), direction.rows()); }));
            },
            "origins"_a, "rays"_a,
            "Count the intersections of many rays: origins and rays of shape (n, 3) (or one origin of shape\n"
            "(3,) for all), read as float64. Returns an int64 array of n counts, ray i's being\n"
            "countIntersections(origins[i], rays[i]). Rays run in parallel, without the GIL.")
        .def(
            "getIntersectionsBatch",
            [](KDTree& tree, nb::handle origins, nb::handle rays) {
                const PointRows origin(origins, "origins", true);
                const PointRows direction(rays, "rays", false);
                KDTree::HitLists lists =
                    interruptible([&] { return tree.getIntersectionsBatch(origin.rows(), direction.rows()); });
                return nb::make_tuple(toNumpy(std::move(lists.offsets)), toNumpy(std::move(lists.points)));
            },
            "origins"_a, "rays"_a,
            "Get the intersection points of many rays, as countIntersectionsBatch takes them. Returns\n"
            "(offsets, points): int64 offsets of length n + 1 and a float64 (m, 3) array; ray i's points,\n"
            "sorted as getIntersections sorts them, are points[offsets[i]:offsets[i + 1]].")
        // Pickling stores the mesh and the strategy, not the nodes: the copy builds lazily, and
        // answers as the original does. Faces of one size travel as an integer array.
        .def("__getstate__",
             [](const KDTree& tree) {
                 std::vector<Point> vertices = tree.vertexPoints();
                 const auto [first, last] = tree.geometryRange();
                 const std::size_t corners = first == last ? 3 : first->vertex_indices.size();
                 const bool rectangular = std::all_of(first, last, [corners](const kdtree::GeometryObject& object) {
                     return object.vertex_indices.size() == corners;
                 });
                 nb::object faces;
                 if (rectangular) {
                     std::vector<std::int64_t> flat;
                     flat.reserve(static_cast<std::size_t>(last - first) * corners);
                     for (auto object = first; object != last; ++object)
                         flat.insert(flat.end(), object->vertex_indices.begin(), object->vertex_indices.end());
                     faces = nb::cast(toNumpy(std::move(flat))).attr("reshape")(-1, corners);
                 } else {
                     nb::list rows;
                     for (auto object = first; object != last; ++object) rows.append(nb::cast(object->vertex_indices));
                     faces = rows;
                 }
                 return nb::make_tuple(toNumpy(std::move(vertices)), faces, static_cast<int>(tree.getAlgorithm()));
             })
        .def("__setstate__",
             [](KDTree* self, const nb::tuple& state) {
                 if (nb::len(state) != 3) throw nb::value_error("KDTree: a pickled tree is (vertices, faces, algorithm)");
                 const auto algorithm = static_cast<Algorithm>(nb::cast<int>(state[2]));
                 if (isArrayLike(state[1]))
                     constructFromArrays(self, state[0], state[1], algorithm);
                 else
                     constructFromSequences(self, state[0], state[1], algorithm);
             })
        .def(
            "contains",
            [](KDTree& tree, nb::handle points) {
                const PointRows rows(points, "points", false);
                return toNumpyBool(interruptible([&] { return tree.contains(rows.rows()); }));
            },
            "points"_a,
            "Whether each point lies inside the mesh: points of shape (n, 3) in, a bool array out. For\n"
            "closed meshes: three rays from each point, in fixed directions, vote by the parity of their\n"
            "crossings, so a ray through an edge or a vertex is outvoted; points on the surface may go\n"
            "either way. For an open mesh the answer is the same vote (inside where most of the three\n"
            "rays cross it an odd number of times), which has no geometric meaning. In parallel, without\n"
            "the GIL.")
        .def("leafIndexBytes", &KDTree::leafIndexBytes,
             "Bytes held by the indices of the leaves prepared so far (each leaf builds its index on\n"
             "the first query that reaches it).")
        .def(
            "printTree", [](const KDTree& tree) { nb::print(nb::str(treeText(tree).c_str())); },
            "Print the KDTree structure.")
        .def("__str__", &treeText, "String representation of the KDTree.")
        .def(
            "planes",
            [module](KDTree& tree) {
                const auto [first, last] = interruptible([&] { return tree.planeRange(); });
                return nb::make_iterator(module, "plane_iterator", PlaneWalk(first), PlaneWalk(last));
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
