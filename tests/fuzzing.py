"""Call table and argument mutations for fuzzing the module.

Every registered function has one row in CASES: its argument kinds, a builder
of a small call (a few segments, sizes drawn by the fuzzer, zero included; the
call is valid unless the drawn rule size is, with 0 or 9 nodes, out of range)
and the shape of its result(s) (of a low-rank factor pair, the rank only
bounded).  A fuzz case is such a call with at most one argument replaced by a
mutation (wrong rank, zero or mismatched extent, another dtype, Fortran
order, a strided view, NaN/inf/huge values, out-of-range indices, a value of
the wrong type, an optional argument given without its partners).  The property checked by
check_call: the call returns arrays of the documented shape and dtype, or
raises one of the documented exception kinds; a call that returns was given a
quadrature rule of at least one node and one weight per node; layout-only
mutations give results bit-identical to the plain call.

Shared by tests/test_fuzz.py (fixed seed, bounded) and scripts/fuzz.py (long).
"""

import ctypes
import time
import warnings
from dataclasses import dataclass, field

import numpy as np
from hypothesis import strategies as st

import _accelerators as acc

ALLOWED = (TypeError, ValueError, RuntimeError, MemoryError, IndexError, acc.AcceleratorAborted)


# ---------------------------------------------------------------- valid calls


def unit(v):
    n = np.linalg.norm(v, axis=-1, keepdims=True)
    return v / np.where(n == 0, 1.0, n)


def rule01(n):
    t, w = np.polynomial.legendre.leggauss(n) if n else (np.zeros(0), np.zeros(0))
    return 0.5 * (t + 1.0), 0.5 * w


def segments(rng, n):
    left = rng.uniform(-1, 1, (n, 3))
    return left, left + rng.uniform(0.05, 0.2, (n, 3))


def support(rng, n_basis, width, n_seg):
    if n_seg == 0:
        return np.zeros((0, width), np.int64)
    return rng.integers(0, n_seg, (n_basis, width))


