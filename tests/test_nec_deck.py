"""The NEC-2 card-deck reader: geometry against nec2c's segmentation and
hand-built wires, SY arithmetic, sweeps, source and load resolution, fixed
columns, refused decks and a bounded fuzz over the sample decks."""

import math
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest

from thinwire.io import Deck, DeckError, Ground, read_deck, read_deck_file, resolve_segment
from thinwire.io.expressions import ExpressionError, evaluate

DECK_DIR = Path(__file__).parent / "data" / "decks"
DECKS = sorted(DECK_DIR.glob("*.nec"))
NEC2C = shutil.which("nec2c")
needs_nec2c = pytest.mark.skipif(NEC2C is None, reason="nec2c (NEC-2 engine) is not on PATH")


class ParseTimeout(Exception):
    pass


@contextmanager
def hang_guard(seconds=20.0):
    """Interrupt a parse that runs for seconds: a guard against hangs (a
    parse takes milliseconds), not a speed test."""
    def alarm(signum, frame):
        raise ParseTimeout

    previous = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)


def deck(*lines):
    return "\n".join(lines) + "\n"


def only(text):
    decks = read_deck(text, name="t.nec")
    assert len(decks) == 1
    return decks[0]


# ------------------------------------------------------------- nec2c check


def nec2c_output(text):
    with tempfile.TemporaryDirectory() as tmp:
        deck_path, out = os.path.join(tmp, "in.nec"), os.path.join(tmp, "out.txt")
        Path(deck_path).write_text(text)
        subprocess.run([NEC2C, f"-i{deck_path}", f"-o{out}"], check=True, capture_output=True, timeout=300)
        return Path(out).read_text()


def nec2c_tables(output, title, n_columns):
    """Every table of numeric rows of n_columns fields printed under a title."""
    tables = []
    for block in output.split(title)[1:]:
        rows = []
        for line in block.splitlines()[1:]:
            parts = line.split()
            if len(parts) < n_columns or not parts[0].isdigit():
                if rows:
                    break
                continue
            rows.append([float(p) for p in parts[:n_columns]])
        tables.append(np.array(rows))
    return tables


def printed_end(wires, ref):
    """(tag, absolute segment number) of a resolved segment, as nec2c prints it."""
    return wires[ref.wire].tag, sum(w.n_segments for w in wires[:ref.wire]) + ref.segment_index + 1


def segments_of(wires):
    """Centres, lengths, unit directions, radii and tags of every segment."""
    start = np.concatenate([w.points[:-1] for w in wires])
    end = np.concatenate([w.points[1:] for w in wires])
    length = np.linalg.norm(end - start, axis=1)
    radius = np.concatenate([w.radius for w in wires])
    tags = np.concatenate([np.full(w.n_segments, w.tag) for w in wires])
    return 0.5 * (start + end), length, (end - start) / length[:, None], radius, tags


def nec2c_input(path):
    """The text nec2c reads for a sample deck: decks using SY (which nec2c
    lacks) name a hand-written numeric twin in a comment; whole-line ' and !
    comments, which nec2c does not take, are dropped."""
    twin = re.search(r"^CM nec2c twin: (\S+)", path.read_text(), re.MULTILINE)
    text = (DECK_DIR / twin.group(1) if twin else path).read_text()
    return "".join(line for line in text.splitlines(keepends=True) if not line.lstrip().startswith(("'", "!")))


