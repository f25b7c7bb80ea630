#pragma once

#include <kdtree/Plane.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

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
    // TypeError, a wrong shape ValueError; both say what was expected.
    PointRows(nanobind::handle object, const char* what, bool singleRowAllowed);
    std::span<const kdtree::Point> rows() const;

private:
    nanobind::ndarray<const double, nanobind::ndim<2>, nanobind::c_contig, nanobind::device::cpu> array;
};

// NumPy arrays that own the moved-in data.
nanobind::ndarray<nanobind::numpy, std::int64_t, nanobind::ndim<1>> toNumpy(std::vector<std::int64_t> values);
nanobind::ndarray<nanobind::numpy, double, nanobind::ndim<2>> toNumpy(std::vector<kdtree::Point> points);

}  // namespace quarvex
