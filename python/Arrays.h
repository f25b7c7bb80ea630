#pragma once

#include <kdtree/KDTree.h>
#include <kdtree/Plane.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quarvex {

// Rows of three float64 read from anything numpy.asarray takes, without a Python call per
// element. Holds the converted array, so the span stays valid while this lives.
class PointRows {
public:
    // `what` names the argument in errors. A single row of shape (3,) is accepted when
    // `singleRowAllowed`. A non-numeric dtype (bool, object, str, complex, ...) raises
    // TypeError, a wrong shape ValueError; both say what was expected. A masked array (or a list
    // of masked rows) raises TypeError: converting it would drop its mask.
    PointRows(nanobind::handle object, const char* what, bool singleRowAllowed);
    std::span<const kdtree::Point> rows() const;

private:
    nanobind::ndarray<const double, nanobind::ndim<2>, nanobind::c_contig, nanobind::device::cpu> array;
};

// Real numbers read from a scalar or anything numpy.asarray takes of shape (n,), as float64,
// without a Python call per element (a limit per ray, say). A non-numeric dtype raises
// TypeError, another shape ValueError, a masked array TypeError.
class ValueRows {
public:
    ValueRows(nanobind::handle object, const char* what);
    std::span<const double> values() const;

private:
    nanobind::ndarray<const double, nanobind::ndim<1>, nanobind::c_contig, nanobind::device::cpu> array;
};

// True for what should be read as an array rather than as nested sequences: NumPy arrays and
// their subclasses, and objects that offer an array (__array__, the array interface, a buffer).
bool isArrayLike(nanobind::handle object);

// The faces of a mesh from an integer array of shape (m, 3) (triangles) or (m, 1) (points),
// read without a Python call per element. Integers of any width keep their values (signed
// ones as int64, unsigned as uint64); other dtypes and masked arrays raise TypeError, other
// shapes ValueError.
class FaceRows {
public:
    FaceRows(nanobind::handle object, const char* what);
    // Needs the interpreter lock; the rows stay valid while this lives.
    kdtree::KDTree::FaceRows rows() const;

private:
    nanobind::object array;
    bool isSigned = true;
    std::size_t count = 0;
    std::size_t corners = 3;
};

// A mesh from Python sequences (lists or tuples of vertices and of faces), converted safely:
// the outer and inner sequences are copied into tuples before any element's own conversion
// (__float__, __index__) can run Python code that changes or frees them, and an exception that
// code raises reaches the caller unchanged. Coordinates must be real numbers and indices
// integers (int, or anything with __index__); bool, str, bytes and bytearray are refused with
// TypeError, and so are masked arrays, whole or as rows. Memory running out is a MemoryError.
std::vector<kdtree::Point> pointsFromSequence(nanobind::handle object, const char* what);
kdtree::KDTree::Faces facesFromSequence(nanobind::handle object);
// True for what the list overloads take: a sequence that is not text, bytes or a path.
bool isPlainSequence(nanobind::handle object);

// NumPy arrays that own the moved-in data.
nanobind::ndarray<nanobind::numpy, std::int64_t, nanobind::ndim<1>> toNumpy(std::vector<std::int64_t> values);
nanobind::ndarray<nanobind::numpy, double, nanobind::ndim<2>> toNumpy(std::vector<kdtree::Point> points);
nanobind::ndarray<nanobind::numpy, double, nanobind::ndim<1>> toNumpy(std::vector<double> values);
nanobind::ndarray<nanobind::numpy, double, nanobind::ndim<2>> toNumpy(std::vector<std::array<double, 2>> pairs);
// Bytes of 0 and 1, as a bool array.
nanobind::ndarray<nanobind::numpy, bool, nanobind::ndim<1>> toNumpyBool(std::vector<std::uint8_t> flags);

}  // namespace quarvex