def cplx(rng, *shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def build_reg_moments(rng, D, s):
    n_d, n, q = D + 1, s["n"], s["q"]
    return dict(R=rng.uniform(0.01, 1.0, (n * q, n * q)), wu_pow=rng.normal(size=(n_d, n, q)),
                k_array=rng.uniform(0.1, 5.0, s["k"]))


def build_full_moments(rng, D, s, swept=False):
    li, ri = segments(rng, s["n"])
    lj, rj = segments(rng, s["m"])
    t, w = rule01(s["q"])
    kw = dict(seg_l_i=li, seg_r_i=ri, seg_l_j=lj, seg_r_j=rj, a_squared=1e-6)
    kw.update(k_array=rng.uniform(0.1, 5.0, s["k"])) if swept else kw.update(k=2.0)
    return dict(kw, max_d=D, gl_t=t, gl_w=w)


def build_static(rng, D, s):
    return dict(h=0.1, a=1e-3, N=max(s["n"], 1), max_d=D)


def build_assemble(rng, D, s, variant="plain"):
    n, nb = s["n"], s["m"] if s["n"] else 0
    kw = dict(J=cplx(rng, D + 1, D + 1, n, n), support_seg=support(rng, nb, D + 1, n),
              polys=rng.normal(size=(nb, D + 1, D + 1)))
    if variant == "weighted":
        kw.update(wA_all=cplx(rng, n, n), wPhi_all=cplx(rng, n, n))
    else:
        kw.update(td_all=rng.uniform(-1, 1, (n, n)))
    if variant == "swept":
        kw["J"] = cplx(rng, s["k"], D + 1, D + 1, n, n)
        kw.update(omega_array=rng.uniform(1.0, 3.0, s["k"]), eps=0.7, mu=1.9, max_d=D)
        return kw
    return dict(kw, omega=2.3, eps=0.7, mu=1.9, max_d=D, cancel_flag=0)


def build_offedge(rng, D, s, refl=False):
    kw = {}
    for side, n_seg, n_basis in (("I", s["n"], s["m"]), ("J", s["m"], s["n"])):
        left, right = segments(rng, n_seg)
        if side == "J":
            left[:, 2] -= 3.0
            right[:, 2] -= 3.0
        nb = n_basis if n_seg else 0
        kw.update({f"supp_{side}": support(rng, nb, D + 1, n_seg),
                   f"polys_{side}": rng.normal(size=(nb, D + 1, D + 1)),
                   f"segl_{side}": left, f"segr_{side}": right, f"tan_{side}": unit(right - left)})
    t, w = rule01(s["q"])
    kw.update(a_squared=1e-6, k=2.1, omega=3.3, eps=0.6, mu=1.7, max_d=D, gl_t=t, gl_w=w)
    if refl:
        kw.update(eps_t=7.0 - 2.5j, phi_c0=0.3 + 0.1j, phi_c1=0.8 - 0.2j)
    return dict(kw, cancel_flag=0)


# The ACA's stopping rules (tol, max_rank, recompress), picked by the
# builder's k: the first takes every cross the rows allow (the long call).
ACA_STOPPING = [(0.0, -1, False), (1e-1, -1, True), (1e-6, 2, False), (1e-12, -1, True), (1e-3, 0, True)]


def build_aca(rng, D, s):
    """The free-space block's two sides, the stopping rule of k, and, as
    drawn, the column side's image segments (mirrored below the block)
    alone (a perfect ground) or with eps_t (a reflection ground)."""
    kw = build_offedge(rng, D, s)
    cancel_flag = kw.pop("cancel_flag")
    tol, max_rank, recompress = ACA_STOPPING[s["k"] % len(ACA_STOPPING)]
    kw.update(tol=tol, max_rank=max_rank, image_segl=None, image_segr=None, image_tan=None, eps_t=None)
    ground = rng.integers(0, 3)
    if ground:
        mirror = np.array([1.0, 1.0, -1.0])
        left, right = kw["segl_J"] * mirror - [0, 0, 10.0], kw["segr_J"] * mirror - [0, 0, 10.0]
        kw.update(image_segl=left, image_segr=right, image_tan=unit(right - left))
    if ground == 2:
        kw["eps_t"] = 7.0 - 2.5j
    return dict(kw, recompress=recompress, cancel_flag=cancel_flag)


def build_enrich(rng, D, s):
    n_seg, n_e, n_p = s["n"], s["m"] if s["n"] else 0, s["k"] if s["n"] else 0
    left, right = segments(rng, n_seg)
    h = np.linalg.norm(right - left, axis=1)
    tan = unit(right - left)
    t, w = rule01(s["q"])
    return dict(spec_seg=rng.integers(0, max(n_seg, 1), n_e), spec_origin=rng.integers(0, 2, n_e),
                seg_l=left, seg_r=right, h_per_seg=h, td_all=tan @ tan.T,
                supp_seg_poly=support(rng, n_p, D + 1, n_seg), polys_poly=rng.normal(size=(n_p, D + 1, D + 1)),
                a_squared=1e-6, k=2.0, omega=2.0, eps=0.7, mu=1.9, gl_t01=t, gl_w01=w,
                proj_coeffs=rng.normal(size=D + 1))


def build_six(rng, D, s):
    n = s["n"]
    return dict(eps_t=10.0 - 3.0j, k2=2 * np.pi, rho=rng.uniform(0.05, 1.5, n), h=rng.uniform(0.05, 1.0, n),
                rtol=1e-6, form=D, cancel_flag=0)


def build_sinusoidal(rng, D, s, refl=False):
    m, n = s["n"], s["m"]
    t, w = np.polynomial.legendre.leggauss(s["q"]) if s["q"] else (np.zeros(0), np.zeros(0))
    kw = dict(obs_centers=rng.uniform(-1, 1, (m, 3)), obs_tangents=unit(rng.normal(size=(m, 3))),
              src_centers=rng.uniform(-1, 1, (n, 3)), src_tangents=unit(rng.normal(size=(n, 3))),
              seg_h=rng.uniform(0.05, 0.2, n), a=1e-3, k=2.0, eta=376.7, gl_t=t, gl_w=w)
    if refl:
        kw["src_centers"][:, 2] -= 3.0
        kw.update(cos_th=rng.uniform(0, 1, (m, n)), px=rng.uniform(-1, 1, (m, n)), py=rng.uniform(-1, 1, (m, n)),
                  tm_p=rng.uniform(-1, 1, (m, n)), tn_p=rng.uniform(-1, 1, (m, n)), eps_t=7.0 - 2.5j)
    return dict(kw, cancel_flag=0)


def grid(rng):
    shapes = ((5, 6), (4, 5), (6, 4))
    return dict(r1_max=9.0, r_break=2.0, th_split=0.6, reg_r0=np.array([0.0, 1.8, 1.7]),
                reg_dr=np.array([0.5, 2.0, 2.0]), reg_th0=np.array([0.0, -0.05, 0.5]),
                reg_dth=np.array([0.4, 0.2, 0.3]), reg_vals=[cplx(rng, 4, a, b) for a, b in shapes])


def build_projection(rng, D, s):
    m, n = s["n"], s["m"]
    return dict(obs=rng.uniform(-2, 2, (m, 3)), t_obs=unit(rng.normal(size=(m, 3))),
                src=rng.uniform(-2, 2, (n, 3)), t_src=unit(rng.normal(size=(n, 3))),
                ground_z=-0.5, k=3.0, **grid(rng), cancel_flag=0)


def build_remainder_block(rng, D, s):
    n_o, n_s, q, n_d = s["n"], s["m"], s["q"], D + 1
    n_I, n_J = (s["k"] if n_o else 0), (s["k"] + 1 if n_s else 0)
    return dict(obs_nodes=rng.uniform(-2, 2, (n_o, q, 3)), obs_tang=unit(rng.normal(size=(n_o, 3))),
                W_obs=rng.normal(size=(n_d, n_o, q)),
                src_nodes=rng.uniform(-2, 2, (n_s, q, 3)), src_tang=unit(rng.normal(size=(n_s, 3))),
                W_src=rng.normal(size=(n_d, n_s, q)),
                loc_I=support(rng, n_I, n_d, n_o), pI=rng.normal(size=(n_I, n_d, n_d)),
                loc_J=support(rng, n_J, n_d, n_s), pJ=rng.normal(size=(n_J, n_d, n_d)),
                ground_z=-0.5, k=3.0, **grid(rng), cancel_flag=0)


# ---------------------------------------------------------------- result shapes


def shp(x, axis):
    return np.shape(x)[axis]


@dataclass(eq=False)
class Rank:
    """An extent the call decides (the crosses of a low-rank factor pair):
    at most bound, the same in every result that has it."""
    bound: int


def shapes_of(name, a):
    """Expected result shape(s) from the arguments actually passed."""
    if name == "seg_seg_reg_moments_bspline_swept":
        n_d, n = shp(a["wu_pow"], 0), shp(a["wu_pow"], 1)
        return (len(a["k_array"]), n_d, n_d, n, n)
    if name == "seg_seg_full_moments_bspline":
        return (a["max_d"] + 1, a["max_d"] + 1, len(a["seg_l_i"]), len(a["seg_l_j"]))
    if name == "seg_seg_full_moments_bspline_swept":
        return (len(a["k_array"]), a["max_d"] + 1, a["max_d"] + 1, len(a["seg_l_i"]), len(a["seg_l_j"]))
    if name == "seg_seg_static_moments_bspline_uniform":
        return (a["max_d"] + 1, a["max_d"] + 1, a["N"], a["N"])
    if name in ("assemble_Z_bspline", "assemble_Z_bspline_weighted"):
        return (len(a["support_seg"]),) * 2
    if name == "assemble_Z_bspline_swept":
        return (len(a["omega_array"]),) + (len(a["support_seg"]),) * 2
    if name.startswith("bspline_assemble_offedge_block"):
        return (len(a["supp_I"]), len(a["supp_J"]))
    if name == "bspline_aca_offedge_block":
        n_I, n_J, max_rank = len(a["supp_I"]), len(a["supp_J"]), int(a["max_rank"])
        rank = Rank(min(n_I, n_J) if max_rank < 0 else min(n_I, n_J, max_rank))
        return ((n_I, rank), (rank, n_J))
    if name == "assemble_Z_enrich":
        n_p, n_e = len(a["supp_seg_poly"]), len(a["spec_seg"])
        return ((n_p, n_e), (n_e, n_p), (n_e, n_e))
    if name == "somm_six_integrals_batch":
        return (len(a["rho"]), 6)
    if name.startswith("sinusoidal_field_tensor"):
        return ((len(a["obs_centers"]), len(a["src_centers"])),) * 3
    if name == "remainder_field_proj_batch":
        return (len(a["obs"]), len(a["src"]))
    if name == "sommerfeld_remainder_bspline_Q":
        return (len(a["loc_I"]), len(a["loc_J"]))
    raise KeyError(name)


# The functions that take their rule as node and weight arrays.
RULE_ARGUMENTS = {
    "seg_seg_full_moments_bspline": ("gl_t", "gl_w"),
    "seg_seg_full_moments_bspline_swept": ("gl_t", "gl_w"),
    "bspline_assemble_offedge_block": ("gl_t", "gl_w"),
    "bspline_assemble_offedge_block_refl": ("gl_t", "gl_w"),
    "bspline_aca_offedge_block": ("gl_t", "gl_w"),
    "assemble_Z_enrich": ("gl_t01", "gl_w01"),
    "sinusoidal_field_tensor": ("gl_t", "gl_w"),
    "sinusoidal_field_tensor_refl": ("gl_t", "gl_w"),
}


def rule_sizes(name, a):
    """(nodes, weights) of the quadrature rule the arguments carry, None for a
    function that takes none.  The moment and remainder kernels take the rule
    folded into their node-axis tables (wu_pow, obs_nodes with W_obs)."""
    if name in RULE_ARGUMENTS:
        nodes, weights = RULE_ARGUMENTS[name]
        return shp(a[nodes], 0), shp(a[weights], 0)
    if name == "seg_seg_reg_moments_bspline_swept":
        return (shp(a["wu_pow"], 2),) * 2
    if name == "sommerfeld_remainder_bspline_Q":
        return shp(a["obs_nodes"], 1), shp(a["W_obs"], 2)
    return None


# ---------------------------------------------------------------- the table


@dataclass
class Case:
    name: str
    kinds: str                      # "arg:kind ..." in signature order
    build: object                   # build(rng, D, sizes) -> kwargs
    degrees: tuple = (1, 2)
    dtype: object = np.complex128
    arg_kinds: dict = field(init=False)

    def __post_init__(self):
        self.arg_kinds = dict(item.split(":") for item in self.kinds.split())

    @property
    def function(self):
        return getattr(acc, self.name, None)


GRID = "r1_max:f r_break:f th_split:f reg_r0:r reg_dr:r reg_th0:r reg_dth:r reg_vals:list"
OFFEDGE = ("supp_I:i polys_I:r segl_I:r segr_I:r tan_I:r supp_J:i polys_J:r segl_J:r segr_J:r tan_J:r "
           "a_squared:f k:f omega:f eps:f mu:f max_d:d gl_t:r gl_w:r")
SINUSOIDAL = ("obs_centers:r obs_tangents:r src_centers:r src_tangents:r seg_h:r a:f k:f eta:f gl_t:r gl_w:r")

CASES = {c.name: c for c in [
    Case("seg_seg_reg_moments_bspline_swept", "R:r wu_pow:r k_array:r", build_reg_moments),
    Case("seg_seg_full_moments_bspline", "seg_l_i:r seg_r_i:r seg_l_j:r seg_r_j:r a_squared:f k:f max_d:d gl_t:r gl_w:r",
         build_full_moments),
    Case("seg_seg_full_moments_bspline_swept",
         "seg_l_i:r seg_r_i:r seg_l_j:r seg_r_j:r a_squared:f k_array:r max_d:d gl_t:r gl_w:r",
         lambda rng, D, s: build_full_moments(rng, D, s, swept=True)),
    Case("seg_seg_static_moments_bspline_uniform", "h:f a:f N:size max_d:d", build_static,
         degrees=(0, 1, 2), dtype=np.float64),
    Case("assemble_Z_bspline", "J:c support_seg:i polys:r td_all:r omega:f eps:f mu:f max_d:d cancel_flag:flag",
         build_assemble),
    Case("assemble_Z_bspline_weighted",
         "J:c support_seg:i polys:r wA_all:c wPhi_all:c omega:f eps:f mu:f max_d:d cancel_flag:flag",
         lambda rng, D, s: build_assemble(rng, D, s, "weighted")),
    Case("assemble_Z_bspline_swept", "J:c support_seg:i polys:r td_all:r omega_array:r eps:f mu:f max_d:d",
         lambda rng, D, s: build_assemble(rng, D, s, "swept")),
    Case("bspline_assemble_offedge_block", OFFEDGE + " cancel_flag:flag", build_offedge),
    Case("bspline_assemble_offedge_block_refl", OFFEDGE + " eps_t:z phi_c0:z phi_c1:z cancel_flag:flag",
         lambda rng, D, s: build_offedge(rng, D, s, refl=True)),
    Case("bspline_aca_offedge_block",
         OFFEDGE + " tol:f max_rank:rank image_segl:r image_segr:r image_tan:r eps_t:z recompress:bool "
         "cancel_flag:flag", build_aca),
    Case("assemble_Z_enrich",
         "spec_seg:i spec_origin:i seg_l:r seg_r:r h_per_seg:r td_all:r supp_seg_poly:i polys_poly:r "
         "a_squared:f k:f omega:f eps:f mu:f gl_t01:r gl_w01:r proj_coeffs:r", build_enrich),
    Case("somm_six_integrals_batch", "eps_t:z k2:f rho:r h:r rtol:f form:d cancel_flag:flag", build_six,
         degrees=(0, 1, 2)),
    Case("sinusoidal_field_tensor", SINUSOIDAL + " cancel_flag:flag", build_sinusoidal, degrees=(0,)),
    Case("sinusoidal_field_tensor_refl", SINUSOIDAL + " cos_th:r px:r py:r tm_p:r tn_p:r eps_t:z cancel_flag:flag",
         lambda rng, D, s: build_sinusoidal(rng, D, s, refl=True), degrees=(0,)),
    Case("remainder_field_proj_batch", "obs:r t_obs:r src:r t_src:r ground_z:f k:f " + GRID + " cancel_flag:flag",
         build_projection, degrees=(0,)),
    Case("sommerfeld_remainder_bspline_Q",
         "obs_nodes:r obs_tang:r W_obs:r src_nodes:r src_tang:r W_src:r loc_I:i pI:r loc_J:i pJ:r ground_z:f k:f "
         + GRID + " cancel_flag:flag", build_remainder_block, degrees=(0, 1, 2)),
]}


def registered():
    """Names of the table rows the built module provides."""
    return [name for name, case in CASES.items() if case.function is not None]


# ---------------------------------------------------------------- large calls

# Problems of about a second for the cancellable kernels (builder sizes), with
# the count and the name of the work items each polls between.
LARGE = {
    "assemble_Z_bspline": (dict(n=200, m=1500, k=0, q=0), lambda a: len(a["support_seg"]) ** 2, "entry"),
    "assemble_Z_bspline_weighted": (dict(n=200, m=1500, k=0, q=0), lambda a: len(a["support_seg"]) ** 2,
                                    "entry"),
    "bspline_assemble_offedge_block": (dict(n=300, m=300, k=0, q=6), lambda a: len(a["supp_I"]) * len(a["supp_J"]),
                                       "entry"),
    "bspline_assemble_offedge_block_refl": (dict(n=300, m=300, k=0, q=6),
                                            lambda a: len(a["supp_I"]) * len(a["supp_J"]), "entry"),
    # k = 0: tolerance 0 and no rank limit, so a cross for every row or column.
    "bspline_aca_offedge_block": (dict(n=500, m=500, k=0, q=6), lambda a: min(len(a["supp_I"]), len(a["supp_J"])),
                                  "cross"),
    "somm_six_integrals_batch": (dict(n=4000, m=0, k=0, q=0), lambda a: len(a["rho"]), "node"),
    "sinusoidal_field_tensor": (dict(n=700, m=700, k=0, q=8), lambda a: len(a["obs_centers"]), "row"),
    "sinusoidal_field_tensor_refl": (dict(n=700, m=700, k=0, q=8), lambda a: len(a["obs_centers"]), "row"),
    "remainder_field_proj_batch": (dict(n=1500, m=1500, k=0, q=0), lambda a: len(a["obs"]), "row"),
    "sommerfeld_remainder_bspline_Q": (dict(n=300, m=300, k=300, q=4),
                                       lambda a: len(a["obs_nodes"]) + len(a["loc_I"]), "segment/row"),
}


def large_call(name, scale=1.0):
    sizes, items, grain = LARGE[name]
    sizes = {key: int(round(value * scale)) for key, value in sizes.items()}
    sizes["q"] = LARGE[name][0]["q"]
    case = CASES[name]
    kwargs = case.build(np.random.default_rng(0), case.degrees[-1], sizes)
    kwargs.pop("cancel_flag")
    return getattr(acc, name), kwargs, items(kwargs), grain


def grown_call(name, min_seconds, scale=1.0, max_growth=16.0, duration=None):
    """large_call(name, scale) grown 1.5x at a time until duration(fn, kwargs)
    (by default the wall time of one uncancelled call) reaches min_seconds, or
    up to max_growth times scale: a call that another thread must catch
    while it runs, on machines of any speed."""
    if duration is None:
        def duration(fn, kwargs):
            start = time.perf_counter()
            fn(**kwargs)
            return time.perf_counter() - start
    problem_scale = scale
    while True:
        fn, kwargs, n_items, grain = large_call(name, problem_scale)
        if duration(fn, kwargs) >= min_seconds or problem_scale >= max_growth * scale:
            return fn, kwargs, n_items, grain
        problem_scale *= 1.5


# ---------------------------------------------------------------- mutations

SPECIAL_REALS = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 1e-300, -1.0, 1e20]
SPECIAL_INDICES = [-1, -2, 2**31, 2**62, -(2**63), 2**63 - 1]
WRONG_TYPES = [None, "abc", b"xy", object(), {}, {"a": 1}, [[1.0, 2.0], [3.0]], 1j, lambda: 0]


