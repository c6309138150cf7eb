"""Type stub of the native kernels of the wire-antenna MoM solver."""

import numpy as np
import numpy.typing as npt

class AcceleratorAborted(Exception): ...

def seg_seg_reg_moments_bspline_swept(
    R: npt.ArrayLike, wu_pow: npt.ArrayLike, k_array: npt.ArrayLike
) -> npt.NDArray[np.complex128]: ...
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
