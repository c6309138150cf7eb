"""The caller's cancellation cell, polled between the driver's own steps."""

import ctypes

import _accelerators as acc


def poll_cancel(cancel_flag):
    """Raise AcceleratorAborted when the caller's 32-bit cell at address
    cancel_flag (0: none) is set: the poll of the module's own kernels, for
    the driver steps between calls that cannot be cancelled."""
    if cancel_flag and ctypes.c_int32.from_address(cancel_flag).value:
        raise acc.AcceleratorAborted("accelerator solve aborted")
