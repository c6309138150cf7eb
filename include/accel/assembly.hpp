// B-spline Galerkin assembly: from polynomial moments of the Green's function
// between segment pairs and the basis tables to impedance matrices.
//
// A basis function b of degree D is carried by D+1 segments (its support
// slots): support_seg[b, s] names the segment of slot s, and polys[b, s, p] is
// the coefficient of u^p of the piece on that slot, u being the arc length
// from the segment's seg_l end (the coordinate of the moment tensors).  The
// tangent-dot table td_all[m, n] = t_m . t_n weights the vector-potential term
// of the segment pair (m, n).
//
// The Galerkin combine of one matrix entry (test basis i, source basis j),
// with m_a = support_seg[i, a], n_b = support_seg[j, b], c_i = polys[i],
// c_j = polys[j] and M_mn[p][q] the moments of the pair (m, n):
//
//   S_A(a, b)   = sum_{p,q}        c_i[a, p] c_j[b, q] M[p][q]
//   S_Phi(a, b) = sum_{p>=1, q>=1} p q c_i[a, p] c_j[b, q] M[p-1][q-1]
//   A   = sum_{a,b} td_all[m_a, n_b] S_A(a, b),   Phi = sum_{a,b} S_Phi(a, b)
//   Z   = j omega mu A + Phi / (j omega eps)
//
// S_Phi pairs the derivatives of the two pieces (the charge densities).  The
// routines in `galerkin` take the pair moments from any source: a lookup in a
// stored moment tensor here, freshly quadratured pair moments in the fused
// block kernels.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "accel/complex.hpp"
#include "accel/frame.hpp"
#include "accel/instruction_sets.hpp"
#include "accel/moments.hpp"

namespace accel {

// Smallest and largest entry of an index table (lo > hi when it is empty);
// a support map is checked with it before any table is indexed through it.
struct IndexRange {
  std::int64_t lo;
  std::int64_t hi;
};
IndexRange index_range(CView<std::int64_t, 2> table) noexcept;

// Z (n_basis, n_basis) at one angular frequency from the moment tensor
// J (D+1, D+1, N, N).  Preconditions (checked by the caller): support_seg is
// (n_basis, D+1) with entries indexing the segment axes of J and td_all,
// polys is (n_basis, D+1, D+1).  Polls `cell` before every entry.
template <int D>
void assemble_z(CView<cdouble, 4> J, CView<std::int64_t, 2> support_seg, CView<double, 3> polys,
                CView<double, 2> td_all, double omega, double eps, double mu, View<cdouble, 2> Z,
                CancelCell cell);

// As assemble_z with complex per-pair weights: wA_all on the vector-potential
// term in place of td_all, wPhi_all on the charge term.
template <int D>
void assemble_z_weighted(CView<cdouble, 4> J, CView<std::int64_t, 2> support_seg,
                         CView<double, 3> polys, CView<cdouble, 2> wA_all,
                         CView<cdouble, 2> wPhi_all, double omega, double eps, double mu,
                         View<cdouble, 2> Z, CancelCell cell);

// One Z per angular frequency: Z[k] from J[k] (n_k, D+1, D+1, N, N) and
// omega_array[k].  Not cancellable.
template <int D>
void assemble_z_swept(CView<cdouble, 5> J, CView<std::int64_t, 2> support_seg,
                      CView<double, 3> polys, CView<double, 2> td_all,
                      CView<double, 1> omega_array, double eps, double mu, View<cdouble, 3> Z);

namespace galerkin {

// The pieces of one basis function, loaded once per row or entry.
template <int D>
struct BasisPieces {
  std::int64_t segment[D + 1];
  double coef[D + 1][D + 1];  // coef[slot][power]
};

template <int D>
inline BasisPieces<D> load_basis(CView<std::int64_t, 2> support_seg, CView<double, 3> polys,
                                 std::int64_t b) noexcept {
  BasisPieces<D> basis;
  for (int s = 0; s <= D; ++s) {
    basis.segment[s] = support_seg(b, s);
    for (int p = 0; p <= D; ++p) basis.coef[s][p] = polys(b, s, p);
  }
  return basis;
}

// The one packed complex value of the combine and the kernels around it: the
// real and imaginary parts side by side in one 16-byte vector, so that the
// scalings and sums act on both parts at once, each part seeing exactly the
// IEEE operations of the scalar formula.  It converts to and from
// std::complex (the tensors' element type) implicitly; unlike std::complex its
// values stay in registers through the combine.
typedef double DoublePair __attribute__((vector_size(16)));

struct ComplexPair {
  DoublePair v = {0.0, 0.0};  // {re, im}

