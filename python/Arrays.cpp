/*
 * Turns Python arguments into C++ points, numbers and faces by two routes, and hands flags back as
 * a NumPy array. On the array route a constructor refuses masked input, checks dtype and shape,
 * and keeps a contiguous array, into which the accessors return spans without copying. On the
 * sequence route the outer sequence and then each row are pinned as tuples, and their items go one
 * by one through CPython's number protocol into vectors that own their data. Both routes report
 * bad input as Python exceptions naming the argument or the row, and both need the interpreter
 * lock, since they call into Python throughout.
 */
#include "Arrays.h"

#include <nanobind/stl/string.h>

#include <memory>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvex {

namespace {

nb::object numpy() { return nb::module_::import_("numpy"); }

std::string text(nb::handle object) { return nb::cast<std::string>(nb::str(object)); }

// numpy.ma.MaskedArray, or None where numpy.ma was never imported: then no masked array exists,
// and NumPy itself does not import it.
nb::object maskedArrayType() {
    const nb::str name("numpy.ma");
    // Looks in sys.modules without importing. Null with no exception set means the module is
    // absent; null with one set is a real failure, which must be passed on.
    PyObject* module = PyImport_GetModule(name.ptr());
    if (module == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::steal(module).attr("MaskedArray");
}

// An instance check can run Python code and fail, which it reports as -1 with the exception set;
// treating that as a plain "no" would leave an exception pending.
bool isMasked(nb::handle object, nb::handle maskedType) {
    const int masked = PyObject_IsInstance(object.ptr(), maskedType.ptr());
    if (masked < 0) throw nb::python_error();
    return masked == 1;
}

[[noreturn]] void refuseMasked(const std::string& what) {
    throw nb::type_error((what + " must not be a masked array (numpy.ma.MaskedArray): its mask would be ignored; "
                                 "pass the values to use, such as the unmasked rows")
                             .c_str());
}

// Converting a masked array (or a list of masked rows) to a plain one keeps the values under its
// mask, silently: such input is refused instead.
void refuseMaskedRows(nb::handle object, const char* what) {
    const nb::object maskedType = maskedArrayType();
    if (maskedType.is_none()) return;
    if (isMasked(object, maskedType)) refuseMasked(what);
    // Only lists and tuples are searched, and one level deep: a masked array nested further down
    // is not found here.
    if (!PyList_Check(object.ptr()) && !PyTuple_Check(object.ptr())) return;
    // The tuple keeps every row alive and the length fixed while the instance checks run, even if
    // they lead to Python code that changes the caller's list.
    PyObject* copied = PySequence_Tuple(object.ptr());
    if (copied == nullptr) throw nb::python_error();
    const nb::tuple rows = nb::steal<nb::tuple>(copied);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (isMasked(rows[i], maskedType)) refuseMasked(std::string(what) + " row " + std::to_string(i));
}

// numpy.asarray of real numbers (of any integer or float dtype): integers and floats are numbers; a
// bool is not a coordinate, nor is text or an object. `expected` says what `what` must be.
nb::object realArray(nb::handle object, const char* what, const char* expected) {
    // Has to come before asarray, whose result no longer carries a mask to detect.
    refuseMaskedRows(object, what);
    nb::object converted = numpy().attr("asarray")(object);
    // The kind is one letter whatever the width: int8 and int64 are both "i", float32 is "f",
    // while bool is "b", complex "c" and object "O".
    const std::string kind = nb::cast<std::string>(converted.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f")
        throw nb::type_error((std::string(what) + " must be " + expected + ", not of dtype " +
                              text(converted.attr("dtype")))
                                 .c_str());
    return converted;
}

}  // namespace

PointRows::PointRows(nb::handle object, const char* what, bool singleRowAllowed) {
    nb::object np = numpy();
    nb::object converted = realArray(object, what, "an array of real numbers");
    const auto ndim = nb::cast<std::size_t>(converted.attr("ndim"));
    nb::tuple shape = nb::cast<nb::tuple>(converted.attr("shape"));
    // The order of the tests matters: a scalar has ndim 0 and an empty shape, so shape[0] may be
    // read only once ndim is known to be 1. The same holds for shape[1] below.
    const bool single = singleRowAllowed && ndim == 1 && nb::cast<std::size_t>(shape[0]) == 3;
    if (!single && !(ndim == 2 && nb::cast<std::size_t>(shape[1]) == 3))
        throw nb::value_error((std::string(what) + " must have shape (n, 3)" + (singleRowAllowed ? " or (3,)" : "") +
                               ", not " + text(shape))
                                  .c_str());
    // A single point becomes one row, (3,) to (1, 3), so that the stored array is two-dimensional
    // in either case.
    if (single) converted = converted.attr("reshape")(1, 3);
    // Copies only where dtype or layout differs; an array that is already contiguous float64 is
    // used as it is, so the spans then look into the caller's own memory.
    converted = np.attr("ascontiguousarray")(converted, "dtype"_a = np.attr("float64"));
    array = nb::cast<decltype(array)>(converted);
}

ValueRows::ValueRows(nb::handle object, const char* what) {
    nb::object np = numpy();
    nb::object converted = realArray(object, what, "a real number or an array of them");
    const auto ndim = nb::cast<std::size_t>(converted.attr("ndim"));
    if (ndim > 1)
        throw nb::value_error((std::string(what) + " must be a number or of shape (n,), not " +
                               text(converted.attr("shape")))
                                  .c_str());
    // Flattening gives a scalar a dimension: 2.5 has shape () and becomes (1,), so it reads as a
    // span of one value.
    converted = np.attr("ascontiguousarray")(converted.attr("reshape")(-1), "dtype"_a = np.attr("float64"));
    array = nb::cast<decltype(array)>(converted);
}

std::span<const double> ValueRows::values() const { return {array.data(), array.shape(0)}; }

// Lists and tuples answer false, which leaves them to the element-by-element conversion.
bool isArrayLike(nb::handle object) {
    // bytes offer a buffer too, but stand for paths here.
    if (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) || PyByteArray_Check(object.ptr()) ||
        PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()))
        return false;
    return PyObject_CheckBuffer(object.ptr()) || nb::hasattr(object, "__array__") ||
           nb::hasattr(object, "__array_interface__");
}

