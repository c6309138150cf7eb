"""The three-term sinusoidal current on each segment, I = A + B sin ks + C cos ks
(s from the segment centre, |s| <= h), and the local conditions that tie the
3N coefficients to N degrees of freedom at the nodes:

- a free end: NEC-2's end cap, I = -(xi/k) dI/dn with n the outward direction;
- a node of K >= 2 ends: Kirchhoff's law, and the charge density
  q ~ -dI/ds/(j omega) on each end in proportion to 1/(ln(2/(k a)) - gamma),
  the charge a thin wire of radius a carries at a common potential
  (a radius step, K = 2, is the same rule);
- an end on a perfectly connected ground: the current continues into its
  image, whose charge is the opposite of the wire's, so dI/ds = 0 there.

Each row holds one condition over the 3N coefficients [A_0, B_0, C_0, A_1, ...];
with the N match points they make the square 3N system.  This spans the same
currents as NEC-2's N basis functions, each of which meets these conditions at
every node."""

import numpy as np
from scipy.sparse import coo_array

from ..geometry.structure import end_sign

EULER_GAMMA = 0.5772156649015329


def end_cap_factor(ka):
    """xi ~ J1(ka)/J0(ka), the rational form used by NEC-2 at free wire ends."""
    y = 0.5 * ka
    return y * (1 - 0.5 * y * y) / (1 - y * y)


def junction_charge_weight(ka):
    """Relative charge density a wire of radius a takes at a junction,
    1/(ln(2/(k a)) - gamma)."""
    return 1.0 / (np.log(2.0 / ka) - EULER_GAMMA)


def term_values(k, s):
    """Rows over (A, B, C) of I(s) and dI/ds at local coordinate s."""
    ks = k * s
    return np.array([1.0, np.sin(ks), np.cos(ks)]), k * np.array([0.0, np.cos(ks), -np.sin(ks)])


def node_conditions(structure, k):
    """The (2N, 3N) sparse rows of the local conditions at every node."""
    rows, cols, vals = [], [], []
    row = 0

    def put(row, seg, values):
        rows.extend([row] * 3)
        cols.extend(range(3 * seg, 3 * seg + 3))
        vals.extend(values)

    half = 0.5 * structure.length
    for node, ends in enumerate(structure.junctions):
        ends_values = [(seg, end_sign(e), *term_values(k, end_sign(e) * half[seg])) for seg, e in ends]
        if structure.ground_node[node]:
            for seg, _, _, derivative in ends_values:
                put(row, seg, derivative)
                row += 1
        elif len(ends) == 1:
            seg, sign, current, derivative = ends_values[0]
            xi = end_cap_factor(k * structure.radius[seg])
            put(row, seg, current + (xi / k) * sign * derivative)
            row += 1
        else:
            for seg, sign, current, _ in ends_values:
                put(row, seg, sign * current)
            row += 1
            weight = junction_charge_weight(k * structure.radius[[seg for seg, _ in ends]])
            first, _, _, first_derivative = ends_values[0]
            for (seg, _, _, derivative), w in zip(ends_values[1:], weight[1:]):
                put(row, seg, derivative / w)
                put(row, first, -first_derivative / weight[0])
                row += 1
    n = structure.n_segments
    assert row == 2 * n, "every segment end takes part in exactly one condition"
    return coo_array((vals, (rows, cols)), shape=(2 * n, 3 * n)).toarray()