  ComplexPair() = default;
  ComplexPair(DoublePair parts) noexcept : v(parts) {}
  ComplexPair(double re, double im) noexcept : v{re, im} {}
  ComplexPair(const cdouble& z) noexcept : v{z.real(), z.imag()} {}
  operator cdouble() const noexcept { return {v[0], v[1]}; }

  double re() const noexcept { return v[0]; }
  double im() const noexcept { return v[1]; }
};

// Reads a complex element stored as two doubles (re, im).
inline ComplexPair load_complex(const void* element) noexcept {
  ComplexPair z;
  std::memcpy(&z.v, element, sizeof z.v);
  return z;
}

struct SlotPairSums {
  ComplexPair vector_potential;  // S_A
  ComplexPair charge;            // S_Phi
};

// The pair sums of one slot pair take its moments as M(p, q) -> ComplexPair;
// ci, cj: the coefficients of the test and the source piece.

// S_A = sum_{p,q} c_i[p] c_j[q] M(p, q): the pieces themselves.
template <int D, class Moments>
inline ComplexPair polynomial_pair_sum(const double* ci, const double* cj,
                                      const Moments& M) noexcept {
  ComplexPair sum;
  for (int p = 0; p <= D; ++p)
    for (int q = 0; q <= D; ++q) {
      const double weight = cj[q] * ci[p];
      sum.v += weight * M(p, q).v;
    }
  return sum;
}

// S_Phi = sum_{p,q>=1} p q c_i[p] c_j[q] M(p-1, q-1): the derivatives of the
// pieces, d/du u^p = p u^(p-1).
template <int D, class Moments>
inline ComplexPair derivative_pair_sum(const double* ci, const double* cj,
                                      const Moments& M) noexcept {
  ComplexPair sum;
  for (int p = 1; p <= D; ++p)
    for (int q = 1; q <= D; ++q) {
      const double weight = static_cast<double>(p * q) * (cj[q] * ci[p]);
      sum.v += weight * M(p - 1, q - 1).v;
    }
  return sum;
}

template <int D, class Moments>
inline SlotPairSums slot_pair_sums(const double* ci, const double* cj,
                                   const Moments& M) noexcept {
  return {polynomial_pair_sum<D>(ci, cj, M), derivative_pair_sum<D>(ci, cj, M)};
}

// Moments of one segment pair computed into a small array (the fused block
// kernels fill one per slot pair).
template <int D>
struct PairMomentArray {
  ComplexPair value[D + 1][D + 1];  // value[p][q]