FaceRows::FaceRows(nb::handle object, const char* what) {
    refuseMaskedRows(object, what);
    nb::object np = numpy();
    nb::object converted = np.attr("asarray")(object);
    const std::string kind = nb::cast<std::string>(converted.attr("dtype").attr("kind"));
    // Indices are integers; a bool is not an index, nor is a float, text or an object.
    if (kind != "i" && kind != "u")
        throw nb::type_error((std::string(what) + " must be an array of integers (vertex indices), not of dtype " +
                              text(converted.attr("dtype")))
                                 .c_str());
    nb::tuple shape = nb::cast<nb::tuple>(converted.attr("shape"));
    // ndim is tested first, so shape[1] is read only when it exists.
    if (nb::cast<std::size_t>(converted.attr("ndim")) != 2 ||
        (nb::cast<std::size_t>(shape[1]) != 3 && nb::cast<std::size_t>(shape[1]) != 1))
        throw nb::value_error((std::string(what) + " must have shape (m, 3) for triangles or (m, 1) for points, not " +
                               text(shape) + "; a mesh that mixes both takes a list of index lists")
                                  .c_str());
    count = nb::cast<std::size_t>(shape[0]);
    corners = nb::cast<std::size_t>(shape[1]);
    isSigned = kind == "i";
    // Widening within the same signedness keeps each value: -1 stays -1 in int64, and 2^63 stays
    // itself in uint64, where a single common type would wrap one or the other.
    array = np.attr("ascontiguousarray")(converted, "dtype"_a = np.attr(isSigned ? "int64" : "uint64"));
}

// The element type of each cast must match the dtype the constructor chose. `typed` ends with the
// call, but the numbers belong to `array`, which keeps them alive. The span is flat, row after
// row: 4 triangles give 4 * 3 = 12 indices.
kdtree::KDTree::FaceRows FaceRows::rows() const {
    if (isSigned) {
        const auto typed = nb::cast<nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>>(array);
        return {std::span<const std::int64_t>(typed.data(), count * corners), corners};
    }
    const auto typed = nb::cast<nb::ndarray<const std::uint64_t, nb::c_contig, nb::device::cpu>>(array);
    return {std::span<const std::uint64_t>(typed.data(), count * corners), corners};
}

namespace {

std::string typeName(nb::handle object) { return nb::cast<std::string>(nb::handle(Py_TYPE(object.ptr())).attr("__name__")); }

bool isText(nb::handle object) {
    return PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) || PyByteArray_Check(object.ptr());
}

// A new tuple of the sequence's items: it holds its own references, so nothing the caller's
// code does to the sequence afterwards can free what the conversion reads.
nb::tuple itemsOf(nb::handle sequence, const std::string& what) {
    // Text is tested first because Python counts it as a sequence: "abc" would otherwise pass as a
    // row of three items.
    if (isText(sequence) || !PySequence_Check(sequence.ptr()))
        throw nb::type_error((what + " must be a sequence, not " + typeName(sequence)).c_str());
    // Lists and tuples, nearly every row, are never masked arrays.
    if (!PyList_Check(sequence.ptr()) && !PyTuple_Check(sequence.ptr())) {
        const nb::object maskedType = maskedArrayType();
        if (!maskedType.is_none() && isMasked(sequence, maskedType)) refuseMasked(what);
    }
    // An exact tuple comes back as itself with one more reference, which serves as well as a copy
    // because it cannot change.
    PyObject* tuple = PySequence_Tuple(sequence.ptr());
    if (tuple == nullptr) throw nb::python_error();
    return nb::steal<nb::tuple>(tuple);
}

