// The binding layer's shared steps: argument kinds, views with the rank check,
// shape checks, result allocation, lock release.  Only src/module/ includes
// pybind11; kernels see accel::View and accel::CancelCell.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "accel/frame.hpp"

namespace accel::binding {

namespace py = pybind11;

// Argument kinds: any array-like, cast to an aligned C-contiguous array of
// the declared element type (ENSUREARRAY | FORCECAST | C_CONTIGUOUS |
// ALIGNED): the kernels read elements through typed pointers, so a buffer at
// an odd address (np.frombuffer with an offset) is copied like a strided one.
constexpr int array_flags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

// An argument of one of the array kinds.  It starts empty (array_t's own
// default constructor allocates a 0-length array, once per argument of every
// call), and an ndarray that already conforms is taken as it is: the cast
// would hand back that very object.
template <class T>
class InputArray : public py::array_t<T, array_flags> {
 public:
  using py::array_t<T, array_flags>::array_t;
  InputArray() : py::array_t<T, array_flags>(py::handle(), py::object::borrowed_t{}) {}

  // An ndarray proper (a subclass is cast to the base class) of the element
  // type in native byte order, with the layout flags the cast asks for.
  static bool conforms(py::handle object) noexcept {
    namespace detail = py::detail;
    const auto& api = detail::npy_api::get();
    if (Py_TYPE(object.ptr()) != api.PyArray_Type_) return false;
    const auto* array = detail::array_proxy(object.ptr());
    const auto* descr = detail::array_descriptor_proxy(array->descr);
    constexpr int layout = array_flags & (detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                                          detail::npy_api::NPY_ARRAY_ALIGNED_);
    return descr->type_num == detail::npy_format_descriptor<T>::value && descr->byteorder == '=' &&
           (array->flags & layout) == layout;
  }
};
using RealArray = InputArray<double>;
using ComplexArray = InputArray<std::complex<double>>;
using IndexArray = InputArray<std::int64_t>;
using ComplexArrayList = std::vector<ComplexArray>;

// Rank-checked read-only view.  unchecked<Rank>() raises the interface's
// "array has incorrect number of dimensions: n; expected m" (ValueError).
template <std::size_t Rank, class T>
CView<T, Rank> view(const py::array_t<T, array_flags>& array) {
  (void)array.template unchecked<static_cast<py::ssize_t>(Rank)>();
  CView<T, Rank> result;
  result.data = array.data();
  for (std::size_t axis = 0; axis < Rank; ++axis) {
    result.shape[axis] = array.shape(static_cast<py::ssize_t>(axis));
    result.byte_stride[axis] = array.strides(static_cast<py::ssize_t>(axis));
  }
  return result;
}

// A fresh C-order result array and its mutable view; allocated with the
// interpreter lock held.
template <class T, std::size_t Rank>
struct Result {
  py::array_t<T> array;
  View<T, Rank> view;
};

template <class T, std::size_t Rank>
Result<T, Rank> allocate(const std::array<std::int64_t, Rank>& shape) {
  // NumPy's constructor called directly: C order, owned data, writeable, as
  // array_t's constructor makes it, without its shape and stride vectors.
  const auto& api = py::detail::npy_api::get();
  Py_intptr_t extents[Rank];
  for (std::size_t axis = 0; axis < Rank; ++axis) extents[axis] = shape[axis];
  PyObject* array = api.PyArray_NewFromDescr_(api.PyArray_Type_, py::dtype::of<T>().release().ptr(),
                                              static_cast<int>(Rank), extents, nullptr, nullptr, 0, nullptr);
  if (array == nullptr) throw py::error_already_set();
  Result<T, Rank> result{py::reinterpret_steal<py::array_t<T>>(array), {}};
  result.view.data = result.array.mutable_data();
  for (std::size_t axis = 0; axis < Rank; ++axis) {
    result.view.shape[axis] = shape[axis];
    result.view.byte_stride[axis] = result.array.strides(static_cast<py::ssize_t>(axis));
  }
  return result;
}

// One check, one fixed message, named for the Python exception it raises:
// require_runtime -> RuntimeError (std::runtime_error), require_value ->
// ValueError (std::invalid_argument).
inline void require_runtime(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}
inline void require_value(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

// Runtime degree to compile-time degree, once for every entry.  The kernels
// are instantiated for max_d = 1 and 2; any other degree is rejected with the
// entry's message before an array is touched.  body(degree) reads the degree
// as decltype(degree)::value.
template <class Body>
decltype(auto) with_degree(int max_d, const char* message, Body&& body) {
  switch (max_d) {
    case 1:
      return body(std::integral_constant<int, 1>{});
    case 2:
      return body(std::integral_constant<int, 2>{});
    default:
      throw std::runtime_error(message);
  }
}

// a * b, or -1 when the product does not fit (then it matches no extent).
inline std::int64_t checked_product(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? -1 : product;
}

// True when every entry of a 1-D or 2-D index table lies in [0, count).
template <std::size_t Rank>
bool indices_within(CView<std::int64_t, Rank> table, std::int64_t count) noexcept {
  static_assert(Rank == 1 || Rank == 2);
  const std::int64_t rows = table.extent(0), cols = Rank == 2 ? table.extent(Rank - 1) : 1;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) {
      std::int64_t entry;
      if constexpr (Rank == 2) entry = table(r, c);
      else entry = table(r);
      if (entry < 0 || entry >= count) return false;
    }
  return true;
}

// Run the kernel with the interpreter lock released; the guard takes the lock
// back on every exit path, exceptions included.
template <class Kernel>
void run_without_lock(Kernel&& kernel) {
  py::gil_scoped_release release;
  kernel();
}

// Registration of each function of the module, in the module's table order.
// Segment moments (bind_moments.cpp)
void def_seg_seg_reg_moments_bspline_swept(py::module_& m);
void def_seg_seg_full_moments_bspline(py::module_& m);
void def_seg_seg_full_moments_bspline_swept(py::module_& m);
void def_seg_seg_static_moments_bspline_uniform(py::module_& m);
// Galerkin assembly (bind_assembly.cpp)
void def_assemble_Z_bspline(py::module_& m);
void def_assemble_Z_bspline_weighted(py::module_& m);
void def_assemble_Z_bspline_swept(py::module_& m);
void def_bspline_assemble_offedge_block(py::module_& m);
void def_bspline_assemble_offedge_block_refl(py::module_& m);
void def_bspline_aca_offedge_block(py::module_& m);
void def_assemble_Z_enrich(py::module_& m);
// Sommerfeld ground (bind_sommerfeld.cpp)
void def_somm_six_integrals_batch(py::module_& m);
void def_remainder_field_proj_batch(py::module_& m);
void def_sommerfeld_remainder_bspline_Q(py::module_& m);
// Sinusoidal basis (bind_sinusoidal.cpp)
void def_sinusoidal_field_tensor(py::module_& m);
void def_sinusoidal_field_tensor_refl(py::module_& m);

}  // namespace accel::binding

namespace pybind11::detail {

// The array kinds load as array_t<T, array_flags> does (same signature text,
// same cast, same errors), with the conforming ndarray borrowed directly.
template <class T>
struct pyobject_caster<accel::binding::InputArray<T>> {
  using type = accel::binding::InputArray<T>;
  using cast_type = array_t<T, accel::binding::array_flags>;

  bool load(handle src, bool convert) {
    if (type::conforms(src)) {
      value = reinterpret_borrow<type>(src);
      return true;
    }
    if (!convert && !cast_type::check_(src)) return false;
    value = reinterpret_steal<type>(cast_type::ensure(src).release());
    return static_cast<bool>(value);
  }

  static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
  PYBIND11_TYPE_CASTER(type, handle_type_name<cast_type>::name);
};

}  // namespace pybind11::detail