@needs_nec2c
@pytest.mark.parametrize("path", DECKS, ids=[p.stem for p in DECKS])
def test_segmentation_matches_nec2c(path):
    structures = []
    for d in read_deck_file(path):
        if not structures or structures[-1] is not d.wires:
            structures.append(d.wires)
    output = nec2c_output(nec2c_input(path))
    tables = [t[:, [1, 2, 3, 4, 5, 6, 7, 11]] for t in nec2c_tables(output, "SEGMENTATION DATA", 12)]
    assert len(tables) == len(structures)
    for wires, table in zip(structures, tables):
        centre, length, direction, radius, tags = segments_of(wires)
        assert table.shape[0] == len(length)
        # nec2c prints metres with 4 decimals: half a unit in the last place
        # on top of 1e-4 of the segment length.
        tolerance = 1e-4 * length + 5.1e-5
        assert np.all(np.abs(table[:, 0:3] - centre).max(axis=1) <= tolerance)
        assert np.all(np.abs(table[:, 3] - length) <= tolerance)
        assert np.all(np.abs(table[:, 6] - radius) <= 1e-4 * radius + 5.1e-5)
        np.testing.assert_array_equal(table[:, 7], tags)
        alpha, beta = np.radians(table[:, 4]), np.radians(table[:, 5])
        nec_direction = np.stack([np.cos(alpha) * np.cos(beta), np.cos(alpha) * np.sin(beta),
                                  np.sin(alpha)], axis=1)
        # Orientation fixes the sign of every source and current.
        assert np.all(np.sum(nec_direction * direction, axis=1) > 1 - 1e-6)


@needs_nec2c
@pytest.mark.parametrize("path", DECKS, ids=[p.stem for p in DECKS])
def test_sources_and_networks_land_where_nec2c_puts_them(path):
    first = read_deck_file(path)[0]
    output = nec2c_output(nec2c_input(path))
    if first.sources:
        # nec2c prints each source's tag and absolute segment number.
        printed = nec2c_tables(output, "ANTENNA INPUT PARAMETERS", 4)[0]
        ours = [(*printed_end(first.wires, s), s.voltage.real, s.voltage.imag) for s in first.sources]
        np.testing.assert_allclose(sorted(map(tuple, printed)), sorted(ours), atol=1e-4)
    if first.networks:
        printed = nec2c_tables(output, "NETWORK DATA", 4)[0]
        ours = [(*printed_end(first.wires, n.end1), *printed_end(first.wires, n.end2)) for n in first.networks]
        np.testing.assert_array_equal(printed, ours)
        lines = [n for n in first.networks if hasattr(n, "z0")]
        if lines:
            printed = nec2c_tables(output, "NETWORK DATA", 6)[0][:, 4:6]
            np.testing.assert_allclose(printed, [(n.z0, n.length) for n in lines], rtol=1e-4)


@pytest.mark.parametrize("path", DECKS, ids=[p.stem for p in DECKS])
def test_sample_decks_are_physically_sensible(path):
    """Segments longer than 4 radii and at most a tenth of the shortest
    wavelength, so the solver can run every sample against nec2c."""
    for d in read_deck_file(path):
        _, length, _, radius, _ = segments_of(d.wires)
        assert np.all(length > 4 * radius)
        assert np.all(length <= 299_792_458.0 / max(d.frequencies_hz) / 10)


def test_every_sample_deck_is_read():
    assert len(DECKS) >= 20
    for path in DECKS:
        decks = read_deck_file(path)
        assert decks and all(isinstance(d, Deck) for d in decks)


# ------------------------------------------------- transforms by hand


def rotation_x(deg):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def rotation_y(deg):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def rotation_z(deg):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


A, B = np.array([0.1, 0.2, 0.3]), np.array([0.5, 0.6, 0.9])
C, D = np.array([1.0, -1.0, 2.0]), np.array([1.5, -1.0, 2.5])
SQ = math.sqrt(0.5)
ROTATION = rotation_z(30) @ rotation_y(20) @ rotation_x(10)

