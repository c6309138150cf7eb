"""Frequency sweeps of the input impedance of a straight-wire structure."""

import numpy as np

from .assembly import galerkin_matrix
from .cancel import poll_cancel
from .constants import C0
from .ports import feed_vector, input_impedance
from .timing import timed


def impedance_sweep(wires, feed, freqs, D=2, cancel_flag=0, timer=None):
    """Input impedance at the Feed of a StraightWires structure at each
    frequency (Hz) of a slice of a sweep: swept moments, then per frequency
    the Galerkin assembly and the dense solve.  cancel_flag is the address of
    a 32-bit cancellation cell (0: none); a set cell ends the call with
    AcceleratorAborted.  The result of one frequency does not depend on the
    others of the slice, so any cut of a sweep into slices gives the same
    bits."""
    freqs = np.asarray(freqs, dtype=float)
    omega = 2 * np.pi * freqs
    V = feed_vector(wires, feed, D)
    Z = galerkin_matrix(wires, omega / C0, D, timer=timer, cancel_flag=cancel_flag, omega=omega)
    z_in = np.empty(len(freqs), complex)
    for i in range(len(freqs)):
        with timed(timer, f"np.linalg.solve ({len(V)}x{len(V)})"):
            current = np.linalg.solve(Z[i], V)
        poll_cancel(cancel_flag)
        z_in[i] = input_impedance(V, current)
    return z_in


def sweep_slices(n_freq, n_seg, D=2, budget_bytes=2**28, size=None):
    """Index ranges of a sweep's slices, `size` frequencies each (default:
    enough slices to balance up to 32 workers, as long as a slice's moment
    tensor of n_seg segments stays within budget_bytes).  The cut depends on
    the problem only, never on the cluster."""
    if size is None:
        size = min(budget_bytes // (16 * (D + 1) ** 2 * n_seg**2), -(-n_freq // 32))
    size = max(1, min(n_freq, size))
    return [range(i, min(n_freq, i + size)) for i in range(0, n_freq, size)]


def sweep_csv_rows(freqs, z_in):
    """The CSV lines of a sweep, `frequency_Hz,R_ohm,X_ohm` first; every value
    as its shortest round-trip repr."""
    yield "frequency_Hz,R_ohm,X_ohm\n"
    for f, z in zip(freqs, z_in):
        yield f"{float(f)!r},{float(z.real)!r},{float(z.imag)!r}\n"


def write_sweep_csv(path, freqs, z_in):
    with open(path, "w") as out:
        out.writelines(sweep_csv_rows(freqs, z_in))
