"""nec2c (a NEC-2 engine, Debian's package) on the same wires: decks of
straight wires, runs, parsed impedances; the demo prints its answers beside
the driver's."""

import os
import re
import shutil
import subprocess
import tempfile

NEC2C = shutil.which("nec2c")


def nec2c_deck(length, n_seg, radius, frequency_mhz=299.8, exact=True, feed=None,
               height=None, ground_card=None, n_freq=1, step_mhz=0.0):
    """A NEC-2 deck for the same wire; ground_card e.g. "GN 1" (perfect),
    "GN 0 0 0 0 13 0.005" (finite ground by reflection coefficients) or
    "GN 2 0 0 0 13 0.005" (Sommerfeld-Norton ground).  n_freq > 1 sweeps
    frequency_mhz + i step_mhz."""
    feed = n_seg // 2 + 1 if feed is None else feed + 1
    if height is None:
        wire = f"GW 1 {n_seg} 0 0 {-0.5 * length!r} 0 0 {0.5 * length!r} {radius!r}"
    else:
        wire = f"GW 1 {n_seg} {-0.5 * length!r} 0 {height!r} {0.5 * length!r} 0 {height!r} {radius!r}"
    lines = ["CM dipole", "CE", wire, "GE 0" if ground_card is None else "GE 1"]
    if ground_card is not None:
        lines.append(ground_card)
    if exact:
        # Standard thin-wire kernel everywhere, no lumped far-pair approximation.
        lines += ["EK -1", "KH 0 0 0 0 1e9"]
    lines += [f"EX 0 1 {feed} 0 1 0", f"FR 0 {n_freq} 0 0 {frequency_mhz} {step_mhz}", "XQ", "EN"]
    return "\n".join(lines) + "\n"


def nec2c_wire_deck(start, end, n_seg, radius, frequency_mhz, ground_card):
    """A deck for one straight wire between two points, fed at its centre segment, over a ground."""
    wire = " ".join(repr(float(v)) for v in (*start, *end))
    lines = ["CM wire over ground", "CE", f"GW 1 {n_seg} {wire} {float(radius)!r}", "GE 1", ground_card,
             f"EX 0 1 {n_seg // 2 + 1} 0 1 0", f"FR 0 1 0 0 {frequency_mhz} 0", "XQ", "EN"]
    return "\n".join(lines) + "\n"


def nec2c_output(deck):
    """The text nec2c prints for a deck."""
    with tempfile.TemporaryDirectory() as tmp:
        path_in, path_out = os.path.join(tmp, "in.nec"), os.path.join(tmp, "out.nec")
        with open(path_in, "w") as f:
            f.write(deck)
        done = subprocess.run([NEC2C, "-i", path_in, "-o", path_out], capture_output=True, text=True,
                              timeout=600)
        if done.returncode != 0:
            raise RuntimeError(f"nec2c failed ({done.returncode}): {done.stderr or done.stdout}")
        with open(path_out) as f:
            return f.read()


def input_impedances(text):
    """Every input impedance of a nec2c output, one per frequency."""
    blocks = text.split("ANTENNA INPUT PARAMETERS")[1:]
    values = []
    for block in blocks:
        numbers = block.splitlines()[3].split()
        values.append(complex(float(numbers[6]), float(numbers[7])))
    return values


def run_nec2c(deck):
    """(input impedance, matrix fill time in ms) printed by nec2c."""
    text = nec2c_output(deck)
    block = text[text.index("ANTENNA INPUT PARAMETERS"):]
    numbers = block.splitlines()[3].split()
    z_in = complex(float(numbers[6]), float(numbers[7]))
    fill_ms = float(re.search(r"FILL:\s*([0-9.]+)\s*msec", text).group(1))
    return z_in, fill_ms
