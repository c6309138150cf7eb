"""Every port of a structure at once: the port impedance matrix and the
embedded element patterns.

Port p is a 1 V delta gap on the centre knot of its wire with the other
ports shorted (their gaps closed: no source).  The currents of all ports
solve Z I = F, F (N, P) the ports' feed vectors; the port currents are
Y = F^T I (column q: the gap currents for 1 V on port q), the admittance
matrix, and Z_ports = Y^-1.  The embedded pattern of port p is the far
field of column p of I.

Hundreds of right-hand sides share one matrix: block GMRES builds one
Krylov space for all of them, each step one H-matrix product of a matrix
of vectors (a pass over the stored blocks for all columns at once)."""

import dataclasses

import numpy as np
import scipy.linalg

from .bases.bspline import knot_feed
from .constants import MU0
from .ground.images import IMAGE_DIRECTION, mirror
from .progress import Progress
from .quadrature import gauss_legendre_01
from .solve import solve_gmres


def port_feeds(wires, D, port_wires=None):
    """F (N, P): column p the feed V_i = B_i(centre knot) of port p on wire
    port_wires[p] (default: a port on every wire, in wire order)."""
    port_wires = np.arange(wires.n_wires) if port_wires is None else np.asarray(port_wires)
    if len(port_wires) == 0 or port_wires.min() < 0 or port_wires.max() >= wires.n_wires:
        raise ValueError(f"ports on wires {port_wires}: the structure has wires 0..{wires.n_wires - 1}")
    values = knot_feed(wires.n_seg, D, wires.n_seg // 2)
    F = np.zeros((wires.n_wires * len(values), len(port_wires)), complex)
    for p, w in enumerate(port_wires):
        F[w * len(values):(w + 1) * len(values), p] = values
    return F


def port_impedance_matrix(F, currents):
    """Z_ports = (F^T I)^-1: the inverse of the short-circuit admittances."""
    return np.linalg.inv(F.T @ currents)


@dataclasses.dataclass
class BlockSolution:
    currents: np.ndarray
    iterations: int
    residuals: list
    converged: bool


def block_gmres(matmat, B, precondition=None, rtol=1e-6, restart=40, maxiter=10, progress=False):
    """X with A X = B for all s columns of B at once, by block GMRES
    preconditioned on the right (A M U = B, X = M U: the residual it
    minimises is the true one).

    Block Arnoldi: V_0 S = R_0 (QR), W = A M V_j orthogonalised against
    V_0..V_j (block modified Gram-Schmidt), W = V_{j+1} H_{j+1,j} (QR).  The
    block Hessenberg matrix is reduced to triangular form as it grows, one
    unitary 2s x 2s factor per step (the complete QR of its two lowest
    blocks), applied to the right-hand side E_1 S as well: the residual of
    every column is then the norm of that column's last block, without a
    least-squares solve.  Each step stops when every column's residual is
    below rtol times its right-hand side; residuals records the largest
    relative residual after each step."""
    B = np.asarray(B, dtype=complex)
    n, s = B.shape
    M = precondition if precondition is not None else (lambda x: x)
    b_norms = np.linalg.norm(B, axis=0)
    b_norms[b_norms == 0] = 1.0
    X = np.zeros_like(B)
    R = B.copy()
    residuals = []
    converged = False
    with Progress(restart * maxiter, "block GMRES", enabled=progress) as bar:
        for _ in range(maxiter):
            Q, S = np.linalg.qr(R)
            V = [Q]
            g = np.zeros(((restart + 1) * s, s), complex)
            g[:s] = S
            columns, rotations = [], []
            for j in range(restart):
                W = matmat(M(V[j]))
                h = np.zeros(((j + 2) * s, s), complex)
                for i in range(j + 1):
                    h[i * s:(i + 1) * s] = V[i].conj().T @ W
                    W -= V[i] @ h[i * s:(i + 1) * s]
                Q, h[(j + 1) * s:] = np.linalg.qr(W)
                V.append(Q)
                for i, G in enumerate(rotations):
                    h[i * s:(i + 2) * s] = G.conj().T @ h[i * s:(i + 2) * s]
                G, h[j * s:] = np.linalg.qr(h[j * s:], mode="complete")
                rotations.append(G)
                g[j * s:(j + 2) * s] = G.conj().T @ g[j * s:(j + 2) * s]
                columns.append(h[:(j + 1) * s])
                worst = float(np.max(np.linalg.norm(g[(j + 1) * s:(j + 2) * s], axis=0) / b_norms))
                residuals.append(worst)
                bar.advance(note=f"residual {worst:.1e}")
                if worst <= rtol:
                    converged = True
                    break
            m = len(columns)
            T = np.zeros((m * s, m * s), complex)
            for j, column in enumerate(columns):
                T[:len(column), j * s:(j + 1) * s] = column
            Y = scipy.linalg.solve_triangular(T, g[:m * s])
            X += M(np.hstack(V[:m]) @ Y)
            if converged:
                break
            R = B - matmat(X)
    return BlockSolution(X, len(residuals), residuals, converged)


def solve_ports(operator, F, preconditioner, rtol=1e-6, method="block", progress=False):
    """Currents (N, P) of every port: "block" by block_gmres on all columns
    at once, "each" by one GMRES per port (scipy).  operator and
    preconditioner are LinearOperators (matmat taking a matrix)."""
    if method == "block":
        return block_gmres(operator.matmat, F, preconditioner.matmat, rtol=rtol, progress=progress)
    if method != "each":
        raise ValueError(f"port solve method {method!r}: choose 'block' or 'each'")
    solutions = [solve_gmres(operator, F[:, p], preconditioner, rtol=rtol) for p in range(F.shape[1])]
    return BlockSolution(np.column_stack([x.currents for x in solutions]),
                         sum(x.iterations for x in solutions), [x.iterations for x in solutions],
                         all(x.converged for x in solutions))


def sphere_directions(theta_deg, phi_deg):
    """Unit vectors r and the unit vectors theta-hat, phi-hat of the grid
    (n_theta, n_phi), each (n_theta * n_phi, 3) in row-major order."""
    th, ph = np.meshgrid(np.radians(theta_deg), np.radians(phi_deg), indexing="ij")
    th, ph = th.ravel(), ph.ravel()
    r = np.column_stack([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), np.cos(th)])
    th_hat = np.column_stack([np.cos(th) * np.cos(ph), np.cos(th) * np.sin(ph), -np.sin(th)])
    ph_hat = np.column_stack([-np.sin(ph), np.cos(ph), np.zeros_like(ph)])
    return r, th_hat, ph_hat


