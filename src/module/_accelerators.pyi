"""Type stub of the native kernels of the wire-antenna MoM solver."""

import numpy as np
import numpy.typing as npt

class AcceleratorAborted(Exception): ...

def seg_seg_reg_moments_bspline_swept(
    R: npt.ArrayLike, wu_pow: npt.ArrayLike, k_array: npt.ArrayLike
) -> npt.NDArray[np.complex128]: ...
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