# (cards after "GW 1 2 A B 0.01" [and "GW 2 1 C D 0.02"], expected (start, end, tag, radius) per wire)
TRANSFORMS = {
    "GM rotates about X then Y then Z, then shifts": (
        ["GM 0 0 10 20 30 1 2 3 0"],
        [(ROTATION @ A + [1, 2, 3], ROTATION @ B + [1, 2, 3], 1, 0.01),
         (ROTATION @ C + [1, 2, 3], ROTATION @ D + [1, 2, 3], 2, 0.02)]),
    "GM copies accumulate, tags step by ITGI": (
        ["GM 10 2 0 0 0 0 0 1 0"],
        [(A, B, 1, 0.01), (C, D, 2, 0.02), (A + [0, 0, 1], B + [0, 0, 1], 11, 0.01),
         (C + [0, 0, 1], D + [0, 0, 1], 12, 0.02), (A + [0, 0, 2], B + [0, 0, 2], 21, 0.01),
         (C + [0, 0, 2], D + [0, 0, 2], 22, 0.02)]),
    "GM from tag ITS on only": (
        ["GM 5 1 0 0 90 0 0 0 2"],
        [(A, B, 1, 0.01), (C, D, 2, 0.02), (rotation_z(90) @ C, rotation_z(90) @ D, 7, 0.02)]),
    "GR copies about Z": (
        ["GR 100 4"],
        [(rotation_z(90 * k) @ start, rotation_z(90 * k) @ end, tag + 100 * k, radius)
         for k in range(4) for start, end, tag, radius in ((A, B, 1, 0.01), (C, D, 2, 0.02))]),
    "GX reflects in Z then Y, tag increment doubling": (
        ["GX 10 011"],
        [(A, B, 1, 0.01), (C, D, 2, 0.02),
         (A * [1, 1, -1], B * [1, 1, -1], 11, 0.01), (C * [1, 1, -1], D * [1, 1, -1], 12, 0.02),
         (A * [1, -1, 1], B * [1, -1, 1], 21, 0.01), (C * [1, -1, 1], D * [1, -1, 1], 22, 0.02),
         (A * [1, -1, -1], B * [1, -1, -1], 31, 0.01), (C * [1, -1, -1], D * [1, -1, -1], 32, 0.02)]),
    "GS scales coordinates and radii of what is there": (
        ["GS 0 0 0.5"],
        [(A / 2, B / 2, 1, 0.005), (C / 2, D / 2, 2, 0.01)]),
}


@pytest.mark.parametrize("name", list(TRANSFORMS))
def test_transform_against_hand_built_wires(name):
    cards, expected = TRANSFORMS[name]
    text = deck("GW 1 2 0.1 0.2 0.3 0.5 0.6 0.9 0.01", "GW 2 1 1 -1 2 1.5 -1 2.5 0.02", *cards, "GE 0", "EN")
    wires = only(text).wires
    assert [w.tag for w in wires] == [e[2] for e in expected]
    for wire, (start, end, tag, radius) in zip(wires, expected):
        start, end = np.asarray(start, float), np.asarray(end, float)
        t = np.linspace(0, 1, wire.n_segments + 1)[:, None]
        np.testing.assert_allclose(wire.points, start + t * (end - start), atol=1e-12)
        np.testing.assert_allclose(wire.radius, radius, rtol=1e-15)


@pytest.mark.parametrize("card, points", [
    ("GA 1 2 2 0 90 0.01", [(2, 0, 0), (2 * SQ, 0, 2 * SQ), (0, 0, 2)]),
    ("GA 1 2 1 -90 0 0.01", [(0, 0, -1), (SQ, 0, -SQ), (1, 0, 0)]),
    # One turn in four segments: x = a cos, y = b sin, z rising by s/4.
    ("GH 1 4 2 2 1 0.5 1 0.5 0.01", [(1, 0, 0), (0, 0.5, 0.5), (-1, 0, 1), (0, -0.5, 1.5), (1, 0, 2)]),
    # Left-handed: NEC-2 exchanges x and y.
    ("GH 1 4 2 -2 1 0.5 1 0.5 0.01", [(0, 1, 0), (0.5, 0, 0.5), (0, -1, 1), (-0.5, 0, 1.5), (0, 1, 2)]),
    # Radii tapered linearly along z.
    ("GH 1 2 2 1 1 1 3 3 0.01", [(1, 0, 0), (0, 2, 0.5), (-3, 0, 1)]),
])
def test_arc_and_helix_points(card, points):
    wire = only(deck(card, "GE 0", "EN")).wires[0]
    np.testing.assert_allclose(wire.points, points, atol=1e-12)


