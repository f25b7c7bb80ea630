/*
 * Exposes the k-d tree to Python through nanobind: bindTree registers the result classes, the
 * strategy enum and the tree class with its queries. A call reads its Python arguments into C++
 * rows while it holds the interpreter lock, does the native work without it, and makes NumPy
 * arrays or Python objects once the lock is back. Batches, builds and file reads go through
 * interruptible, which polls for Ctrl-C; single-ray queries go through query, which first tries
 * the nodes already built. Constructors and unpickling build the tree in place, in storage
 * nanobind has allocated but not initialized.
 */
#include "Arrays.h"
#include "Bindings.h"
#include "Gil.h"

#include <kdtree/Interruptible.h>
#include <kdtree/KDTree.h>
#include <kdtree/Parallel.h>

#include <nanobind/make_iterator.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvex {

namespace {

using kdtree::KDTree;
using kdtree::Point;
using Algorithm = kdtree::PlaneSelectionAlgorithm::Algorithm;

// The one source of the tree's text for both __str__ and printTree, so the two cannot differ. It
// streams the tree while holding the interpreter lock, unlike the queries.
std::string treeText(const KDTree& tree) {
    std::ostringstream text;
    text << tree;
    return text.str();
}

// Runs a call that may take long (a build, a batch) without the interpreter lock, on the
// scheduler's workers, while this thread watches for Ctrl-C: a KeyboardInterrupt cancels it.
template <typename Work>
auto interruptible(const Work& work) {
    // An optional, because the value is produced inside a callback and its type need not be
    // default constructible. Work must return an object: an optional of void or of a reference
    // does not compile, which is why callers with nothing to return give true or a pointer. It is
    // declared outside the inner block so that it outlives the released lock.
    std::optional<decltype(work())> result;
    {
        // The caller must hold the lock here, since its thread state is saved. The inner block
        // decides when the lock comes back: at its closing brace, or while an exception unwinds
        // through it, and in both cases before any Python object is touched again.
        ReleasedGil release;
        try {
            // interruptPending takes the lock for a moment at each poll, runs Python's signal
            // handlers and gives it back, so other Python threads can run between polls. The
            // exception of a pressed Ctrl-C stays set in this thread's Python state while the work
            // is cancelled.
            kdtree::runInterruptibly([&] { result.emplace(work()); }, interruptPending);
        } catch (const kdtree::Cancelled&) {
            // Has to come before the block ends: a thread stopped here during the interpreter's
            // exit sleeps for good, and must not hold the lock while it does. When the interpreter
            // is not exiting, or on the main thread, this returns and the cancellation goes on as
            // an ordinary exception.
            stopIfExiting();
            // Leaving the block takes the lock back first, so the exception reaches the binding
            // layer in a thread that may use Python again.
            throw;
        }
    }
    // Reached only when no exception was thrown, so the callback has filled the result. Moving it
    // out avoids copying the large vectors of a batch.
    return std::move(*result);
}

// The split planes, each step of the walk building children on the workers as other calls
// build: no Python thread runs the scheduler's loops itself.
class PlaneWalk {
public:
    using value_type = kdtree::PlaneIterator::value_type;

    PlaneWalk() = default;
    // Wraps either end of the range that planeRange gives; the Python iterator walks from one
    // PlaneWalk to the other.
    explicit PlaneWalk(kdtree::PlaneIterator position) : position(std::move(position)) {}

