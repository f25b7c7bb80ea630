#pragma once

#include <kdtree/KDTree.h>
#include <kdtree/Plane.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// A capsule that frees `owned` with the array; it holds the data from the moment it exists.
template <typename Vector>
nanobind::capsule capsuleOwning(std::unique_ptr<Vector>& owned) {
    nanobind::capsule capsule(owned.get(),
                              [](void* pointer) noexcept { std::unique_ptr<Vector>(static_cast<Vector*>(pointer)); });
    owned.release();
    return capsule;
}

// What a NumPy array of values holds: numbers one a value, or rows of `columns` numbers.
template <typename Value>
struct NumpyRows {
    using Scalar = Value;
    static constexpr std::size_t columns = 0;
};
template <typename Number, std::size_t count>
struct NumpyRows<std::array<Number, count>> {
    using Scalar = Number;
    static constexpr std::size_t columns = count;
};

// A NumPy array that owns the moved-in data: of shape (n,) for numbers, (n, k) for rows of k.
template <typename Value, typename Allocator>
auto toNumpy(std::vector<Value, Allocator> values) {
    using Vector = std::vector<Value, Allocator>;
    using Scalar = typename NumpyRows<Value>::Scalar;
    constexpr std::size_t columns = NumpyRows<Value>::columns;
    auto owned = std::make_unique<Vector>(std::move(values));
    Scalar* data = reinterpret_cast<Scalar*>(owned->data());
    const std::size_t size = owned->size();
    if constexpr (columns == 0)
        return nanobind::ndarray<nanobind::numpy, Scalar, nanobind::ndim<1>>(data, {size}, capsuleOwning(owned));
    else
        return nanobind::ndarray<nanobind::numpy, Scalar, nanobind::ndim<2>>(data, {size, columns},
                                                                             capsuleOwning(owned));
}

// Bytes of 0 and 1, as a bool array.
nanobind::ndarray<nanobind::numpy, bool, nanobind::ndim<1>> toNumpyBool(std::vector<std::uint8_t> flags);

}  // namespace quarvex