# -------------------------------------------------------- number formats

DIPOLE_POINTS = np.array([[0, 0, -0.5], [0, 0, 0.5]])


@pytest.mark.parametrize("card", [
    "GW 1 1 0 0 -0.5 0 0 0.5 0.001",
    "GW,1,1,0,0,-0.5,0,0,0.5,0.001",
    "gw 1, 1, 0., 0., -.5, 0, 0, 5.0D-1, 1.E-3",
    "Gw\t1\t1 0 0 -5d-1 0 0 0.5 1.0e-3   ' a comment",
    # Card columns: two integers then seven 10-column floats.
    "GW  1    1   0.00000   0.00000  -0.50000   0.00000   0.00000   0.50000   0.00100",
    # Card columns whose fields run into each other.
    "GW  1    1" + "".join(f"{v:10.7f}" for v in (0, 0, -0.5, 0, 0, 0.5, 0.001)),
])
def test_one_wire_in_every_number_style(card):
    wire = only(deck(card, "GE 0", "EN")).wires[0]
    np.testing.assert_array_equal(wire.points, DIPOLE_POINTS)
    assert wire.radius[0] == 0.001 and wire.tag == 1


@pytest.mark.parametrize("card, voltage, segment", [
    ("EX 0 1 3 0 1 0", 1, 3),
    ("EX 0 1 3 0 2", 2, 3),
    # Card columns with a blank field (I4): read by columns, not shifted.
    ("EX  0    1    3     " + f"{2.0:10.4f}{1.0:10.4f}", 2 + 1j, 3),
    ("EX  0    1    3    0" + f"{2.0:10.4f}{1.0:10.4f}", 2 + 1j, 3),
    # Items in card columns after a blank field (here I1): read free-form,
    # as NEC-2 engines reading free form do.
    ("EX    0    1    3    0         2         1", 2 + 1j, 3),
])
def test_control_card_fields(card, voltage, segment):
    d = only(deck("GW 1 5 0 0 -1 0 0 1 0.001", "GE 0", card, "EN"))
    assert d.sources[0].voltage == voltage and d.sources[0].segment == segment


# ------------------------------------------------------------ SY arithmetic

@pytest.mark.parametrize("expression, variables, expected", [
    ("1+2*3", {}, 7.0),
    ("(1+2)*3", {}, 9.0),
    ("2^3^2", {}, 2.0 ** 9),
    ("-2^2", {}, -4.0),
    ("--3", {}, 3.0),
    ("2*-3", {}, -6.0),
    ("10/4/5", {}, 0.5),
    ("1.5D-3*2", {}, 3e-3),
    ("sin(30)", {}, 0.5),
    ("cos(60)+tan(45)", {}, 1.5),
    ("atn(1)", {}, 45.0),
    ("sqr(16)+abs(-2)", {}, 6.0),
    ("exp(log(5))", {}, 5.0),
    ("int(-2.7)+int(2.7)", {}, 0.0),
    ("2*PI", {}, 2 * math.pi),
    ("Len/2-r", {"len": 10.0, "r": 0.5}, 4.5),
])
def test_expression_values(expression, variables, expected):
    assert evaluate(expression, variables) == pytest.approx(expected, rel=1e-15, abs=1e-15)


@pytest.mark.parametrize("expression, message", [
    ("1/0", "division by zero"),
    ("1/(2-2)", "division by zero"),
    ("x+1", "undefined name"),
    ("(1+2", re.escape("expected ')'")),
    ("1+", "malformed"),
    ("2 3", "malformed"),
    ("sqr(-1)", "undefined"),
    ("log(0)", "undefined"),
    ("10^400", "undefined|not finite"),
    ("sin 30", "expected '\\('"),
    ("1$2", "unexpected character"),
    ("(" * 200 + "1" + ")" * 200, "nested deeper"),
])
def test_expression_errors(expression, message):
    with pytest.raises(ExpressionError, match=message):
        evaluate(expression, {})