    // Returns by value, so what Python receives does not refer into the iterator, whose position
    // changes at the next step.
    value_type operator*() const { return *position; }
    PlaneWalk& operator++() {
        // The advance may have to build nodes, so it runs like any long call and can be cancelled.
        // The lambda returns the address of the position because interruptible cannot store a
        // reference; the pointer itself is dropped.
        interruptible([this] { return &++position; });
        return *this;
    }
    // nanobind's iterator compares with the end before it reads an element, so this is what ends a
    // Python for loop. Only the positions matter, as the wrapper has no other state.
    bool operator==(const PlaneWalk& other) const { return position == other.position; }

private:
    // A position inside a tree, valid only while that tree lives. Nothing here owns the tree: the
    // keep_alive on planes is what holds it.
    kdtree::PlaneIterator position;
};

// Shared by the two array overloads and by unpickling. self points to raw storage, so the function
// must either construct a tree there or throw without leaving one. The build is not polled for
// Ctrl-C; a signal is handled once control is back in Python.
void constructFromArrays(KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
    // The readers deal with Python objects and therefore come before the lock is released. The
    // name is there for error messages, and false means that a single row does not stand for many,
    // as it may for the origins of a batch.
    const PointRows points(vertices, "vertices", false);
    const FaceRows rows(faces, "faces");
    // Views into the readers' data, not copies, so points and rows must outlive the constructor
    // call that reads them.
    const std::span<const Point> vertexRows = points.rows();
    const KDTree::FaceRows faceRows = rows.rows();
    // The arrays stay alive (and referenced) until this call returns.
    ReleasedGil release;
    // Locals are destroyed in reverse order: release goes first and takes the lock back, then the
    // array readers drop their references with the lock held. Declaring release above them would
    // turn that round. The same order holds when the constructor throws.
    new (self) KDTree(vertexRows, faceRows, algorithm);
}

// The list counterpart of constructFromArrays. Elements are converted one by one into C++ vectors
// under the lock, and a bad element throws here, before anything has been constructed in self.
void constructFromSequences(KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
    const std::vector<Point> points = pointsFromSequence(vertices, "vertex");
    KDTree::Faces rows = facesFromSequence(faces);
    // From here on only C++ data is used: both vectors are complete and refer to no Python object.
    ReleasedGil release;
    // The faces are handed over by move, as this function has no more use for them, while the
    // points are passed as a const vector.
    new (self) KDTree(points, std::move(rows), algorithm);
}

// For error messages only: the bare name of the object's type, such as str for a string, without
// its module. It needs the interpreter lock.
std::string typeName(nb::handle object) { return nb::cast<std::string>(nb::handle(Py_TYPE(object.ptr())).attr("__name__")); }

// A pickled strategy is the int of a PlaneSelectionAlgorithm; anything else (a bool among them)
// is a damaged or foreign state.
Algorithm pickledAlgorithm(nb::handle value) {
    // In Python bool is a subclass of int, so PyLong_Check alone would accept True and read it as
    // the number 1. The separate test turns it into a type error.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw nb::type_error(("KDTree: a pickled tree's algorithm is an int, not " + typeName(value)).c_str());
    // Set to 1 or -1 by the conversion when the int does not fit a long long. For 2**70 the
    // function returns -1, raises nothing and sets this to 1, so the flag is the only sign of such
    // a value.
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is both a legal result and the error result, so the pending Python exception decides. A
    // pickled -1 raises nothing and goes on to the range check.
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    // The overflow test has to be part of this condition, because the number is then only the
    // placeholder -1. The bounds rely on NOTREE being the lowest enumerator and LOG the highest; a
    // strategy added outside them would be refused here until they are changed. The message prints
    // the original Python value, so an int too large for C++ still appears in full.
    if (overflow != 0 || number < Algorithm::NOTREE || number > Algorithm::LOG)
        throw nb::value_error(("KDTree: a pickled tree's algorithm is " + std::to_string(int{Algorithm::NOTREE}) +
                               " to " + std::to_string(int{Algorithm::LOG}) + " (a PlaneSelectionAlgorithm), not " +
                               nb::cast<std::string>(nb::str(value)))
                                  .c_str());
    // The cast comes after the range check, so no number beyond the two end strategies becomes an
    // Algorithm.
    return static_cast<Algorithm>(number);
}

// Faces that are not all triangles or all points are pickled as lists, beside the vertex array.
void constructFromPickledLists(KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
    // The vertices still come as an array in this form of the state; only the faces are lists.
    const PointRows points(vertices, "vertices", false);
    const std::span<const Point> rows = points.rows();
    // Copies the rows into a vector, since the faces are a KDTree::Faces here and this constructor
    // is the one constructFromSequences uses, which takes its points as a vector.
    const std::vector<Point> vertexList(rows.begin(), rows.end());
    KDTree::Faces faceList = facesFromSequence(faces);
    nb::gil_scoped_release release;
    new (self) KDTree(vertexList, std::move(faceList), algorithm);
}

// Reading a file runs TetGen in a child process, which can take long on a big or absurd file:
// the call is interruptible, and a tree built before the interrupt was noticed is destroyed.
void constructFromFiles(KDTree* self, const std::string& nodeFilePath, const std::string& faceFilePath,
                        Algorithm algorithm) {
    // Tells the handler below whether self holds a live tree. It is needed because an exception
    // can come from the constructor, with nothing to destroy, or from a cancellation noticed after
    // the constructor had finished.
    bool constructed = false;
    try {
        interruptible([&] {
            new (self) KDTree(nodeFilePath, faceFilePath, algorithm);
            // Set only after the constructor has returned. If the constructor throws, the flag
            // stays false and the destructor is not run on storage that holds no tree.
            constructed = true;
            // A dummy value: interruptible stores what the work returns and cannot store void.
            return true;
        });
    } catch (...) {
        // Python sees a failed __init__, and nanobind does not destroy an object whose
        // construction was not reported as complete, so a finished tree would leak without this
        // call. The lock is held again by now, because the exception has already left
        // interruptible.
        if (constructed) self->~KDTree();
        throw;
    }
}

// A path as the file system takes it: os.fsencode accepts str (undecodable bytes kept by
// Python's surrogate escapes), bytes and os.PathLike, and refuses anything else.
std::string fileSystemPath(nb::handle path) {
    // Declines instead of raising, so an unsuitable argument ends in nanobind's usual TypeError
    // listing the signatures. Testing for __fspath__ lets pathlib.Path through without importing
    // pathlib.
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !nb::hasattr(path, "__fspath__"))
        throw nb::next_overload();
    // Calls into Python, so the lock must be held; constructFromFiles releases it only after both
    // paths have been converted.
    const nb::bytes encoded = nb::cast<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path));
    // Built from pointer and length, so the copy has the full length of the bytes object even if
    // it contains a zero byte. The string no longer depends on the Python object.
    return std::string(encoded.c_str(), encoded.size());
}

// A query along a built path is short and runs here without the lock; one that must build
// nodes first runs as an interruptible call.
template <typename IfBuilt, typename Query>
auto query(const IfBuilt& ifBuilt, const Query& full) {
    {
        // The block limits this release to the quick attempt. An exception from the attempt also
        // passes through the destructor and so reaches Python with the lock held.
        ReleasedGil release;
        // The test asks whether there is an answer, not what it is: an answer that is zero or
        // empty still counts and is returned. Both return statements must yield the same type for
        // the deduced return type, so ifBuilt has to wrap exactly what full returns.
        if (auto answer = ifBuilt()) return std::move(*answer);
    }
    // The lock has been taken back by the end of the block above, as it must be, since
    // interruptible saves the thread state itself. The query starts again from the beginning;
    // nothing of the quick attempt is kept.
    return interruptible(full);
}

// firstHits' answer, one row per ray.
struct FirstHitArrays {
    // The order of the fields matters: firstHits fills this struct by position, and points, uv and
    // normals have the same type, so swapping two of them would still compile.
    nb::ndarray<nb::numpy, double, nb::ndim<1>> t;
    nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>> objectIds;
    nb::ndarray<nb::numpy, double, nb::ndim<2>> points;
    nb::ndarray<nb::numpy, double, nb::ndim<2>> uv;
    nb::ndarray<nb::numpy, double, nb::ndim<2>> normals;
};

// hitRecordsBatch's answer: ray i's records are rows offsets[i] to offsets[i + 1].
struct HitRecordArrays {
    // One entry more than there are rays, so the last ray needs no special case. With offsets 0,
    // 2, 2, 5 ray 0 has rows 0 and 1, ray 1 has none, and ray 2 has rows 2 to 4.
    nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>> offsets;
    nb::ndarray<nb::numpy, double, nb::ndim<1>> t;
    nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>> objectIds;
    nb::ndarray<nb::numpy, double, nb::ndim<2>> points;
};

// closestPoints' answer, one row per query point.
struct ClosestPointArrays {
    // The rows of the three arrays correspond: row i of each belongs to query point i, whether or
    // not an object was found for it.
    nb::ndarray<nb::numpy, double, nb::ndim<2>> points;
    nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>> objectIds;
    nb::ndarray<nb::numpy, double, nb::ndim<1>> distances;
};

