"""Type stub of the native kernels of the wire-antenna MoM solver."""

import numpy as np
import numpy.typing as npt

class AcceleratorAborted(Exception): ...

def seg_seg_reg_moments_bspline_swept(
    R: npt.ArrayLike, wu_pow: npt.ArrayLike, k_array: npt.ArrayLike
) -> npt.NDArray[np.complex128]: ...