  ComplexPair operator()(int p, int q) const noexcept { return value[p][q]; }
};

// The potentials of one entry, before the frequency factors.
struct EntryPotentials {
  ComplexPair A;
  ComplexPair Phi;
};

// Galerkin combine with a real tangent weight per segment pair.
//   pair_moments(m, n)   -> an object M with M(p, q) -> ComplexPair
//   tangent_weight(m, n) -> double (td_all[m, n], or t_m . t_n)
template <int D, class PairMoments, class TangentWeight>
inline EntryPotentials galerkin_combine(const BasisPieces<D>& test, const BasisPieces<D>& source,
                                        PairMoments&& pair_moments,
                                        TangentWeight&& tangent_weight) noexcept {
  EntryPotentials total;
  for (int a = 0; a <= D; ++a) {
    const std::int64_t m = test.segment[a];
    for (int b = 0; b <= D; ++b) {
      const std::int64_t n = source.segment[b];
      const SlotPairSums sums =
          slot_pair_sums<D>(test.coef[a], source.coef[b], pair_moments(m, n));
      const double tau = tangent_weight(m, n);
      total.A.v += tau * sums.vector_potential.v;
      total.Phi.v += sums.charge.v;
    }
  }
  return total;
}

// acc += w * s, as a full complex product (no conjugation):
// (Re w Re s - Im w Im s) + j (Re w Im s + Im w Re s).
inline void add_weighted(ComplexPair& acc, const ComplexPair& w, const ComplexPair& s) noexcept {
  const DoublePair swapped = {s.v[1], s.v[0]};
  const DoublePair cross = w.v[1] * swapped;  // {Im w Im s, Im w Re s}
  acc.v += w.v[0] * s.v + DoublePair{-cross[0], cross[1]};
}

// Z = j omega mu A + Phi / (j omega eps), with 1/(omega eps) given.
inline cdouble impedance_entry(const EntryPotentials& v, double omega_mu,
                               double inv_omega_eps) noexcept {
  return {v.Phi.im() * inv_omega_eps - omega_mu * v.A.im(),
          omega_mu * v.A.re() - inv_omega_eps * v.Phi.re()};
}

// The same, dividing by omega eps (the swept assembly forms no reciprocal).
inline cdouble impedance_entry_dividing(const EntryPotentials& v, double omega_mu,
                                        double omega_eps) noexcept {
  return {v.Phi.im() / omega_eps - omega_mu * v.A.im(),
          omega_mu * v.A.re() - v.Phi.re() / omega_eps};
}

// The combine of a whole row of entries with the test pieces hoisted: for
// test basis i and every source segment n of [lo, lo + count),
//   XA[q][n]   = sum_a wA(m_a, n)   sum_{p}    c_i[a, p]   M_{m_a n}[p][q]
//   XPhi[q][n] = sum_a wPhi(m_a, n) sum_{p>=1} p c_i[a, p] M_{m_a n}[p-1][q]   (q < D)
// and then an entry only folds in its source pieces:
//   A(i, j)   = sum_b sum_q       c_j[b, q]   XA[q][n_b]
//   Phi(i, j) = sum_b sum_{q>=1}  q c_j[b, q] XPhi[q-1][n_b]
// which regroups the sums of galerkin_combine (same terms, other order).
// The row sums run over contiguous segments and the entries over columns,
// one vector lane per segment or entry.
template <int D>
struct RowSums {
  std::int64_t row = -1;
  std::int64_t lo = 0, count = 0;
  std::vector<double> a_re, a_im;      // XA[q] at q*count + (n - lo)
  std::vector<double> phi_re, phi_im;  // XPhi[q] likewise
  std::vector<double> t_re, t_im;      // one slot's piece sums
  std::vector<double> weights;         // a weigher's real weights of one segment over the row
  std::int64_t weights_of = -1;        // the segment they belong to (-1: none)
  std::int64_t first_entry = 0;        // the entries held below start at this column
  std::vector<double> entry_A_re, entry_A_im, entry_Phi_re, entry_Phi_im;

