// Bindings of the B-spline segment-moment kernels.
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "accel/moments.hpp"
#include "binding.hpp"

namespace accel::binding {

namespace {

// pybind11 receives this text as the last argument of m.def further down and exposes it as the
// Python function's __doc__. The shape rules it quotes are the ones the wrapper enforces, so the
// two have to change together.
constexpr const char* doc_seg_seg_reg_moments_bspline_swept =
    R"doc(Streaming swept reg-moment kernel for the B-spline Galerkin MoM. From the precomputed pair-distance table R (N*n_qp, N*n_qp) and weight-folded local-coordinate powers wu_pow (n_d, N, n_qp), compute J[k,p,P,i,j] = sum_{q,r} wu_pow[p,i,q] (exp(-jkR)-1)/(4 pi R) wu_pow[P,j,r] for every k. Returns (n_k, n_d, n_d, N, N) complex — the streaming C++ replacement for the numpy einsum in _seg_seg_reg_moments_from_geometry_swept.)doc";

py::array_t<cdouble> seg_seg_reg_moments_bspline_swept(const RealArray& R_array,
                                                       const RealArray& wu_pow_array,
                                                       const RealArray& k_array_array) {
  const auto R = view<2>(R_array);
  const auto wu_pow = view<3>(wu_pow_array);
  const auto k_array = view<1>(k_array_array);
  const std::int64_t n_d = wu_pow.extent(0), n_seg = wu_pow.extent(1), n_qp = wu_pow.extent(2);
  // Side length of the pair table, with one row and one column per quadrature node of every
  // segment. With 3 segments and 4 nodes each it is 12, so R has to be 12 x 12.
  const std::int64_t n_nodes = checked_product(n_seg, n_qp);
  require_runtime(R.extent(0) == n_nodes && R.extent(1) == n_nodes,
                  "R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)");
  // n_d counts powers starting from zero, so it is one more than the max_d named in the message:
  // max_d = 7 corresponds to n_d = 8.
  require_runtime(n_d <= max_reg_powers, "n_d too large (max_d must be <= 7)");
  // Needs its own test because n_qp = 0 makes n_nodes 0, and an empty 0 x 0 R would pass the shape
  // check above.
  require_runtime(n_qp >= 1, "the quadrature rule must have at least one node");
  require_runtime(n_qp <= max_nodes_per_segment, "n_qp too large (n_qp^2 must be <= 64)");
  // The result is allocated before the lock is released, since creating a NumPy array needs the
  // interpreter. The kernel then writes through J.view alone, and J.array is handed back once the
  // lock is held again.
  auto J = allocate<cdouble, 5>({k_array.extent(0), n_d, n_d, n_seg, n_seg});
  run_without_lock([&] { reg_moments_swept(R, wu_pow, k_array, J.view); });
  return J.array;
}

constexpr const char* doc_seg_seg_full_moments_bspline =
    R"doc(Single-k full-kernel polynomial moment integrals for the B-spline Galerkin MoM. Returns J of shape (max_d+1, max_d+1, N_i, N_j) complex. Templated on max_d at compile time; currently instantiated for max_d in {1, 2}.)doc";

constexpr const char* doc_seg_seg_full_moments_bspline_swept =
    R"doc(Batched (swept-k) off-edge full-kernel polynomial moments for the B-spline Galerkin MoM. The per-(i,j) geometry (R table, moment weights) is built once and reused across k_array; only exp(-jkR) varies per frequency. Returns (n_k, max_d+1, max_d+1, N_i, N_j) complex; per-pair R tables are reused across the k axis.)doc";

constexpr const char* doc_seg_seg_static_moments_bspline_uniform =
    R"doc(Closed-form same-edge static-kernel polynomial moments J_pq for a uniform-h edge with N segments. Uses Toeplitz structure (2N-1 unique values per moment) and inlined sympy-derived closed forms. Returns J_static of shape (max_d+1, max_d+1, N, N), with the 1/(4π) prefactor folded in.)doc";

// The two segment sets and the rule, checked in the order of the interface.
struct PairSetViews {
  // The i set supplies the rows of the result and the j set its columns; each segment is a left
  // and a right end point at the same index.
  CView<double, 2> seg_l_i, seg_r_i, seg_l_j, seg_r_j;
  CView<double, 1> gl_t, gl_w;
};

// Shared by the single-k and swept wrappers, so both reject bad input with the same messages in
// the same order. The i and j sets need not be equally long: 5 and 3 segments pass and give
// trailing result axes of 5 x 3.
void check_pair_sets(const PairSetViews& v) {
  // Iterates over pointers because a braced list cannot hold references, and listing the views
  // themselves would copy them.
  for (const auto* ends : {&v.seg_l_i, &v.seg_r_i, &v.seg_l_j, &v.seg_r_j})
    require_runtime(ends->extent(1) == 3, "segment endpoint arrays must have shape (N, 3)");
  require_runtime(
      v.seg_l_i.extent(0) == v.seg_r_i.extent(0) && v.seg_l_j.extent(0) == v.seg_r_j.extent(0),
      "seg_l and seg_r must have matching N");
  require_runtime(v.gl_t.extent(0) == v.gl_w.extent(0), "gl_t and gl_w must have matching length");
  // Two empty arrays satisfy the length match above, so an empty rule has to be refused
  // separately.
  require_runtime(v.gl_t.extent(0) >= 1, "the quadrature rule must have at least one node");
  require_runtime(v.gl_t.extent(0) <= max_nodes_per_segment,
                  "n_qp > 8 not supported (scratch buffer size)");
}

py::array_t<cdouble> seg_seg_full_moments_bspline(const RealArray& seg_l_i,
                                                  const RealArray& seg_r_i,
                                                  const RealArray& seg_l_j,
                                                  const RealArray& seg_r_j, double a_squared,
                                                  double k, int max_d, const RealArray& gl_t,
                                                  const RealArray& gl_w) {
  // Turns the runtime max_d into a type the generic lambda can use as a template argument. The
  // array checks sit inside the lambda, so an unsupported degree is reported before any array
  // problem.
  return with_degree(
      max_d,
      "seg_seg_full_moments_bspline: max_d must be 1 or 2 (add an explicit template "
      "instantiation in _accelerators)",
      [&](auto degree) {
        // The value is read from the type because the parameter itself is not a constant
        // expression.
        constexpr int D = decltype(degree)::value;
        const PairSetViews v{view<2>(seg_l_i), view<2>(seg_r_i), view<2>(seg_l_j),
                             view<2>(seg_r_j), view<1>(gl_t),    view<1>(gl_w)};
        check_pair_sets(v);
        // Powers run from 0 to D, hence D + 1 entries per moment axis. With max_d = 2, 4 i
        // segments and 6 j segments the shape is (3, 3, 4, 6).
        auto J = allocate<cdouble, 4>({D + 1, D + 1, v.seg_l_i.extent(0), v.seg_l_j.extent(0)});
        run_without_lock([&] {
          full_moments<D>(v.seg_l_i, v.seg_r_i, v.seg_l_j, v.seg_r_j, a_squared, k, v.gl_t, v.gl_w,
                          J.view);
        });
        return J.array;
      });
}

py::array_t<cdouble> seg_seg_full_moments_bspline_swept(
    const RealArray& seg_l_i, const RealArray& seg_r_i, const RealArray& seg_l_j,
    const RealArray& seg_r_j, double a_squared, const RealArray& k_array_array, int max_d,
    const RealArray& gl_t, const RealArray& gl_w) {
  return with_degree(
      max_d,
      "seg_seg_full_moments_bspline_swept: max_d must be 1 or 2 (add an explicit template "
      "instantiation in _accelerators)",
      [&](auto degree) {
        constexpr int D = decltype(degree)::value;
        // The rule's views start empty so that k_array can be viewed before them. Braced
        // initialisation runs left to right, so arrays are examined in argument order and the
        // first bad one determines the error.
        PairSetViews v{
            view<2>(seg_l_i), view<2>(seg_r_i), view<2>(seg_l_j), view<2>(seg_r_j), {}, {}};
        const auto k_array = view<1>(k_array_array);
        v.gl_t = view<1>(gl_t);
        v.gl_w = view<1>(gl_w);
        check_pair_sets(v);
        // The frequency axis comes first, so J[n] has the shape the single-k function returns.
        auto J = allocate<cdouble, 5>(
            {k_array.extent(0), D + 1, D + 1, v.seg_l_i.extent(0), v.seg_l_j.extent(0)});
        run_without_lock([&] {
          full_moments_swept<D>(v.seg_l_i, v.seg_r_i, v.seg_l_j, v.seg_r_j, a_squared, k_array,
                                v.gl_t, v.gl_w, J.view);
        });
        return J.array;
      });
}

// N is unsigned, so pybind11 refuses a negative Python integer with a TypeError before this body
// runs. The exceptions thrown below reach Python as ValueError for length_error and MemoryError
// for bad_alloc.
py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, std::uint64_t N,
                                                           int max_d) {
  // Degree 0 is accepted here, unlike in the full-kernel functions, and max_d stays a runtime
  // argument of the kernel.
  require_runtime(max_d >= 0 && max_d <= 2, "max_d out of range [0, 2]");
  // An empty edge has no offsets to tabulate.
  if (N == 0) throw std::length_error("vector too long");
  // (D+1)^2 N^2 doubles must be addressable before NumPy is asked for them;
  // beyond that the request is as unsatisfiable as any other.
  const std::uint64_t n_slots = static_cast<std::uint64_t>((max_d + 1) * (max_d + 1));
  // Each builtin returns true on wraparound, and the short-circuit keeps a wrapped product out of
  // the next step. N = 2^32 already fails at N * N. With max_d = 0 and N = 2^30 no product wraps,
  // but the size is 2^63 bytes, one above the signed limit, so only the last comparison stops it.
  std::uint64_t elements = 0, bytes = 0;
  if (__builtin_mul_overflow(N, N, &elements) ||
      __builtin_mul_overflow(elements, n_slots, &elements) ||
      __builtin_mul_overflow(elements, sizeof(double), &bytes) ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw std::bad_alloc();
  // The cast cannot change the value: N * N fitted in 64 bits, so N is below 2^32.
  const auto n_seg = static_cast<std::int64_t>(N);
  auto J = allocate<double, 4>({max_d + 1, max_d + 1, n_seg, n_seg});
  run_without_lock([&] { static_moments_uniform(h, a, max_d, J.view); });
  return J.array;
}

}  // namespace

// The def_ functions are the externally visible part; the wrappers they register stay private to
// this translation unit. pybind11 pairs py::arg names with parameters by position, and all three
// parameters share one type, so swapping two names would compile and silently mislabel the
// arguments.
void def_seg_seg_reg_moments_bspline_swept(py::module_& m) {
  m.def("seg_seg_reg_moments_bspline_swept", &seg_seg_reg_moments_bspline_swept, py::arg("R"),
        py::arg("wu_pow"), py::arg("k_array"), doc_seg_seg_reg_moments_bspline_swept);
}

void def_seg_seg_full_moments_bspline(py::module_& m) {
  m.def("seg_seg_full_moments_bspline", &seg_seg_full_moments_bspline, py::arg("seg_l_i"),
        py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
        py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
        doc_seg_seg_full_moments_bspline);
}

void def_seg_seg_full_moments_bspline_swept(py::module_& m) {
  // k_array takes the sixth position, where the single-k version has the scalar k, so positional
  // calls to the two functions line up.
  m.def("seg_seg_full_moments_bspline_swept", &seg_seg_full_moments_bspline_swept,
        py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
        py::arg("a_squared"), py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"),
        py::arg("gl_w"), doc_seg_seg_full_moments_bspline_swept);
}

void def_seg_seg_static_moments_bspline_uniform(py::module_& m) {
  m.def("seg_seg_static_moments_bspline_uniform", &seg_seg_static_moments_bspline_uniform,
        py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"),
        doc_seg_seg_static_moments_bspline_uniform);
}

}  // namespace accel::binding