// How contains decides: "rays" (the parity vote) or "winding" (the winding number).
bool containsByWinding(const std::string& method) {
    // The comparison is exact, so "Rays" or "winding " is refused with the value error below
    // rather than falling back to a default.
    if (method == "rays") return false;
    if (method == "winding") return true;
    throw nb::value_error(("KDTree: contains method must be \"rays\" or \"winding\", not \"" + method + "\"").c_str());
}

// A read-only attribute of a result that holds arrays: the array is returned as it is, owned by
// its data's capsule, not tied to the result object.
template <typename Result, typename Array>
auto arrayOf(Array Result::*member) {
    // Turns a pointer to a member into a getter, so one template serves the array attributes of
    // the three result structs. The ndarray is returned by value, which copies the handle and not
    // the numbers. The bindings pass rv_policy::automatic because the default for properties,
    // reference_internal, is meant for data owned by the parent object.
    return [member](const Result& result) { return result.*member; };
}

// The arguments of a batch of rays: one origin for all or one per ray, and the rays.
struct BatchRays {
    // Reads Python objects, so it has to be constructed while the lock is held, before
    // interruptible. The flag is true for the origins only: one origin may serve every ray, while
    // a single direction is not spread over many origins.
    BatchRays(nb::handle origins, nb::handle rays) : origin(origins, "origins", true), direction(rays, "rays", false) {}
    PointRows origin;
    PointRows direction;
};

// The same with a limit per ray (or one for all).
struct LimitedRays : BatchRays {
    // The base is initialized first, so origins and rays are read before the limits.
    LimitedRays(nb::handle origins, nb::handle rays, nb::handle tMax) : BatchRays(origins, rays), limit(tMax, "tMax") {}
    ValueRows limit;
};

}  // namespace