class Cells:
    """Cancellation cells kept alive for the duration of a fuzz case."""

    def __init__(self):
        self.raised = ctypes.c_int32(1)
        self.clear = ctypes.c_int32(0)
        self.block = (ctypes.c_int32 * 4)()


CELLS = Cells()


def strided(value):
    """The same values as a non-contiguous view of a bigger array."""
    value = np.asarray(value)
    big = np.zeros(value.shape + (2,), value.dtype)
    big[..., 0] = value
    return big[..., 0]


def array_mutations(value, kind):
    """(label, function(draw) -> (new value, layout_only)) for an array argument."""
    a = np.asarray(value)
    out = [
        ("fortran", lambda d: (np.asfortranarray(a), True)),
        ("strided", lambda d: (strided(a), True)),
        ("reversed", lambda d: (a[::-1].copy()[::-1], True)),
        ("list", lambda d: (a.tolist(), True)),
        ("readonly", lambda d: (readonly(a), True)),
        ("rank+1", lambda d: (a[None], False)),
        ("rank+1 tail", lambda d: (a[..., None], False)),
        ("rank-1", lambda d: (drop_axis(a), False)),
        ("scalar", lambda d: (a.reshape(-1)[0] if a.size else 0.0, False)),
        ("zero extent", lambda d: (np.take(a, [], axis=d(axis_of(a))) if a.ndim else a, False)),
        ("one more", lambda d: (grow(a, d(axis_of(a)), 1), False)),
        ("one less", lambda d: (grow(a, d(axis_of(a)), -1), False)),
        ("many more", lambda d: (grow(a, d(axis_of(a)), 7), False)),
        ("float32", lambda d: (a.astype(np.float32) if a.dtype.kind != "c" else a.astype(np.complex64), False)),
        ("int32", lambda d: (a.real.astype(np.int32), False)),
        ("bool", lambda d: (a.real.astype(bool), False)),
        ("complex", lambda d: (a.astype(np.complex128) * (1 + 0.5j), False)),
        ("object", lambda d: (a.astype(object), False)),
        ("big-endian", lambda d: (a.astype(a.dtype.newbyteorder(">")), True)),
        ("strings", lambda d: (a.astype(str), False)),
    ]
    if kind == "i":
        out.append(("bad index", lambda d: (poke(a, d, SPECIAL_INDICES + [int(a.max(initial=0)) + 1, 10**6]), False)))
        out.append(("float index", lambda d: (a + 0.7, False)))
    else:
        out.append(("special value", lambda d: (poke(a, d, SPECIAL_REALS), False)))
        out.append(("all special", lambda d: (np.full(a.shape, d(st.sampled_from(SPECIAL_REALS))), False)))
    return out