def basis_node_weights(problem, t, w):
    """B_b at the Gauss nodes t of each of its support segments times the
    node's weight and the segment's length: (N, slots, n_qp)."""
    h = np.linalg.norm(problem.seg_r - problem.seg_l, axis=1)
    u = h[:, None] * t[None, :]
    powers = u[problem.support][..., None] ** np.arange(problem.D + 1)  # (N, slots, n_qp, D+1)
    return np.einsum("bsqp,bsp->bsq", powers, problem.polys) * (h[problem.support][..., None] * w)


def embedded_patterns(problem, currents, theta_deg, phi_deg, chunk=32, n_qp=3):
    """Far fields r E (volts, the factor exp(-jkr)/r dropped, phase from the
    origin) of every column of currents on the grid theta x phi:
    (P, 2, n_theta, n_phi) with E_theta and E_phi.

    r E = -j omega mu0 /(4 pi) N transverse, N = sum over the current of
    I t dl exp(jk r.x) (a Gauss rule on every segment); over a perfect
    ground the images (mirrored points, tangents (-t_x, -t_y, t_z)) add to
    N, and the field below the horizon is not asked for.  Each basis's
    field along theta-hat and phi-hat is formed once per direction, so that
    all the columns follow by one product (directions x bases) @ (bases x
    columns) per component."""
    if problem.eps_t is not None:
        raise ValueError("embedded patterns take free space or a perfect ground")
    currents = np.asarray(currents, dtype=complex).reshape(problem.n_bases, -1)
    t, w = gauss_legendre_01(n_qp)
    weights = basis_node_weights(problem, t, w)
    points = problem.seg_l[:, None, :] + t[None, :, None] * (problem.seg_r - problem.seg_l)[:, None, :]
    sources = [(points, problem.tangent)]
    if problem.perfect_ground:
        sources.append((mirror(points), problem.tangent * IMAGE_DIRECTION))
    r, th_hat, ph_hat = sphere_directions(theta_deg, phi_deg)
    E = np.empty((len(r), 2, currents.shape[1]), complex)
    scale = -1j * problem.omega * MU0 / (4 * np.pi)
    for start in range(0, len(r), chunk):
        d = slice(start, start + chunk)
        fields = np.zeros((2, len(r[d]), problem.n_bases), complex)
        for node_points, tangent in sources:
            phase = np.exp(1j * problem.k * np.einsum("dc,sqc->dsq", r[d], node_points))
            per_slot = np.einsum("dbsq,bsq->dbs", phase[:, problem.support], weights)
            for i, unit in enumerate((th_hat[d], ph_hat[d])):
                fields[i] += np.einsum("dbs,dbs->db", per_slot, (unit @ tangent.T)[:, problem.support])
        E[d, 0], E[d, 1] = scale * (fields[0] @ currents), scale * (fields[1] @ currents)
    return E.reshape(len(theta_deg), len(phi_deg), 2, -1).transpose(3, 2, 0, 1)


def beam_pattern(patterns, voltages):
    """The far field of the ports driven by voltages (P,): by linearity the
    sum of the embedded patterns weighted by them, (2, n_theta, n_phi)."""
    return np.tensordot(np.asarray(voltages), patterns, axes=(0, 0))