  RowSums(std::int64_t first, std::int64_t n, std::int64_t n_entries)
      : lo(first), count(n), a_re(static_cast<std::size_t>((D + 1) * n)), a_im(a_re.size()),
        phi_re(static_cast<std::size_t>(D * n)), phi_im(phi_re.size()),
        t_re(static_cast<std::size_t>(n)), t_im(t_re.size()), weights(t_re.size()),
        entry_A_re(static_cast<std::size_t>(n_entries)), entry_A_im(entry_A_re.size()),
        entry_Phi_re(entry_A_re.size()), entry_Phi_im(entry_A_re.size()) {}
  RowSums() = default;
};

// t[n] = sum_p c[p] M_{m n}[p + p0][q], the moments read as interleaved
// (re, im) doubles from moment_row(p, q) (element n at 2n).
template <int D, int P0, class MomentRow>
ACCEL_PAIR_INLINE void piece_sums(const double* c, int q, const MomentRow& moment_row, std::int64_t count,
                       double* t_re, double* t_im) noexcept {
  const double* rows[D + 1];
  for (int p = P0; p <= D; ++p) rows[p] = moment_row(p - P0, q);
  for (std::int64_t n = 0; n < count; ++n) {
    double re = 0.0, im = 0.0;
    for (int p = P0; p <= D; ++p) {
      re += c[p] * rows[p][2 * n];
      im += c[p] * rows[p][2 * n + 1];
    }
    t_re[n] = re;
    t_im[n] = im;
  }
}

// The row sums of test basis `test`:
//   moment_row(m, p, q) -> const double*, the interleaved moments (p, q) of
//                          segment m against segments lo, lo+1, ...
//   weigh(m, term, t_re, t_im, x_re, x_im, count): x += w_term(m, n) t for
//                          every n, term 0 for A and 1 for Phi
template <int D, class MomentRow, class Weigh>
ACCEL_PAIR_INLINE void row_sums(const BasisPieces<D>& test, const MomentRow& moment_row, const Weigh& weigh,
                     RowSums<D>& sums) noexcept {
  const std::int64_t count = sums.count;
  std::fill(sums.a_re.begin(), sums.a_re.end(), 0.0);
  std::fill(sums.a_im.begin(), sums.a_im.end(), 0.0);
  std::fill(sums.phi_re.begin(), sums.phi_re.end(), 0.0);
  std::fill(sums.phi_im.begin(), sums.phi_im.end(), 0.0);
  for (int a = 0; a <= D; ++a) {
    const std::int64_t m = test.segment[a];
    const auto row_of = [&](int p, int q) noexcept { return moment_row(m, p, q); };
    for (int q = 0; q <= D; ++q) {
      piece_sums<D, 0>(test.coef[a], q, row_of, count, sums.t_re.data(), sums.t_im.data());
      weigh(m, 0, sums.t_re.data(), sums.t_im.data(), sums.a_re.data() + q * count,
            sums.a_im.data() + q * count, count);
    }
    // d/du u^p = p u^(p-1)
    double slope[D + 1] = {};
    for (int p = 1; p <= D; ++p) slope[p] = static_cast<double>(p) * test.coef[a][p];
    for (int q = 0; q < D; ++q) {
      piece_sums<D, 1>(slope, q, row_of, count, sums.t_re.data(), sums.t_im.data());
      weigh(m, 1, sums.t_re.data(), sums.t_im.data(), sums.phi_re.data() + q * count,
            sums.phi_im.data() + q * count, count);
    }
  }
}

// x[n] += t[n] over a row (a weight of one).
ACCEL_PAIR_INLINE void add_row(const double* t_re, const double* t_im, double* x_re, double* x_im,
                               std::int64_t count) noexcept {
  for (std::int64_t n = 0; n < count; ++n) {
    x_re[n] += t_re[n];
    x_im[n] += t_im[n];
  }
}

// x[n] += w[n] t[n] over a row with real weights.
ACCEL_PAIR_INLINE void add_real_weighted_row(const double* w, const double* t_re, const double* t_im,
                                             double* x_re, double* x_im, std::int64_t count) noexcept {
  for (std::int64_t n = 0; n < count; ++n) {
    x_re[n] += w[n] * t_re[n];
    x_im[n] += w[n] * t_im[n];
  }
}

// x[n] += w[n] t[n] over a row with complex weights, w[n] as (re, im) doubles
// at w + n * w_step: (Re w Re t - Im w Im t) + j (Re w Im t + Im w Re t).
ACCEL_PAIR_INLINE void add_weighted_row(const double* w, std::int64_t w_step, const double* t_re,
                                        const double* t_im, double* x_re, double* x_im,
                                        std::int64_t count) noexcept {
  for (std::int64_t n = 0; n < count; ++n) {
    const double w_re = w[n * w_step], w_im = w[n * w_step + 1];
    x_re[n] += w_re * t_re[n] - w_im * t_im[n];
    x_im[n] += w_re * t_im[n] + w_im * t_re[n];
  }
}

// The potentials of entries (row, j), j_begin <= j < j_end, from the row
// sums, into the row's entry arrays at j - j_begin: per entry the source
// slots b in order, then the powers q.
template <int D>
ACCEL_PAIR_INLINE void row_entries(RowSums<D>& sums, CView<std::int64_t, 2> support_seg, CView<double, 3> polys,
                        std::int64_t j_begin, std::int64_t j_end) noexcept {
  const std::int64_t count = sums.count;
  for (std::int64_t j = j_begin; j < j_end; ++j) {
    double A_re = 0.0, A_im = 0.0, Phi_re = 0.0, Phi_im = 0.0;
    for (int b = 0; b <= D; ++b) {
      const std::int64_t n = support_seg(j, b) - sums.lo;
      for (int q = 0; q <= D; ++q) {
        const double c = polys(j, b, q);
        A_re += c * sums.a_re[static_cast<std::size_t>(q * count + n)];
        A_im += c * sums.a_im[static_cast<std::size_t>(q * count + n)];
      }
      for (int q = 1; q <= D; ++q) {
        const double c = static_cast<double>(q) * polys(j, b, q);
        Phi_re += c * sums.phi_re[static_cast<std::size_t>((q - 1) * count + n)];
        Phi_im += c * sums.phi_im[static_cast<std::size_t>((q - 1) * count + n)];
      }
    }
    const std::size_t e = static_cast<std::size_t>(j - j_begin);
    sums.entry_A_re[e] = A_re;
    sums.entry_A_im[e] = A_im;
    sums.entry_Phi_re[e] = Phi_re;
    sums.entry_Phi_im[e] = Phi_im;
  }
}

// Entry e of the row's entry arrays.
template <int D>
inline EntryPotentials row_entry(const RowSums<D>& sums, std::int64_t e) noexcept {
  const std::size_t k = static_cast<std::size_t>(e);
  return {ComplexPair(sums.entry_A_re[k], sums.entry_A_im[k]),
          ComplexPair(sums.entry_Phi_re[k], sums.entry_Phi_im[k])};
}

// The (D+1) x (D+1) moments of one segment pair in a stored moment tensor
// whose last two axes are the test and source segment.
struct TableMoments {
  const char* pair;  // element (0, 0, m, n)
  std::int64_t p_stride;
  std::int64_t q_stride;