def drop_axis(a):
    if a.ndim <= 1:
        return a.reshape(-1)[: max(a.size - 1, 0)]
    return a[0] if a.shape[0] else np.zeros(a.shape[1:], a.dtype)


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def axis_of(a):
    return st.integers(0, max(a.ndim - 1, 0))


def grow(a, axis, by):
    if a.ndim == 0:
        return a
    if by < 0:
        return np.take(a, range(max(a.shape[axis] + by, 0)), axis=axis)
    reps = np.take(a, [-1] * by, axis=axis) if a.shape[axis] else np.ones(
        a.shape[:axis] + (by,) + a.shape[axis + 1:], a.dtype)
    return np.concatenate([a, reps], axis=axis)


def poke(a, d, values):
    """One element (or every element with a drawn flag) replaced by a special value."""
    a = np.array(a, copy=True)
    if a.size == 0:
        return a
    special = d(st.sampled_from(values))
    flat = a.reshape(-1)
    try:
        flat[d(st.integers(0, a.size - 1))] = special
    except OverflowError:
        a = a.astype(object)
        a.reshape(-1)[0] = special
    return a


def scalar_mutations(kind):
    if kind == "f":
        values = SPECIAL_REALS + [2**70, np.float32(1.5), np.int64(3), True, 1 + 2j, "1.0"]
    elif kind == "z":
        values = [complex(np.nan, np.nan), complex(np.inf, 0), complex(0, -np.inf), 0j, 1e308 + 1e308j,
                  np.complex64(1 + 1j), 3, 2.5, "1+1j"]
    elif kind == "d":
        values = [-1, 0, 1, 2, 3, 2**31 - 1, 2**31, -(2**31), 1.0, np.int64(2), np.float64(1.0), True]
    elif kind == "rank":
        values = [-2, -1, 0, 1, 2**31, 2**63 - 1, -(2**63), 2**63, 1.0, np.int64(2), True]
    elif kind == "bool":
        values = [True, False, 0, 1, 2, np.bool_(True), 1.0, "yes"]
    elif kind == "size":
        values = [0, 1, 2**40, 2**62, 2**64 - 1, 2**64, -1, 1.0, np.uint64(3)]
    elif kind == "flag":
        values = [1, 2, 4, 8, 4096, 2**47, 2**63, 2**64 - 1, -1, 2**64,
                  ctypes.addressof(CELLS.raised), ctypes.addressof(CELLS.clear),
                  ctypes.addressof(CELLS.block) + 1, ctypes.addressof(CELLS.block) + 2]
    else:
        raise KeyError(kind)
    return [(f"= {v!r}", (lambda v: lambda d: (v, False))(v)) for v in values]