// Order matters in this function. Types come before the methods whose signatures or defaults
// mention them, and overloads of __init__ are tried in the order they are defined. An overload
// that takes plain handles accepts any object, so it must check its arguments itself and throw
// next_overload before it touches self, which leaves the storage unconstructed for the next
// candidate.
void bindTree(nb::module_& module) {
    nb::class_<kdtree::FirstHit>(module, "FirstHit",
                                 "The nearest hit of one ray: the hit is origin + t * ray (t in units of the given ray).")
        .def_ro("t", &kdtree::FirstHit::t, "The ray parameter of the hit, in units of the given ray vector.")
        .def_ro("objectId", &kdtree::FirstHit::objectId, "The hit object's index in the mesh's faces.")
        .def_ro("point", &kdtree::FirstHit::point, "The hit point, exactly as getIntersections reports it.")
        .def_ro("uv", &kdtree::FirstHit::uv,
                "Barycentric coordinates (u, w): the weights of the triangle's second and third corner;\n"
                "NaN for a point object.")
        .def_ro("normal", &kdtree::FirstHit::normal,
                "The unit normal of the hit triangle by its winding; NaN for a point object.")
        .def("__repr__", [](const kdtree::FirstHit& hit) {
            std::ostringstream text;
            // 17 significant digits are enough to read a double back unchanged, at the price of
            // longer text: 0.1 is shown as 0.10000000000000001.
            text.precision(17);
            // uv and normal are left out of the text; they can be read only as attributes.
            text << "FirstHit(t=" << hit.t << ", objectId=" << hit.objectId << ", point=[" << hit.point[0] << ", "
                 << hit.point[1] << ", " << hit.point[2] << "])";
            return text.str();
        });
    nb::class_<FirstHitArrays>(module, "FirstHits",
                               "The nearest hit of each ray of a batch, as NumPy arrays, a row a ray.")
        .def_prop_ro("t", arrayOf(&FirstHitArrays::t), nb::rv_policy::automatic,
                     "float64 (n,): the hit is origins[i] + t[i] * rays[i]; inf on a miss.")
        .def_prop_ro("objectIds", arrayOf(&FirstHitArrays::objectIds), nb::rv_policy::automatic,
                     "int64 (n,): the hit object's index in the faces; -1 on a miss.")
        .def_prop_ro("points", arrayOf(&FirstHitArrays::points), nb::rv_policy::automatic,
                     "float64 (n, 3): the hit points; NaN on a miss.")
        .def_prop_ro("uv", arrayOf(&FirstHitArrays::uv), nb::rv_policy::automatic,
                     "float64 (n, 2): barycentric coordinates (the weights of the second and third corner);\n"
                     "NaN for a point object or a miss.")
        .def_prop_ro("normals", arrayOf(&FirstHitArrays::normals), nb::rv_policy::automatic,
                     "float64 (n, 3): unit normals of the hit triangles by their winding; NaN for a point\n"
                     "object or a miss.");
    nb::class_<HitRecordArrays>(module, "HitRecords",
                                "Every distinct hit of each ray of a batch with its object, sorted by t within a ray.")
        .def_prop_ro("offsets", arrayOf(&HitRecordArrays::offsets), nb::rv_policy::automatic,
                     "int64 (n + 1,): ray i's records are rows offsets[i]:offsets[i + 1].")
        .def_prop_ro("t", arrayOf(&HitRecordArrays::t), nb::rv_policy::automatic,
                     "float64 (m,): each hit is origin + t * ray; negative for point objects behind the origin.")
        .def_prop_ro("objectIds", arrayOf(&HitRecordArrays::objectIds), nb::rv_policy::automatic,
                     "int64 (m,): the hit object's index in the faces; where several objects give the same\n"
                     "point, the lowest.")
        .def_prop_ro("points", arrayOf(&HitRecordArrays::points), nb::rv_policy::automatic,
                     "float64 (m, 3): the hit points, those of getIntersections.");
    nb::class_<ClosestPointArrays>(module, "ClosestPoints",
                                   "The closest point of the mesh to each query point, as NumPy arrays, a row a point.")
        .def_prop_ro("points", arrayOf(&ClosestPointArrays::points), nb::rv_policy::automatic,
                     "float64 (n, 3): the closest point of the mesh; NaN beyond maxDistance.")
        .def_prop_ro("objectIds", arrayOf(&ClosestPointArrays::objectIds), nb::rv_policy::automatic,
                     "int64 (n,): the index in the faces of the object it lies on (of objects at the same\n"
                     "distance, the lowest); -1 beyond maxDistance.")
        .def_prop_ro("distances", arrayOf(&ClosestPointArrays::distances), nb::rv_policy::automatic,
                     "float64 (n,): the distance from the query point to it; inf beyond maxDistance.");


    // Must be registered before the tree class: nanobind converts default arguments such as
    // Algorithm::LOG to Python objects when def runs, and that fails for a type it does not know
    // yet.
    nb::enum_<Algorithm>(module, "PlaneSelectionAlgorithm",
                         "How a tree picks its split planes; every strategy gives the same answers. LOG (events\n"
                         "sorted once at the root; the default), LOGSQUARED (events sorted per node and axis),\n"
                         "QUADRATIC (every candidate priced by classifying every object; for small meshes) and\n"
                         "NOTREE (one leaf: every query tests every object).")
        .value("LOG", Algorithm::LOG)
        .value("LOGSQUARED", Algorithm::LOGSQUARED)
        .value("QUADRATIC", Algorithm::QUADRATIC)
        .value("NOTREE", Algorithm::NOTREE);

    // Iterators hold positions in their tree; keep_alive<0, 1> keeps the tree alive with them.
    // Arrays come first, so that a NumPy array is never read element by element as a sequence;
    // anything else goes on to the list overloads.
    nb::class_<KDTree>(module, "KDTree",
                       "A k-d tree over a mesh of triangles and point objects, answering ray queries exactly.\n"
                       "Nodes are built as queries reach them (prebuildTree builds them all); every strategy,\n"
                       "built lazily or in advance, gives bit for bit the answers of testing every object.\n"
                       "Queries may come from several Python threads at once. Pickled, a tree keeps its\n"
                       "vertices, faces and strategy, and the copy builds its nodes anew.")
        .def(
            "__init__",
            [](KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
                // Both arguments have to be arrays; an array paired with something else is passed
                // on. The check also turns away KDTree((vertices, faces), LOG), which fits this
                // overload by its number of arguments, with the tuple as vertices and the strategy
                // as faces.
                if (!isArrayLike(vertices) || !isArrayLike(faces)) throw nb::next_overload();
                constructFromArrays(self, vertices, faces, algorithm);
            },
            "vertices"_a, "faces"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, vertices: numpy.typing.ArrayLike, faces: numpy.typing.ArrayLike, "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"),
            "A mesh from arrays: vertices of shape (n, 3) (any real dtype, read as float64) and faces of\n"
            "shape (m, 3) (triangles) or (m, 1) (point objects), of any integer dtype. Faces are rows of\n"
            "vertex indices; the tree copies both and keeps no reference. Raises TypeError for another dtype or\n"
            "a masked array, ValueError for another shape, RuntimeError for a non-finite vertex or a\n"
            "face index past the vertices.")
        .def(
            "__init__",
            [](KDTree* self, nb::tuple polySource, Algorithm algorithm) {
                // The length is tested first, so the two index operations run only on a pair. A
                // tuple of another length, or one that holds lists, goes on to the later
                // overloads.
                if (nb::len(polySource) != 2 || !isArrayLike(polySource[0]) || !isArrayLike(polySource[1]))
                    throw nb::next_overload();
                constructFromArrays(self, polySource[0], polySource[1], algorithm);
            },
            "polySource"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, polySource: tuple[numpy.typing.ArrayLike, numpy.typing.ArrayLike], "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"),
            "The same from a tuple (vertices, faces) of arrays, as readMeshFile returns them.")
        .def(
            "__init__",
            [](KDTree* self, nb::handle vertices, nb::handle faces, Algorithm algorithm) {
                // The same guard as in the array overload, for lists. Elements are not looked at
                // here: once both arguments pass, a bad element raises its own error in
                // constructFromSequences and no other overload is tried.
                if (!isPlainSequence(vertices) || !isPlainSequence(faces)) throw nb::next_overload();
                constructFromSequences(self, vertices, faces, algorithm);
            },
            "vertices"_a, "faces"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, vertices: collections.abc.Sequence[collections.abc.Sequence[float]], "
                    "faces: collections.abc.Sequence[collections.abc.Sequence[int]], "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"),
            "A mesh from lists: vertices as [x, y, z] real numbers, faces as lists of three vertex indices\n"
            "(a triangle) or one (a point object), which may be mixed. Raises TypeError for an element that\n"
            "is not a real number or a non-negative integer (bool, str and bytes are refused) and\n"
            "RuntimeError for a non-finite vertex or a face index past the vertices.")
        .def(
            "__init__",
            [](KDTree* self, nb::tuple polySource, Algorithm algorithm) {
                // Separates a pair of lists from the pair of arrays that the earlier tuple
                // overload takes. A pair that mixes the two kinds is declined by both.
                if (nb::len(polySource) != 2 || !isPlainSequence(polySource[0]) || !isPlainSequence(polySource[1]))
                    throw nb::next_overload();
                constructFromSequences(self, polySource[0], polySource[1], algorithm);
            },
            "polySource"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, polySource: tuple[collections.abc.Sequence[collections.abc.Sequence[float]], "
                    "collections.abc.Sequence[collections.abc.Sequence[int]]], "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"),
            "The same from a tuple (vertices, faces) of lists.")
        .def(
            "__init__",
            [](KDTree* self, const std::string& nodeFilePath, const std::string& faceFilePath, Algorithm algorithm) {
                // Serves str paths that can be encoded as UTF-8. A str holding surrogate escapes
                // cannot be, so nanobind's conversion fails and the call goes on to the next
                // overload, which encodes it through os.fsencode.
                constructFromFiles(self, nodeFilePath, faceFilePath, algorithm);
            },
            "nodeFilePath"_a, "faceFilePath"_a, "algorithm"_a = Algorithm::LOG,
            "A mesh read from files through TetGen: a .node file and its .face file (numbered from 0 or\n"
            "1), or one .off, .ply, .stl or .mesh file with \"\" as faceFilePath, whose points' convex hull\n"
            "becomes the mesh. Raises RuntimeError for a missing, unreadable or irregular file (a\n"
            "directory, a FIFO), a .node file without its .face file, or points TetGen cannot\n"
            "tetrahedralize; IndexError for an extension without a reader. Interruptible with Ctrl-C.")
        .def(
            "__init__",
            [](KDTree* self, nb::handle nodeFilePath, nb::handle faceFilePath, Algorithm algorithm) {
                // Both conversions finish before constructFromFiles is entered, hence under the
                // lock, and the temporary strings live until it returns. This is the last
                // overload, so an argument that fileSystemPath declines ends the search with a
                // TypeError.
                constructFromFiles(self, fileSystemPath(nodeFilePath), fileSystemPath(faceFilePath), algorithm);
            },
            "nodeFilePath"_a, "faceFilePath"_a, "algorithm"_a = Algorithm::LOG,
            nb::sig("def __init__(self, nodeFilePath: str | bytes | os.PathLike, faceFilePath: str | bytes | os.PathLike, "
                    "algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> None"),
            "Paths as Python's open takes them: str, bytes or os.PathLike (a pathlib.Path). Files and\n"
            "errors as for str paths.")
        .def(
            "countIntersections",
            [](KDTree& tree, const Point& origin, const Point& ray) {
                // A count of 0 found on a built path is an answer and returns at once; only a path
                // with nodes still to build leads to the second lambda. Both capture by reference,
                // which is fine because query returns only when the work is over.
                return query([&] { return tree.countIntersectionsIfBuilt(origin, ray); },
                             [&] { return tree.countIntersections(origin, ray); });
            },
            "origin"_a, "ray"_a,
            "Count intersections of a ray with the KDTree.\n"
            "The number of distinct points the ray shares with the mesh, as an int: origin and ray are\n"
            "three real numbers each. Triangles count on the half-line beyond the origin, point objects\n"
            "within 0.1 of the whole line. Raises ValueError for a zero or non-finite ray or origin,\n"
            "TypeError for arguments that are not three real numbers.")
        .def(
            "getIntersections",
            [](KDTree& tree, const Point& origin, const Point& ray) {
                // The quick form already yields the list type that the second lambda has to
                // produce.
                return query([&] { return tree.getIntersectionsIfBuilt(origin, ray); },
                             [&] {
                                 kdtree::IntersectionSet intersections;
                                 tree.getIntersections(origin, ray, intersections);
                                 // Copies the set into a vector in the set's own order, for two
                                 // reasons: query needs one return type from both lambdas, and a
                                 // vector becomes a Python list. It happens inside the work, so
                                 // without the lock.
                                 return std::vector<Point>(intersections.begin(), intersections.end());
                             });
            },
            "origin"_a, "ray"_a,
            "Get intersection points of a ray with the KDTree.\n"
            "The distinct points the ray shares with the mesh, as a list of [x, y, z] float lists sorted\n"
            "by x, then y, then z: those countIntersections counts. Arguments and errors as for\n"
            "countIntersections.")
        .def(
            "prebuildTree",
            [](KDTree& tree) -> KDTree& {
                // The address is taken because interruptible cannot hold a reference, and the
                // pointer is then ignored. Returning the same tree makes nanobind find the
                // existing Python object, so calls can be chained without a second wrapper.
                interruptible([&] { return &tree.prebuildTree(); });
                return tree;
            },
            nb::rv_policy::reference_internal,
            "Prebuild the KDTree for faster queries.\n"
            "Builds every node of the tree now, on every core, and lays it out flat for the walks;\n"
            "returns the tree itself. Queries build what they need anyway; this moves the cost ahead.\n"
            "Raises KeyboardInterrupt on Ctrl-C (the tree stays usable) and MemoryError when memory\n"
            "runs out.")
        .def(
            "countIntersectionsBatch",
            [](KDTree& tree, nb::handle origins, nb::handle rays) {
                // Lives in this frame until the batch is over, since the workers read its rows.
                // rows() is called inside the lambda, without the lock, so it must not touch
                // Python objects.
                const BatchRays input(origins, rays);
                // The nesting gives the order: interruptible returns with the lock held, and only
                // then does toNumpy create a Python-owned array.
                return toNumpy(interruptible(
                    [&] { return tree.countIntersectionsBatch(input.origin.rows(), input.direction.rows()); }));
            },
            "origins"_a, "rays"_a,
            "Count the intersections of many rays: origins and rays of shape (n, 3) (or one origin of shape\n"
            "(3,) for all), read as float64. Returns an int64 array of n counts, ray i's being\n"
            "countIntersections(origins[i], rays[i]). Rays run in parallel, without the GIL. Raises\n"
            "ValueError for another shape or a zero or non-finite row, TypeError for a non-real dtype or a\n"
            "masked array, each naming the first bad row.")
        .def(
            "getIntersectionsBatch",
            [](KDTree& tree, nb::handle origins, nb::handle rays) {
                const BatchRays input(origins, rays);
                // Kept in a local because two vectors are taken out of it separately.
                KDTree::HitLists lists = interruptible(
                    [&] { return tree.getIntersectionsBatch(input.origin.rows(), input.direction.rows()); });
                // The arguments may be evaluated in either order; that is harmless, as each moves
                // a different member.
                return nb::make_tuple(toNumpy(std::move(lists.offsets)), toNumpy(std::move(lists.points)));
            },
            "origins"_a, "rays"_a,
            "Get the intersection points of many rays, as countIntersectionsBatch takes them. Returns\n"
            "(offsets, points): int64 offsets of length n + 1 and a float64 (m, 3) array; ray i's points,\n"
            "sorted as getIntersections sorts them, are points[offsets[i]:offsets[i + 1]]. Errors as for\n"
            "countIntersectionsBatch.")
        // Pickling stores the mesh and the strategy, not the nodes: the copy builds lazily, and
        // answers as the original does. Faces all triangles or all points travel as an integer
        // array (the shapes an array of faces may have); any other faces, as lists, so that
        // objects that are neither (which fail at query time) come back as they were.
        .def("__getstate__",
             [](const KDTree& tree) {
                 // A vector of its own, so that it can be moved into an array at the end without
                 // touching the tree.
                 std::vector<Point> vertices = tree.vertexPoints();
                 const auto [first, last] = tree.geometryRange();
                 // The first object sets the size the others are compared with. An empty mesh has
                 // no first object to read, so it counts as triangles: the faces then become an
                 // array of shape (0, 3), which the array constructor can take back.
                 const std::size_t corners = first == last ? 3 : first->vertex_indices.size();
                 // True only if the objects share one size and that size is 3 or 1. Sizes 3, 3, 1
                 // fail at the third object, and sizes 4, 4 fail at once; both are stored as
                 // lists. With no objects all_of is true.
                 const bool rectangular =
                     (corners == 3 || corners == 1) &&
                     std::all_of(first, last, [corners](const kdtree::GeometryObject& object) {
                         return object.vertex_indices.size() == corners;
                     });
                 nb::object faces;
                 if (rectangular) {
                     std::vector<std::int64_t> flat;
                     // The exact final size, objects times corners, so the vector does not grow
                     // while it is filled.
                     flat.reserve(static_cast<std::size_t>(last - first) * corners);
                     for (auto object = first; object != last; ++object)
                         flat.insert(flat.end(), object->vertex_indices.begin(), object->vertex_indices.end());
                     // The second dimension is what tells triangles from points on loading. Six
                     // indices with corners 3 become shape (2, 3), while with corners 1 they
                     // become (6, 1); -1 lets NumPy work out the number of rows.
                     faces = nb::cast(toNumpy(std::move(flat))).attr("reshape")(-1, corners);
                 } else {
                     nb::list rows;
                     // Each object becomes its own Python list, so rows may differ in length,
                     // which one integer array could not express.
                     for (auto object = first; object != last; ++object) rows.append(nb::cast(object->vertex_indices.toVector()));
                     faces = rows;
                 }
                 // The order and kinds here are the format that __setstate__ reads, so both must
                 // change together. The strategy is stored as a plain int, which is what
                 // pickledAlgorithm insists on.
                 return nb::make_tuple(toNumpy(std::move(vertices)), faces, static_cast<int>(tree.getAlgorithm()));
             })
        .def("__setstate__",
             [](KDTree* self, nb::handle state) {
                 // Called on an object whose __init__ has not run, so the state has to be checked
                 // in full before a tree is constructed in place. The tuple test comes first
                 // because the length and index operations below rely on it.
                 if (!PyTuple_Check(state.ptr()))
                     throw nb::type_error(("KDTree: a pickled tree is a tuple (vertices, faces, algorithm), not " +
                                           typeName(state))
                                              .c_str());
                 if (nb::len(state) != 3) throw nb::value_error("KDTree: a pickled tree is (vertices, faces, algorithm)");
                 // Checked before the mesh is read, so a bad strategy is reported without
                 // converting any vertices.
                 const Algorithm algorithm = pickledAlgorithm(state[2]);
                 // The kind of the faces alone selects the path, mirroring __getstate__: an array
                 // for uniform triangles or points, lists for the rest.
                 if (isArrayLike(state[1]))
                     constructFromArrays(self, state[0], state[1], algorithm);
                 else
                     constructFromPickledLists(self, state[0], state[1], algorithm);
             })
        .def(
            "firstHit",
            [](KDTree& tree, const Point& origin, const Point& ray, double tMax) {
                // What the quick form wraps has the type firstHit itself returns, so a miss on a
                // built path is distinct from a path that is not built, and it is returned as None
                // without a second search.
                return query([&] { return tree.firstHitIfBuilt(origin, ray, tMax); },
                             [&] { return tree.firstHit(origin, ray, tMax); });
            },
            "origin"_a, "ray"_a, "tMax"_a = std::numeric_limits<double>::infinity(),
            "The nearest hit of one ray ahead of its origin with t <= tMax (a FirstHit), or None.\n"
            "Triangles are hit beyond the origin; point objects, within 0.1 of the line, where their foot\n"
            "lies at t >= 0. Of hits at the same t, the object of the lowest index. Raises ValueError\n"
            "for a zero or non-finite ray or origin, or a negative or NaN tMax. origin and ray are three\n"
            "real numbers each, tMax a float in units of the ray.")
        .def(
            "firstHits",
            [](KDTree& tree, nb::handle origins, nb::handle rays, nb::handle tMax) {
                // A default tMax arrives here as a Python float like any other number, so the
                // limit reader needs no separate case for a missing argument.
                const LimitedRays input(origins, rays, tMax);
                KDTree::FirstHits hits = interruptible([&] {
                    return tree.firstHits(input.origin.rows(), input.direction.rows(), input.limit.values());
                });
                // Filled by position, so the order has to follow the fields of FirstHitArrays. The
                // vectors are moved out one by one, with the lock held again.
                return FirstHitArrays{toNumpy(std::move(hits.t)), toNumpy(std::move(hits.objectIds)),
                                      toNumpy(std::move(hits.points)), toNumpy(std::move(hits.uv)),
                                      toNumpy(std::move(hits.normals))};
            },
            "origins"_a, "rays"_a, "tMax"_a = std::numeric_limits<double>::infinity(),
            nb::sig("def firstHits(self, origins: numpy.typing.ArrayLike, rays: numpy.typing.ArrayLike, "
                    "tMax: float | numpy.typing.ArrayLike = float('inf')) -> quarvex.FirstHits"),
            "The nearest hit of many rays, each as firstHit finds it: origins and rays of shape (n, 3)\n"
            "(or one origin of shape (3,)), tMax one number or one per ray, from 0 to inf. Returns a\n"
            "FirstHits of arrays t, objectIds, points, uv and normals, a row per ray. Rays run in\n"
            "parallel, without the GIL; ValueError/TypeError name the first bad row.")
        .def(
            "anyHits",
            [](KDTree& tree, nb::handle origins, nb::handle rays, nb::handle tMax) {
                const LimitedRays input(origins, rays, tMax);
                // toNumpyBool rather than toNumpy, to give the bool dtype the signature promises.
                return toNumpyBool(interruptible([&] {
                    return tree.anyHits(input.origin.rows(), input.direction.rows(), input.limit.values());
                }));
            },
            "origins"_a, "rays"_a, "tMax"_a = std::numeric_limits<double>::infinity(),
            nb::sig("def anyHits(self, origins: numpy.typing.ArrayLike, rays: numpy.typing.ArrayLike, "
                    "tMax: float | numpy.typing.ArrayLike = float('inf')) -> numpy.typing.NDArray[numpy.bool_]"),
            "Whether each ray hits anything ahead of its origin with t <= tMax (exactly when firstHits\n"
            "finds a hit), as a bool array; each ray stops at its first hit. Arguments as for firstHits.\n"
            "Raises as firstHits does.")
        .def(
            "hitRecordsBatch",
            [](KDTree& tree, nb::handle origins, nb::handle rays) {
                const BatchRays input(origins, rays);
                KDTree::HitRecords records = interruptible(
                    [&] { return tree.hitRecordsBatch(input.origin.rows(), input.direction.rows()); });
                // Positional again: offsets and objectIds have the same array type, so exchanging
                // them would compile and give wrong row ranges.
                return HitRecordArrays{toNumpy(std::move(records.offsets)), toNumpy(std::move(records.t)),
                                       toNumpy(std::move(records.objectIds)), toNumpy(std::move(records.points))};
            },
            "origins"_a, "rays"_a,
            "Every distinct hit of many rays with its object, as getIntersectionsBatch takes them:\n"
            "a HitRecords of offsets (n + 1,), then t, objectIds and points per hit, sorted by t within a\n"
            "ray. A ray's points are exactly those of getIntersections; where several objects give the\n"
            "same point, the lowest object index names it. Errors as for countIntersectionsBatch.")
        .def(
            "contains",
            [](KDTree& tree, nb::handle points, const std::string& method) {
                // Settled before the points are read, so a misspelt method raises its error
                // whatever the points are, and the workers test a bool instead of comparing
                // strings.
                const bool byWinding = containsByWinding(method);
                const PointRows rows(points, "points", false);
                return toNumpyBool(interruptible([&] {
                    // The winding path uses the default tolerance, which contains does not let the
                    // caller choose; signedDistances takes one. An allowed error of 0.1 means that
                    // a true number of 0.55 may come out as 0.45 and count as outside, whereas
                    // 0.95 cannot fall below 0.85.
                    return byWinding ? tree.containsByWinding(rows.rows(), kdtree::defaultWindingTolerance)
                                     : tree.contains(rows.rows());
                }));
            },
            "points"_a, "method"_a = "rays",
            nb::sig("def contains(self, points: numpy.typing.ArrayLike, method: str = 'rays') -> "
                    "numpy.typing.NDArray[numpy.bool_]"),
            "Whether each point lies inside the mesh.\n\n"
            "Args:\n"
            "    points: array-like of shape (n, 3), read as float64.\n"
            "    method: \"rays\" (the default) or \"winding\".\n\n"
            "With \"rays\", for closed meshes: the parity of a ray's crossings. On a prebuilt tree whose\n"
            "every edge is shared by an even number of triangles, one ray from each point decides where its\n"
            "crossings are all clear of edges, corners and grazing (by more than the tests' rounding);\n"
            "elsewhere three rays from each point, in fixed directions, vote by the parity of their\n"
            "crossings, so a ray through an edge or a vertex is outvoted; points on the surface may go\n"
            "either way. For an open mesh the answer is the three rays' vote (inside where most of them\n"
            "cross it an odd number of times), which has no geometric meaning. With\n"
            "\"winding\": inside where the generalized winding number (windingNumbers, tolerance 0.1) is\n"
            "at least 0.5, which is meaningful for open meshes, overlapping parts and triangle soups too.\n"
            "Point objects bound no volume: only triangles count.\n\n"
            "Returns:\n"
            "    numpy.ndarray of bool, shape (n,).\n\n"
            "Raises:\n"
            "    ValueError: a wrong shape, a point with a non-finite coordinate (named by its row), or a\n"
            "        method other than \"rays\" or \"winding\".\n"
            "    TypeError: a non-numeric dtype or a masked array.\n"
            "    KeyboardInterrupt: on Ctrl-C; runs in parallel without the GIL.")
        .def(
            "closestPoints",
            [](KDTree& tree, nb::handle points, double maxDistance) {
                const PointRows rows(points, "points", false);
                // Named so that its three vectors can be moved out separately below. maxDistance
                // is already a plain double here, so the workers need nothing from Python.
                KDTree::ClosestPoints closest =
                    interruptible([&] { return tree.closestPoints(rows.rows(), maxDistance); });
                return ClosestPointArrays{toNumpy(std::move(closest.points)), toNumpy(std::move(closest.objectIds)),
                                          toNumpy(std::move(closest.distances))};
            },
            "points"_a, "maxDistance"_a = std::numeric_limits<double>::infinity(),
            nb::sig("def closestPoints(self, points: numpy.typing.ArrayLike, maxDistance: float = float('inf')) -> "
                    "quarvex.ClosestPoints"),
            "The closest point of the mesh to each query point, exactly.\n\n"
            "Args:\n"
            "    points: array-like of shape (n, 3), read as float64.\n"
            "    maxDistance: only objects within this distance count (a number from 0 to inf); a\n"
            "        smaller bound lets the search pass more of the mesh.\n\n"
            "Returns:\n"
            "    ClosestPoints with arrays points (n, 3) float64, objectIds (n,) int64 and distances (n,)\n"
            "    float64. For a triangle the exact closest point of its vertex, edge or face region, in\n"
            "    double precision; for a point object the point itself. Of objects at the same distance,\n"
            "    the lowest index. Beyond maxDistance: distance inf, objectId -1, NaN point. The answer\n"
            "    is that of testing every object, bit for bit, for every strategy, lazy or prebuilt (the\n"
            "    first call builds the whole tree, as prebuildTree does).\n\n"
            "Raises:\n"
            "    ValueError: a wrong shape, a point with a non-finite coordinate (named by its row), or a\n"
            "        negative or NaN maxDistance.\n"
            "    TypeError: a non-numeric dtype or a masked array.\n"
            "    KeyboardInterrupt: on Ctrl-C; runs in parallel without the GIL.")
        .def(
            "distances",
            [](KDTree& tree, nb::handle points) {
                const PointRows rows(points, "points", false);
                // A single vector comes back, so it goes straight to toNumpy with no result struct
                // in between.
                return toNumpy(interruptible([&] { return tree.distances(rows.rows()); }));
            },
            "points"_a,
            nb::sig("def distances(self, points: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
            "The unsigned distance from each query point to the mesh.\n\n"
            "Args:\n"
            "    points: array-like of shape (n, 3), read as float64.\n\n"
            "Returns:\n"
            "    numpy.ndarray of float64, shape (n,): closestPoints(points).distances (inf for a mesh of\n"
            "    no object).\n\n"
            "Raises:\n"
            "    ValueError: a wrong shape or a point with a non-finite coordinate (named by its row).\n"
            "    TypeError: a non-numeric dtype or a masked array.\n"
            "    KeyboardInterrupt: on Ctrl-C; runs in parallel without the GIL.")
        .def(
            "windingNumbers",
            [](KDTree& tree, nb::handle points, double tolerance) {
                // The default comes from defaultWindingTolerance, but the signature and help texts
                // spell out 0.1. A change of the constant has to be repeated in them by hand, for
                // signedDistances as well.
                const PointRows rows(points, "points", false);
                return toNumpy(interruptible([&] { return tree.windingNumbers(rows.rows(), tolerance); }));
            },
            "points"_a, "tolerance"_a = kdtree::defaultWindingTolerance,
            nb::sig("def windingNumbers(self, points: numpy.typing.ArrayLike, tolerance: float = 0.1) -> "
                    "numpy.typing.NDArray[numpy.float64]"),
            "The generalized winding number of each query point: the sum of the triangles' signed solid\n"
            "angles seen from it, over 4 pi. About 1 inside and 0 outside a closed mesh whose normals face\n"
            "out (by the triangles' winding), smooth across holes. Point objects add nothing.\n\n"
            "Args:\n"
            "    points: array-like of shape (n, 3), read as float64.\n"
            "    tolerance: the largest error allowed, from 0 to inf (default 0.1: enough to tell inside\n"
            "        from outside wherever the number is not within 0.1 of 0.5; the errors met are\n"
            "        typically ten times smaller). Near the point the solid angles are summed exactly;\n"
            "        far groups of triangles are expanded about their centres (area vector and first\n"
            "        moment), and the bounds of those expansions' errors are added up: where they could\n"
            "        exceed the tolerance the sum is redone with nearer groups opened. 0 sums every\n"
            "        triangle exactly.\n\n"
            "Returns:\n"
            "    numpy.ndarray of float64, shape (n,).\n\n"
            "Raises:\n"
            "    ValueError: a wrong shape, a point with a non-finite coordinate (named by its row), or a\n"
            "        negative or NaN tolerance.\n"
            "    TypeError: a non-numeric dtype or a masked array.\n"
            "    KeyboardInterrupt: on Ctrl-C; runs in parallel without the GIL.")
        .def(
            "signedDistances",
            [](KDTree& tree, nb::handle points, double tolerance) {
                const PointRows rows(points, "points", false);
                // The tolerance can affect only the sign. Near the surface of a closed mesh seen
                // from inside, where the number is about 1, an error of at most 0.1 leaves it
                // above 0.5, so the sign holds there.
                return toNumpy(interruptible([&] { return tree.signedDistances(rows.rows(), tolerance); }));
            },
            "points"_a, "tolerance"_a = kdtree::defaultWindingTolerance,
            nb::sig("def signedDistances(self, points: numpy.typing.ArrayLike, tolerance: float = 0.1) -> "
                    "numpy.typing.NDArray[numpy.float64]"),
            "The distance from each query point to the mesh, negative inside: where the winding number\n"
            "(windingNumbers with this tolerance) is at least 0.5.\n\n"
            "Args:\n"
            "    points: array-like of shape (n, 3), read as float64.\n"
            "    tolerance: the winding numbers' accuracy, as for windingNumbers (default 0.1).\n\n"
            "Returns:\n"
            "    numpy.ndarray of float64, shape (n,): the distances of distances(points), signed.\n\n"
            "Raises:\n"
            "    ValueError: a wrong shape, a point with a non-finite coordinate (named by its row), or a\n"
            "        negative or NaN tolerance.\n"
            "    TypeError: a non-numeric dtype or a masked array.\n"
            "    KeyboardInterrupt: on Ctrl-C; runs in parallel without the GIL.")
        .def("leafIndexBytes", &KDTree::leafIndexBytes,
             "Bytes held by the indices of the leaves prepared so far (each leaf builds its index on\n"
             "the first query that reaches it). Returns an int.")
        .def(
            "printTree", [](const KDTree& tree) { nb::print(nb::str(treeText(tree).c_str())); },
            "Print the KDTree structure.\n"
            "Prints the tree as str(tree) gives it to Python's standard output: one line per built node.\n"
            "Returns None.")
        .def("__str__", &treeText, "String representation of the KDTree.")
        .def(
            "planes",
            [module](KDTree& tree) {
                // Gets the first and the end position as an interruptible call, like the later
                // steps. Both are copied into this frame and then into the iterator.
                const auto [first, last] = interruptible([&] { return tree.planeRange(); });
                // The PlaneWalk wrappers send each step of the Python loop through interruptible;
                // passing the bare iterators would advance them on the Python thread. The module
                // is captured by value because nanobind needs it as the scope of the iterator's
                // Python type, which is created on first use.
                return nb::make_iterator(module, "plane_iterator", PlaneWalk(first), PlaneWalk(last));
            },
            nb::keep_alive<0, 1>(),
            "Iterate over the planes in the KDTree.\n"
            "An iterator over the tree's split planes, breadth first, each as a tuple (Plane, Box): the\n"
            "plane and the cell it splits. Builds the nodes it walks through, as queries would.")
        .def(
            "geometry",
            [module](const KDTree& tree) {
                // Reads objects the tree already holds and builds no nodes, so there is no
                // interruptible call and no wrapper around the iterators.
                const auto [first, last] = tree.geometryRange();
                // With the copy policy each object handed out owns its data and stays valid after
                // the iterator and the tree are gone. The iterator itself still points into the
                // tree, which is why keep_alive is needed as well.
                return nb::make_iterator<nb::rv_policy::copy>(module, "geometry_iterator", first, last);
            },
            nb::keep_alive<0, 1>(),
            "Get the geometry objects of the KDTree.\n"
            "An iterator over the mesh's objects in the order of its faces, each a GeometryObject (a\n"
            "copy).");
}

}  // namespace quarvex
