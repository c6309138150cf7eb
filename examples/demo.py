"""Demo of the _accelerators kernels on a straight thin wire.

Builds, as the solver's Python driver does, the quadrature nodes of a
half-wave wire cut into uniform segments, the node-pair distance table with
the thin-wire radius, and the weight-folded powers of the local coordinate;
then computes the swept moments of the regular part of the Green's function
over a band of frequencies and prints what they are and how fast they came.
"""

import time

import numpy as np

import _accelerators as acc

C0 = 299_792_458.0


def wire_tables(length, radius, n_seg, n_qp, n_d):
    h = length / n_seg
    t, w = np.polynomial.legendre.leggauss(n_qp)
    t, w = 0.5 * (t + 1.0), 0.5 * w
    u = h * t
    z = (np.arange(n_seg)[:, None] * h + u[None, :]).ravel()
    R = np.sqrt((z[:, None] - z[None, :]) ** 2 + radius**2)
    wu_pow = np.ascontiguousarray(np.stack([np.broadcast_to(h * w * u**p, (n_seg, n_qp))
                                            for p in range(n_d)]))
    return R, wu_pow


def numpy_reg_moments(R, wu_pow, k_array):
    n_d, n_seg, n_qp = wu_pow.shape
    G = (np.exp(-1j * np.multiply.outer(k_array, R)) - 1.0) / (4 * np.pi * R)
    G = G.reshape(len(k_array), n_seg, n_qp, n_seg, n_qp)
    return np.einsum("piq,kiqjr,Pjr->kpPij", wu_pow, G, wu_pow, optimize=True)


def main():
    f0 = 300e6
    wavelength = C0 / f0
    length, radius = 0.5 * wavelength, 1e-3 * wavelength
    n_seg, n_qp, n_d = 81, 4, 3
    freqs = np.linspace(0.8 * f0, 1.2 * f0, 9)
    k_array = 2 * np.pi * freqs / C0
    R, wu_pow = wire_tables(length, radius, n_seg, n_qp, n_d)

    print(f"Half-wave wire at {f0 / 1e6:.0f} MHz: length {length:.3f} m, radius {radius * 1e3:.2f} mm, "
          f"{n_seg} segments, {n_qp} nodes per segment, powers 0..{n_d - 1}")
    print(f"Regular-part moments of exp(-jkR)/(4 pi R) over {len(freqs)} frequencies "
          f"({freqs[0] / 1e6:.0f}-{freqs[-1] / 1e6:.0f} MHz)\n")

    start = time.perf_counter()
    J = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k_array)
    module_time = time.perf_counter() - start
    start = time.perf_counter()
    reference = numpy_reg_moments(R, wu_pow, k_array)
    numpy_time = time.perf_counter() - start

    centre = n_seg // 2
    print("  f (MHz)   J[0,0] self pair (centre)        J[0,0] centre to end          sum over pairs")
    for kk, f in enumerate(freqs):
        self_pair = J[kk, 0, 0, centre, centre]
        far_pair = J[kk, 0, 0, centre, 0]
        total = J[kk, 0, 0].sum()
        print(f"  {f / 1e6:7.1f}   {self_pair.real:+.4e} {self_pair.imag:+.4e}j   "
              f"{far_pair.real:+.4e} {far_pair.imag:+.4e}j   {total.real:+.4e} {total.imag:+.4e}j")

    error = np.max(np.abs(J - reference)) / np.max(np.abs(reference))
    values = len(k_array) * (n_seg * n_qp) ** 2
    print(f"\nmodule: {module_time * 1e3:.1f} ms ({module_time / values * 1e9:.2f} ns per kernel value); "
          f"NumPy einsum of the same formula: {numpy_time * 1e3:.1f} ms "
          f"({numpy_time / module_time:.0f}x slower); largest relative difference {error:.1e}")


if __name__ == "__main__":
    main()