  ComplexPair operator()(int p, int q) const noexcept {
    return load_complex(pair + p * p_stride + q * q_stride);
  }
};

inline TableMoments table_moments(CView<cdouble, 4> J, std::int64_t m, std::int64_t n) noexcept {
  return {reinterpret_cast<const char*>(&J(0, 0, m, n)), J.byte_stride[0], J.byte_stride[1]};
}

}  // namespace galerkin

// ---------------------------------------------------------------------------
// Fused off-edge blocks Z[I, J] for the H-matrix / ACA solver
// ---------------------------------------------------------------------------

// One side of a block: its bases, through a local support map into the union
// of the segments they touch, and that union's geometry.
struct BlockSide {
  CView<std::int64_t, 2> supp;  // (n, D+1), rows of the union
  CView<double, 3> polys;       // (n, D+1, D+1), powers of the arc length from seg_l
  CView<double, 2> seg_l;       // (N, 3)
  CView<double, 2> seg_r;       // (N or more, 3)
  CView<double, 2> tangent;     // (N or more, 3), unit tangents
};

// The reflection ground of the image block: relative permittivity and the
// charge weight w_Phi = phi_c0 + phi_c1 rho_v.
struct ReflectionGround {
  cdouble eps_t;
  cdouble phi_c0;
  cdouble phi_c1;
};

// Per-call tables of a fused block (the geometry of the segments its bases
// use and the plan of its pair moments), built on the calling thread with the
// interpreter lock held, before the block is allocated.  Opaque here: the
// block kernels alone read it.
template <int D>
struct OffedgePlan;

template <int D>
struct OffedgePlanDeleter {
  void operator()(OffedgePlan<D>* plan) const noexcept;
};

template <int D>
using OffedgePlanPtr = std::unique_ptr<OffedgePlan<D>, OffedgePlanDeleter<D>>;

// Default cap of the pair table of a wide block (and of the ground weights
// beside it); past it the block rows go in bands.
inline constexpr std::int64_t offedge_table_cap_bytes = std::int64_t{32} << 20;

// Preconditions (checked by the caller): support widths D+1 with entries
// indexing seg_l's rows; seg_r and tangent covering those rows, three
// columns; polys (n, D+1, D+1); gl_w at least as long as gl_t, n_qp <= 8.
template <int D>
OffedgePlanPtr<D> offedge_plan(const BlockSide& rows, const BlockSide& cols, CView<double, 1> gl_t,
                               CView<double, 1> gl_w, bool with_ground,
                               std::int64_t table_cap_bytes = offedge_table_cap_bytes);

// Z[i, j] = j omega mu A + Phi/(j omega eps) with the tangent dot products on
// A.  Polls `cell` once per work item: a chunk of a row of segment pairs or
// one entry of a wide block, a chunk of bases of a thin one.
template <int D>
void offedge_block(OffedgePlan<D>& plan, double a_squared, double k, double omega, double eps,
                   double mu, View<cdouble, 2> Z, CancelCell cell);

// The image block over a finite ground: the column side is the mirrored
// segments; A is weighted by the Fresnel dyad at each pair's specular angle
// (midpoint to image midpoint) and Phi by phi_c0 + phi_c1 rho_v.
template <int D>
void offedge_block_refl(OffedgePlan<D>& plan, double a_squared, double k, double omega,
                        double eps, double mu, const ReflectionGround& ground, View<cdouble, 2> Z,
                        CancelCell cell);

// The ground's part of a block sampled by offedge_aca: the field of the
// image column side (the column bases on their mirrored segments), either
// subtracted as a free-space block (a perfect ground) or weighted as in
// offedge_block_refl (a reflection-coefficient ground).
struct BlockImage {
  BlockSide columns;                   // supp and polys those of the column side
  const ReflectionGround* reflection;  // null: perfect ground
};

// Low-rank factors block ~ U V, the crosses stored one after the other:
// U[i, l] = u[l n_I + i], V[l, j] = v[l n_J + j].
struct CrossFactors {
  std::int64_t rank = 0;
  std::vector<cdouble> u;
  std::vector<cdouble> v;
};

// Adaptive cross approximation with partial pivoting of the fused block
// Z[I, J] (free space, plus the image's part when image is given), every
// sampled row and column equal bit for bit to the fused block's: the first
// row is 0, the pivot the largest residual entry of the row, the next row the
// largest residual entry of the new column among the rows not yet taken (a
// vanishing residual row passes to the first untaken row); it stops when
// |u| |v| <= tol |U V|_F (the norm updated with the crosses' cross terms),
// after max_rank crosses (max_rank < 0: min(n_I, n_J)), or when every row has
// been taken.  Runs on the calling thread; polls `cell` before every cross.
// Preconditions as offedge_plan's, for the image side too.
template <int D>
CrossFactors offedge_aca(const BlockSide& rows, const BlockSide& cols, const BlockImage* image,
                         CView<double, 1> gl_t, CView<double, 1> gl_w, double a_squared, double k,
                         double omega, double eps, double mu, double tol, std::int64_t max_rank,
                         CancelCell cell);

// The factors shortened to the fewest crosses whose product differs from
// U V by at most tol |U V|_F: U V = P (A L) Q with P, Q orthonormal
// (Gram-Schmidt on the crosses), the singular values of the rank x rank
// core A L by one-sided Jacobi, the smallest dropped while their sum of
// squares stays within tol^2 |U V|_F^2.  Polls `cell` before every vector
// and every sweep.
void recompress_crosses(CrossFactors& factors, std::int64_t n_I, std::int64_t n_J, double tol, CancelCell cell);

// Coupling blocks of t log t junction enrichments with the polynomial basis
// and with each other.
struct EnrichmentInputs {
  CView<std::int64_t, 1> spec_seg;
  CView<std::int64_t, 1> spec_origin;
  CView<double, 2> seg_l, seg_r;
  CView<double, 1> h_per_seg;
  CView<double, 2> td_all;
  CView<std::int64_t, 2> supp_seg_poly;
  CView<double, 3> polys_poly;
  double a_squared, k;
  double omega, eps, mu;
  CView<double, 1> gl_t01, gl_w01, proj_coeffs;
};

// Fills Z_pe (n_p, n_e), Z_ep (n_e, n_p) and Z_ee (n_e, n_e).  Preconditions
// (checked by the caller): indices within the segment tables, matching extents.
void assemble_enrichment(const EnrichmentInputs& in, View<cdouble, 2> Z_pe, View<cdouble, 2> Z_ep,
                         View<cdouble, 2> Z_ee);

}  // namespace accel