def test_sy_variables_feed_later_cards():
    text = deck("SY len=2, n=4", "SY half=len/2, r=len*5e-4", "GW 1 n 0 0 -half 0 0 half r",
                "GE 0", "EX 0 1 n/2 0 1 0", "FR 0 1 0 0 100*1.5 0", "EN")
    d = only(text)
    np.testing.assert_array_equal(d.wires[0].points[[0, -1]], DIPOLE_POINTS * 2)
    assert d.wires[0].n_segments == 4 and d.wires[0].radius[0] == 1e-3
    assert d.sources[0].segment == 2 and d.frequencies_hz == (150e6,)


# ------------------------------------------------------------------ sweeps

@pytest.mark.parametrize("cards, expected_mhz", [
    ([], [299.8]),
    (["FR 0 3 0 0 10 0.5"], [10, 10.5, 11]),
    (["FR 0 0 0 0 10 0.5"], [10]),
    (["FR 1 4 0 0 10 2"], [10, 20, 40, 80]),
    (["FR 0 1 0 0 10 0", "FR 0 2 0 0 20 1"], [20, 21]),
])
def test_frequency_sweeps(cards, expected_mhz):
    d = only(deck("GW 1 5 0 0 -1 0 0 1 0.001", "GE 0", *cards, "XQ", "EN"))
    np.testing.assert_allclose(d.frequencies_hz, np.array(expected_mhz) * 1e6, rtol=1e-14)


def test_changed_program_state_is_a_second_run():
    decks = read_deck_file(DECK_DIR / "reruns_fr_ld.nec")
    assert len(decks) == 2 and decks[0].wires is decks[1].wires
    assert decks[0].frequencies_hz == (10.1e6,) and decks[0].loads == () and decks[0].patterns == ()
    assert decks[1].frequencies_hz == (10.15e6,) and len(decks[1].loads) == 1
    assert [p.n_theta for p in decks[1].patterns] == [19, 1]


def test_nx_starts_a_new_structure_with_defaults():
    first, second = read_deck_file(DECK_DIR / "two_structures_nx.nec")
    assert first.ground is None and first.ground_flag == 0
    assert second.ground == Ground("perfect") and second.ground_flag == 1
    assert [w.tag for w in second.wires] == [7] and second.sources[0].wire == 0


# --------------------------------------------------- source and load resolution

# Tag 1 has two wires (a GM copy without tag increment), tag 2 one wire.
SHARED_TAG = ("GW 1 3 0 0 0 0 0 3 0.001", "GW 2 2 5 0 0 5 0 2 0.001",
              "GM 0 1 0 0 0 1 0 0 1", "GE 0")  # wires: 1 (3 seg), 2 (2), 1 (3), 2 (2)


@pytest.mark.parametrize("tag, segment, expected", [
    (1, 1, (0, 0)), (1, 3, (0, 2)), (1, 4, (2, 0)), (1, 6, (2, 2)),
    (2, 2, (1, 1)), (2, 3, (3, 0)),
    (0, 1, (0, 0)), (0, 4, (1, 0)), (0, 6, (2, 0)), (0, 10, (3, 1)),
])
def test_segment_resolution(tag, segment, expected):
    wires = only(deck(*SHARED_TAG, "EN")).wires
    assert resolve_segment(wires, tag, segment) == expected
    source = only(deck(*SHARED_TAG, f"EX 0 {tag} {segment} 0 1 0", "EN")).sources[0]
    assert (source.tag, source.segment, source.wire, source.segment_index) == (tag, segment, *expected)


@pytest.mark.parametrize("tag, segment", [(1, 0), (1, 7), (3, 1), (0, 11), (0, 0)])
def test_missing_segments_are_lookup_errors(tag, segment):
    wires = only(deck(*SHARED_TAG, "EN")).wires
    with pytest.raises(LookupError):
        resolve_segment(wires, tag, segment)


