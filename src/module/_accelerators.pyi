"""Type stub of the native kernels of the wire-antenna MoM solver."""

import numpy as np
import numpy.typing as npt

class AcceleratorAborted(Exception): ...

def seg_seg_reg_moments_bspline_swept(
    R: npt.ArrayLike, wu_pow: npt.ArrayLike, k_array: npt.ArrayLike
) -> npt.NDArray[np.complex128]: ...
def seg_seg_full_moments_bspline(
    seg_l_i: npt.ArrayLike,
    seg_r_i: npt.ArrayLike,
    seg_l_j: npt.ArrayLike,
    seg_r_j: npt.ArrayLike,
    a_squared: float,
    k: float,
    max_d: int,
    gl_t: npt.ArrayLike,
    gl_w: npt.ArrayLike,
) -> npt.NDArray[np.complex128]: ...
def seg_seg_full_moments_bspline_swept(
    seg_l_i: npt.ArrayLike,
    seg_r_i: npt.ArrayLike,
    seg_l_j: npt.ArrayLike,
    seg_r_j: npt.ArrayLike,
    a_squared: float,
    k_array: npt.ArrayLike,
    max_d: int,
    gl_t: npt.ArrayLike,
    gl_w: npt.ArrayLike,
) -> npt.NDArray[np.complex128]: ...
def seg_seg_static_moments_bspline_uniform(
    h: float, a: float, N: int, max_d: int
) -> npt.NDArray[np.float64]: ...
def assemble_Z_bspline(
    J: npt.ArrayLike,
    support_seg: npt.ArrayLike,
    polys: npt.ArrayLike,
    td_all: npt.ArrayLike,
    omega: float,
    eps: float,
    mu: float,
    max_d: int,
    cancel_flag: int = 0,
) -> npt.NDArray[np.complex128]: ...
def assemble_Z_bspline_weighted(
    J: npt.ArrayLike,
    support_seg: npt.ArrayLike,
    polys: npt.ArrayLike,
    wA_all: npt.ArrayLike,
    wPhi_all: npt.ArrayLike,
    omega: float,
    eps: float,
    mu: float,
    max_d: int,
    cancel_flag: int = 0,
) -> npt.NDArray[np.complex128]: ...
def assemble_Z_bspline_swept(
    J: npt.ArrayLike,
    support_seg: npt.ArrayLike,
    polys: npt.ArrayLike,
    td_all: npt.ArrayLike,
    omega_array: npt.ArrayLike,
    eps: float,
    mu: float,
    max_d: int,
) -> npt.NDArray[np.complex128]: ...
def bspline_assemble_offedge_block(
    supp_I: npt.ArrayLike,
    polys_I: npt.ArrayLike,
    segl_I: npt.ArrayLike,
    segr_I: npt.ArrayLike,
    tan_I: npt.ArrayLike,
    supp_J: npt.ArrayLike,
    polys_J: npt.ArrayLike,
    segl_J: npt.ArrayLike,
    segr_J: npt.ArrayLike,
    tan_J: npt.ArrayLike,
    a_squared: float,
    k: float,
    omega: float,
    eps: float,
    mu: float,
    max_d: int,
    gl_t: npt.ArrayLike,
    gl_w: npt.ArrayLike,
    cancel_flag: int = 0,
) -> npt.NDArray[np.complex128]: ...
def bspline_assemble_offedge_block_refl(
    supp_I: npt.ArrayLike,
    polys_I: npt.ArrayLike,
    segl_I: npt.ArrayLike,
    segr_I: npt.ArrayLike,
    tan_I: npt.ArrayLike,
    supp_J: npt.ArrayLike,
    polys_J: npt.ArrayLike,
    segl_J: npt.ArrayLike,
    segr_J: npt.ArrayLike,
    tan_J: npt.ArrayLike,
    a_squared: float,
    k: float,
    omega: float,
    eps: float,
    mu: float,
    max_d: int,
    gl_t: npt.ArrayLike,
    gl_w: npt.ArrayLike,
    eps_t: complex,
    phi_c0: complex,
    phi_c1: complex,
    cancel_flag: int = 0,
) -> npt.NDArray[np.complex128]: ...
def assemble_Z_enrich(
    spec_seg: npt.ArrayLike,
    spec_origin: npt.ArrayLike,
    seg_l: npt.ArrayLike,
    seg_r: npt.ArrayLike,
    h_per_seg: npt.ArrayLike,
    td_all: npt.ArrayLike,
    supp_seg_poly: npt.ArrayLike,
    polys_poly: npt.ArrayLike,
    a_squared: float,
    k: float,
    omega: float,
    eps: float,
    mu: float,
    gl_t01: npt.ArrayLike,
    gl_w01: npt.ArrayLike,
    proj_coeffs: npt.ArrayLike,
) -> tuple[npt.NDArray[np.complex128], npt.NDArray[np.complex128], npt.NDArray[np.complex128]]: ...
def sinusoidal_field_tensor(
    obs_centers: npt.ArrayLike,
    obs_tangents: npt.ArrayLike,
    src_centers: npt.ArrayLike,
    src_tangents: npt.ArrayLike,
    seg_h: npt.ArrayLike,
    a: float,
    k: float,
    eta: float,
    gl_t: npt.ArrayLike,
    gl_w: npt.ArrayLike,
    cancel_flag: int = 0,
) -> tuple[npt.NDArray[np.complex128], npt.NDArray[np.complex128], npt.NDArray[np.complex128]]: ...
def sinusoidal_field_tensor_refl(
    obs_centers: npt.ArrayLike,
    obs_tangents: npt.ArrayLike,
    src_centers: npt.ArrayLike,
    src_tangents: npt.ArrayLike,
    seg_h: npt.ArrayLike,
    a: float,
    k: float,
    eta: float,
    gl_t: npt.ArrayLike,
    gl_w: npt.ArrayLike,
    cos_th: npt.ArrayLike,
    px: npt.ArrayLike,
    py: npt.ArrayLike,
    tm_p: npt.ArrayLike,
    tn_p: npt.ArrayLike,
    eps_t: complex,
    cancel_flag: int = 0,
) -> tuple[npt.NDArray[np.complex128], npt.NDArray[np.complex128], npt.NDArray[np.complex128]]: ...