// Exact floats take the short way without a call. Other types need a __float__ or __index__ slot,
// which lets ints and NumPy scalars in and keeps complex out; bool has these slots too and so is
// refused by name. NaN and infinity pass.
double realNumber(nb::handle item, const std::string& what) {
    if (PyFloat_CheckExact(item.ptr())) return PyFloat_AS_DOUBLE(item.ptr());
    PyNumberMethods* number = Py_TYPE(item.ptr())->tp_as_number;
    if (PyBool_Check(item.ptr()) || isText(item) || number == nullptr ||
        (number->nb_float == nullptr && number->nb_index == nullptr))
        throw nb::type_error((what + " must be a real number, not " + typeName(item)).c_str());
    const double value = PyFloat_AsDouble(item.ptr());
    // -1.0 is both a legal result and the error marker, so only a pending exception tells them
    // apart.
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// bool is a subclass of int and would pass the __index__ test, so it is refused separately.
std::uint64_t index(nb::handle item, const std::string& what) {
    if (PyBool_Check(item.ptr()) || isText(item) || PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
        throw nb::type_error((what + " must be an integer, not " + typeName(item)).c_str());
    PyObject* integer = PyNumber_Index(item.ptr());
    if (integer == nullptr) throw nb::python_error();
    const nb::object owned = nb::steal(integer);
    // Comparing as Python integers works at any size and comes before the conversion, which would
    // fail alike for -3 and for 2^64; this way each gets its own message.
    if (PyObject_RichCompareBool(integer, nb::int_(0).ptr(), Py_LT) == 1)
        throw nb::type_error((what + " must not be negative, not " + nb::cast<std::string>(nb::str(owned))).c_str());
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    // The largest value, 2^64 - 1, equals the error marker and is accepted when no exception is
    // pending; 2^64 sets an overflow error.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // The overflow error must be cleared before another exception is thrown in its place.
        PyErr_Clear();
        throw nb::type_error((what + " must fit in 64 bits, not " + nb::cast<std::string>(nb::str(owned))).c_str());
    }
    return value;
}

}  // namespace

// NumPy arrays pass this test as well, so it does not by itself tell them from lists; isArrayLike
// does.
bool isPlainSequence(nb::handle object) {
    return !isText(object) && PySequence_Check(object.ptr()) && !nb::hasattr(object, "__fspath__");
}

std::vector<kdtree::Point> pointsFromSequence(nb::handle object, const char* what) {
    const nb::tuple rows = itemsOf(object, what);
    std::vector<kdtree::Point> points;
    points.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string row = std::string(what) + " " + std::to_string(i);
        // Each row is pinned only when its turn comes, so code run by an earlier row's numbers can
        // still alter a later row's contents, but not free the row itself.
        const nb::tuple coordinates = itemsOf(rows[i], row);
        if (coordinates.size() != 3)
            throw nb::type_error((row + " has " + std::to_string(coordinates.size()) +
                                  " coordinates; a point is three real numbers")
                                     .c_str());
        kdtree::Point point{};
        for (std::size_t k = 0; k < 3; ++k) point[k] = realNumber(coordinates[k], row + " coordinate " + std::to_string(k));
        points.push_back(point);
    }
    return points;
}

// Any number of indices per face is taken here, none included, and they are not compared with the
// number of vertices.
kdtree::KDTree::Faces facesFromSequence(nb::handle object) {
    const nb::tuple rows = itemsOf(object, "faces");
    kdtree::KDTree::Faces faces;
    faces.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string row = "face " + std::to_string(i);
        const nb::tuple indices = itemsOf(rows[i], row);
        // The reference stays good through the inner loop because nothing is added to `faces`
        // until the next round.
        std::vector<std::size_t>& face = faces.emplace_back();
        face.reserve(indices.size());
        for (std::size_t k = 0; k < indices.size(); ++k)
            face.push_back(index(indices[k], row + " index " + std::to_string(k)));
    }
    return faces;
}

std::span<const kdtree::Point> PointRows::rows() const {
    // A C-contiguous (n, 3) float64 array is n Points laid end to end.
    return {reinterpret_cast<const kdtree::Point*>(array.data()), array.shape(0)};
}

// The bytes must be 0 or 1, since they are reread in place as bool. Pointer and size are taken
// before capsuleOwning, which empties `owned`; the vector sits on the heap so that its data stays
// put until the capsule frees it.
nb::ndarray<nb::numpy, bool, nb::ndim<1>> toNumpyBool(std::vector<std::uint8_t> flags) {
    static_assert(sizeof(bool) == 1);
    auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(flags));
    bool* data = reinterpret_cast<bool*>(owned->data());
    const std::size_t size = owned->size();
    return {data, {size}, capsuleOwning(owned)};
}

}  // namespace quarvex