@pytest.mark.parametrize("card, segments", [
    ("LD 4 1 0 0 50 0", [(0, 0), (0, 1), (0, 2), (2, 0), (2, 1), (2, 2)]),
    ("LD 4 1 3 4 50 0", [(0, 2), (2, 0)]),
    ("LD 4 1 4 0 50 0", [(2, 0)]),
    ("LD 4 2 2 2 50 0", [(1, 1)]),
    ("LD 4 0 5 7 50 0", [(1, 1), (2, 0), (2, 1)]),
    ("LD 5 0 0 0 5.8E7", [(w, s) for w, n in enumerate((3, 2, 3, 2)) for s in range(n)]),
])
def test_load_segments(card, segments):
    assert only(deck(*SHARED_TAG, card, "EN")).loads[0].segments == tuple(segments)


def test_load_and_network_values():
    d = only(deck("GW 1 4 0 0 1 0 0 5 0.001", "GW 2 4 3 0 1 3 0 5 0.001", "GE 0",
                  "LD 0 1 1 1 10 1e-6 1e-12", "LD 1 1 2 2 1e4 2e-6 3e-12", "LD 2 1 3 3 0.1 1e-7",
                  "LD -1 0 0 0", "LD 4 2 1 1 50 -20",
                  "TL 1 1 2 1 -75 0 0 0.01 0.02 0", "NT 1 4 2 4 1 2 3 4 5 6", "EN"))
    assert [load.ld_type for load in d.loads] == [4]  # LD -1 cleared the first three
    assert (d.loads[0].resistance, d.loads[0].reactance) == (50, -20)
    line, network = d.networks
    assert line.crossed and line.z0 == 75 and line.length == pytest.approx(3.0, rel=1e-15)
    assert line.shunt_admittance1 == 0.01j and line.shunt_admittance2 == 0.02
    assert (network.y11, network.y12, network.y22) == (1 + 2j, 3 + 4j, 5 + 6j)
    assert (network.end1.wire, network.end1.segment_index, network.end2.wire) == (0, 3, 1)


def test_ground_and_plane_wave():
    d = only(deck("GW 1 4 0 0 1 0 0 5 0.001", "GE -1", "GN 2 0 0 0 13 0.005",
                  "EX 1 3 2 0 10 20 30 5 45 0", "EK", "RP 0 19 73 1000 0 0 5 5", "EN"))
    assert d.ground == Ground("sommerfeld", 13.0, 0.005) and d.ground_flag == -1
    assert d.extended_kernel and d.sources == ()
    wave = d.plane_wave
    assert (wave.theta_deg, wave.phi_deg, wave.eta_deg, wave.n_theta, wave.n_phi) == (10, 20, 30, 3, 2)
    assert (d.patterns[0].n_theta, d.patterns[0].n_phi, d.patterns[0].dphi_deg) == (19, 73, 5)


# ------------------------------------------------------------ refused decks

GOOD = ["GW 1 5 0 0 -1 0 0 1 0.001", "GE 0"]