def list_mutations(value):
    items = list(value)
    return [
        ("tuple", lambda d: (tuple(items), True)),
        ("generator", lambda d: ((x for x in items), True)),
        ("two tables", lambda d: (items[:2], False)),
        ("four tables", lambda d: (items + items[:1], False)),
        ("empty", lambda d: ([], False)),
        ("string", lambda d: ("abc", False)),
        ("array 4-D", lambda d: (np.stack([items[0]] * 3), False)),
    ] + [(f"table {i}: {label}", (lambda i, f: lambda d: (items[:i] + [f(d)[0]] + items[i + 1:], False))(i, f))
         for i in range(3) for label, f in array_mutations(items[i], "c")
         if label not in ("list", "readonly", "strided", "fortran", "big-endian", "reversed")] + [
        (f"table {i}: small", (lambda i: lambda d: (items[:i] + [items[i][:, : d(st.integers(0, 3)),
                                                                           : d(st.integers(0, 3))]] + items[i + 1:],
                                                     False))(i)) for i in range(3)]


def mutations(case, arg, value):
    kind = case.arg_kinds[arg]
    if value is None:  # an optional argument left out: given alone
        out = [("given", lambda d: (np.ones((d(st.integers(0, 4)), 3)) if kind == "r" else 2.0 - 1j, False))]
    elif kind in ("r", "c", "i"):
        out = array_mutations(value, kind)
    elif kind == "list":
        out = list_mutations(value)
    else:
        out = scalar_mutations(kind)
    return out + [(f"type {t!r:.20}", (lambda t: lambda d: (t, False))(t)) for t in WRONG_TYPES]


