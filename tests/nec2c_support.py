"""nec2c (a NEC-2 engine) as a reference for the sinusoidal tests: decks
written from the same wire coordinates, runs in a temporary directory, and
the printed impedances, currents, power budget and pattern parsed back."""

import numpy as np

from thinwire.io.nec2c import NEC2C, nec2c_output

# NEC-2's speed of light: FR in MHz gives the wavelength 299.8/f metres.
from thinwire.constants import NEC_LIGHT_SPEED  # noqa: E402


def card_value(value):
    """A coordinate as a card carries it: 8 significant digits (nec2c reads
    lines of limited length), tiny values as 0.  Build the compared wires
    from these values too."""
    value = float(value)
    return 0.0 if abs(value) < 1e-12 else float(f"{value:.8g}")


def number(value):
    return f"{card_value(value):.8g}"


def wire_card(tag, n_seg, start, end, radius):
    """A GW card: n_seg equal segments from start to end."""
    return f"GW {tag} {n_seg} " + " ".join(number(v) for v in (*start, *end, radius))


def deck(wire_cards, frequency_mhz, excitations=(), ground_card=None, grounded=False,
         cards=(), pattern=None, kernel_card="EK -1"):
    """A deck: geometry, GE (1 when wire ends connect to a ground), optional
    EK/GN/LD/EX cards, FR, XQ or RP.  excitations: (tag, segment 1-based,
    voltage) or full EX card strings; pattern: (n_theta, n_phi, theta0,
    phi0, dtheta, dphi) in degrees."""
    lines = ["CM thinwire sinusoidal test", "CE", *wire_cards]
    lines.append("GE 1" if grounded else "GE 0")
    if kernel_card:
        lines.append(kernel_card)
    if ground_card:
        lines.append(ground_card)
    lines += list(cards)
    for ex in excitations:
        if isinstance(ex, str):
            lines.append(ex)
        else:
            tag, seg, volts = ex
            v = complex(volts)
            lines.append(f"EX 0 {tag} {seg} 0 {number(v.real)} {number(v.imag)}")
    lines.append(f"FR 0 1 0 0 {number(frequency_mhz)} 0")
    if pattern is None:
        lines.append("XQ")
    else:
        n_t, n_p, t0, p0, dt, dp = pattern
        lines.append(f"RP 0 {n_t} {n_p} 1000 {number(t0)} {number(p0)} {number(dt)} {number(dp)}")
    lines.append("EN")
    return "\n".join(lines) + "\n"


def run(deck_text):
    """nec2c's printed output for a deck."""
    return nec2c_output(deck_text)


def _table(text, title, header_end):
    """Rows of numbers after a block's title, from the line after header_end to a blank line."""
    block = text[text.index(title):]
    lines = block.splitlines()
    start = next(i for i, line in enumerate(lines) if header_end in line) + 1
    rows = []
    for line in lines[start:]:
        if not line.strip():
            break
        rows.append(line.split())
    return rows


def input_parameters(text):
    """{(tag, absolute segment number): (impedance, power)} of every source."""
    rows = _table(text, "ANTENNA INPUT PARAMETERS", "No:   No:")
    return {(int(r[0]), int(r[1])): (complex(float(r[6]), float(r[7])), float(r[10])) for r in rows}


def currents(text):
    """Segment centre currents in nec2c's segment order."""
    rows = _table(text, "CURRENTS AND LOCATION", "MAGN")
    return np.array([complex(float(r[6]), float(r[7])) for r in rows])


def power_budget(text):
    """(input, radiated, structure loss) in watts."""
    block = text[text.index("POWER BUDGET"):]

    def value(label):
        line = next(x for x in block.splitlines() if label in x)
        return float(line.split("=")[1].split()[0])
    return value("INPUT POWER"), value("RADIATED POWER"), value("STRUCTURE LOSS")


def pattern(text):
    """Rows (theta deg, phi deg, vertical dB, horizontal dB, total dB)."""
    rows = _table(text, "RADIATION PATTERNS", "DEGREES   DEGREES")
    return np.array([[float(v) for v in r[:5]] for r in rows])