BAD_DECKS = [
    (["GW 1 5 0 0 -1 0 0 0.001"], 1, "GW: expected 9 fields, got 8"),
    (["GW 1 5 0 0 -1 0 0 1 0.001 7"], 1, "GW: expected at most 9 fields, got 10"),
    (["GW 1 5 0 0 -1 0 0 1.2.3 0.001"], 1, "GW: malformed number '1.2.3'"),
    (["GW 1 5.5 0 0 -1 0 0 1 0.001"], 1, "GW: expected an integer, got '5.5'"),
    (["GW 1 5 0 0 -1 0 0 1e999 0.001"], 1, "GW: '1e999' is not a finite number"),
    (["GW 1 0 0 0 -1 0 0 1 0.001"], 1, "GW: segment count 0 must be at least 1"),
    (["GW 1 -3 0 0 -1 0 0 1 0.001"], 1, "GW: segment count -3"),
    (["GW 1 2000000 0 0 -1 0 0 1 0.001"], 1, "GW: 2000000 segments in total exceed"),
    (["GW 1 1000000000000 0 0 -1 0 0 1 0.001"], 1, "GW: 1000000000000 segments in total exceed"),
    (["GW 1 5000 0 0 -1 0 0 1 0.001", "GR 0 1000"], 2, "GR: 5000000 segments in total exceed"),
    (["GW 1 5 0 0 1 0 0 1 0.001"], 1, "GW: wire tag 1 has zero length"),
    (["GW 1 5 0 0 -1 0 0 1 0"], 1, "GW: radius 0 calls for a GC card"),
    (["GA 2 5 0 0 90 0.001"], 1, "GA: arc tag 2 has zero length"),
    (["GH 3 5 1 0 1 1 1 1 0.001"], 1, "GH: helix tag 3 has zero length"),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "GW 2 3 0 0 1 0 0 -1 0.002", "GE 0"], 3,
     r"GE: wire tag 2 \(line 2\) overlaps wire tag 1 \(line 1\) exactly"),
    (["GW 1 5 0 1 -1 0 1 1 0.001", "GX 1 100", "GE 0"], 3, "GE: .* overlaps .*", ),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "GE 1"], 2, "GE: wire tag 1 .* below the ground"),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "XY 1 2"], 2, "XY: unknown card"),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "GC 0 0 1 0.001 0.002"], 2, r"GC: tapered wire \(GC\) not supported"),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "EX 0 1 3 0 1 0"], 2, "EX: program-control card before GE"),
    (GOOD + ["GW 2 5 1 0 -1 1 0 1 0.001"], 3, "GW: geometry card after GE"),
    (GOOD + ["EX 0 2 3 0 1 0"], 3, "EX: tag 2 segment 3: no wire has tag 2"),
    (GOOD + ["EX 0 1 6 0 1 0"], 3, "EX: tag 1 segment 6: tag 1 has 5 segments, no segment 6"),
    (GOOD + ["EX 0 0 9 0 1 0"], 3, "EX: tag 0 segment 9: the structure has 5 segments"),
    (GOOD + ["EX 0 1 3 1.0"], 3, "EX: expected an integer, got '1.0'"),
    (GOOD + ["EX 0 1 3 0"], 3, "EX: expected at least 5 fields, got 4"),
    (GOOD + ["EX 4 1 3 0 1 0"], 3, "EX: EX 4: elemental current source not supported"),
    (GOOD + ["EX 2 1 1 0 0 0 0"], 3, "EX: EX 2: elliptically polarised"),
    (GOOD + ["EX 0 1 3 0 1 0", "LD 4 1 3 3 50", "EX 0 1 2 0 1 0"], 5, "EX: a second group of EX cards"),
    (GOOD + ["EX 0 1 3 0 1 0", "EX 1 1 1 0 0 0 0"], 4, "EX: a plane wave with other excitations"),
    (GOOD + ["LD 4 3 1 1 50 0"], 3, "LD: tag 3 segments 1..1: no wire has tag 3"),
    (GOOD + ["LD 4 1 4 7 50 0"], 3, "LD: tag 1 segments 4..7: tag 1 has 5 segments"),
    (GOOD + ["LD 4 1 4 2 50 0"], 3, "LD: tag 1 segments 4..2: segment range 4..2 is empty"),
    (GOOD + ["LD 3 1 1 1 1 1 1"], 3, "LD: LD 3: parallel RLC per unit length not supported"),
    (GOOD + ["LD 2 1 1 1 1 1 1"], 3, "LD: LD 2 with a capacitance per unit length"),
    (GOOD + ["GN 0 4 0 0 13 0.005 1 0.001"], 3, r"GN: radial-wire ground screen \(NRADL > 0\) not supported"),
    (GOOD + ["GN 2 0 0 0 13 0.005 10 2 15 0.01"], 3, r"GN: second ground medium \(cliff\) not supported"),
    (GOOD + ["GN 2 0 0 0 13"], 3, "GN: expected at least 6 fields, got 5"),
    (GOOD + ["RP 1 10 1 0 0 0 1 0"], 3, "RP: RP 1: surface-wave fields not supported"),
    (GOOD + ["FR 0 1 0 0 -5 0"], 3, "FR: every frequency of the sweep must be positive"),
    (GOOD + ["FR 0 1000000000 0 0 5 1"], 3, "FR: 1000000000 frequencies exceed"),
    (GOOD + ["TL 1 1 1 1 50 0"], 3, "TL: both ends on the same segment"),
    (GOOD + ["SY a=1/0"], 3, "SY: division by zero"),
    (GOOD + ["SY a=b+1"], 3, "SY: undefined name 'b'"),
    (GOOD + ["SY a=(1"], 3, "SY: expected"),
    (GOOD + ["SY 2a=1"], 3, "SY: expected NAME=expression"),
    (["SY a=1", "GW 1 5 0 0 -b 0 0 1 0.001"], 2, "GW: undefined name 'b'"),
    (["GW 1 5 0 0 -1 0 0 1 0.001"], 2, "EN: the structure has no GE card"),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "GX 1 120"], 2, "GX: reflection flags 120 must be three digits"),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "GM 1 1 0 0 0 1 0 0 4"], 2, "GM: no wire has tag 4"),
    (["GS 0 0 2"], 1, "GS: no wires to transform"),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "GS 0 0 1e300", "GS 0 0 1e300"], 3, "GS: coordinates overflow"),
    (["GW 1 600000 0 0 -1 0 0 1 0.001", "GX 1 001"], 2, "GX: 1200000 segments in total exceed"),
    (["GW 1 5 0 0 -1 0 0 1 0.001", "NX"], 2, "NX: the structure has no GE card"),
    (GOOD + ["EX  0         3"], 3, "EX: expected at least 5 fields, got 3"),
]