# ---------------------------------------------------------------- cases


@dataclass
class FuzzCase:
    name: str
    kwargs: dict
    plain: dict                     # the unmutated valid call
    layout_only: bool
    positional: bool
    label: str

    def call(self, kwargs=None):
        kwargs = self.kwargs if kwargs is None else kwargs
        fn = CASES[self.name].function
        with warnings.catch_warnings():
            # NumPy warns when a complex value is cast to a real parameter: the
            # cast is part of the interface, so the kernel must still run.
            warnings.simplefilter("ignore")
            if self.positional:
                return fn(*(kwargs[arg] for arg in CASES[self.name].arg_kinds))
            return fn(**kwargs)


@st.composite
def fuzz_cases(draw, names):
    name = draw(st.sampled_from(names))
    case = CASES[name]
    D = draw(st.sampled_from(case.degrees))
    sizes = {key: draw(st.integers(0, 4)) for key in ("n", "m", "k")}
    sizes["q"] = draw(st.integers(0, 9))
    seed = draw(st.integers(0, 2**32 - 1))
    plain = case.build(np.random.default_rng(seed), D, sizes)
    kwargs = dict(plain)
    label = f"{name} D={D} sizes={sizes} seed={seed}"
    layout_only = True
    if draw(st.integers(0, 7)):  # one valid call in eight
        arg = draw(st.sampled_from(list(kwargs)))
        options = mutations(case, arg, kwargs[arg])
        mlabel, mutate = draw(st.sampled_from(options))
        kwargs[arg], layout_only = mutate(draw)
        label += f" {arg}: {mlabel}"
    return FuzzCase(name, kwargs, plain, layout_only, draw(st.booleans()), label)