@pytest.mark.parametrize("lines, line_number, message", BAD_DECKS, ids=[m for _, _, m in BAD_DECKS])
def test_bad_deck_is_one_line_error(lines, line_number, message):
    with hang_guard(), pytest.raises(DeckError) as error:
        read_deck(deck(*lines, "EN"), name="bad.nec")
    text = str(error.value)
    assert "\n" not in text
    assert re.match(rf"bad\.nec:{line_number}: {message}", text), text


def test_text_after_en_is_ignored():
    d = only(deck(*GOOD, "EN", "this is not a card", "GW 1 2 3"))
    assert d.segment_count == 5


# ---------------------------------------------------------------- fuzz

def mutations(text, rng):
    """Byte flips, deleted and duplicated lines, truncated fields."""
    lines = text.splitlines()
    kind = rng.randrange(5)
    if kind == 0:
        data = bytearray(text.encode())
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        return data.decode("utf-8", errors="replace")
    i = rng.randrange(len(lines))
    if kind == 1:
        del lines[i]
    elif kind == 2:
        lines.insert(i, lines[i])
    elif kind == 3:
        items = lines[i].split()
        lines[i] = " ".join(items[: rng.randrange(len(items) + 1)])
    else:
        items = lines[i].split()
        if len(items) > 1:
            j = rng.randrange(1, len(items))
            items[j] = rng.choice(["", "-", "1e400", "0", "-1", "99999999", "1.5", "x", "1d", ".", "(", "2^9999"])
            lines[i] = " ".join(items)
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("path", DECKS, ids=[p.stem for p in DECKS])
def test_fuzzed_decks_give_decks_or_deck_errors(path):
    rng = random.Random(path.stem)
    text = path.read_text()
    for _ in range(100):
        mutated = mutations(text, rng)
        try:
            with hang_guard():
                result = read_deck(mutated, name="fuzz.nec")
            assert all(isinstance(d, Deck) for d in result)
        except DeckError as error:
            assert "\n" not in str(error) and str(error).startswith("fuzz.nec:")