def _arrays(result):
    return result if isinstance(result, tuple) else (result,)


def check_call(fc):
    """The property: documented shapes and dtype, or a documented exception."""
    case = CASES[fc.name]
    try:
        result = fc.call()
    except ALLOWED as error:
        return type(error).__name__
    arrays = _arrays(result)
    try:
        expected = shapes_of(fc.name, fc.kwargs)
    except Exception:  # the mutated argument hides a shape (e.g. a generator): only the dtype is checked
        expected = None
    else:
        expected = expected if isinstance(expected[0], tuple) else (expected,)
        assert len(arrays) == len(expected), (fc.label, len(arrays), len(expected))
    try:
        rule = rule_sizes(fc.name, fc.kwargs)
    except Exception:  # as for the shapes: a mutation that hides the rule's length
        rule = None
    if rule is not None:
        assert rule[0] >= 1 and rule[0] == rule[1], (fc.label, "returned with the rule", rule)
    ranks = {}  # Rank -> the extent the first result with it has
    for i, array in enumerate(arrays):
        assert isinstance(array, np.ndarray), fc.label
        assert array.dtype == case.dtype, fc.label
        assert array.flags.c_contiguous and array.flags.writeable, fc.label
        if expected is not None:
            assert array.ndim == len(expected[i]), (fc.label, array.shape, expected[i])
            want = tuple(ranks.setdefault(x, got) if isinstance(x, Rank) else int(x)
                         for x, got in zip(expected[i], array.shape))
            assert array.shape == want, (fc.label, array.shape, expected[i])
    for rank, got in ranks.items():
        assert 0 <= got <= rank.bound, (fc.label, "rank", got, "above", rank.bound)
    if fc.layout_only and fc.kwargs is not fc.plain:
        for got, want in zip(arrays, _arrays(fc.call(fc.plain))):
            assert np.array_equal(got, want, equal_nan=True), fc.label
    return "returned"
