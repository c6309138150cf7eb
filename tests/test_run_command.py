"""thinwire-run on NEC-2 decks of published styles against nec2c (a NEC-2
engine) run on the same decks, by the sinusoidal path (NEC-2's method) and
by the B-spline path (to discretisation error, refined where a junction, a
trap or a radius step holds it above 3 %), both against the API calls they
stand for, the Sommerfeld ground of the B-spline path against nec2c's, the
JSON summary's schema, the networks against their circuit solution written
out by hand, and the refusals of bad decks and paths."""

import csv
import functools
import json
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import nec2c_support as nec
import thinwire.cli.run_solves as run_module
from thinwire import galerkin
from thinwire.cli.run import main
from thinwire.constants import complex_permittivity
from thinwire.deck_model import deck_problems, segment_labels
from thinwire.galerkin.basis import structure_basis
from thinwire.geometry import Wire, build_structure
from thinwire.io.nec_deck import read_deck
from thinwire.sinusoidal import (ParallelRLC, TransmissionLine, TwoPortNetwork, VoltageSource, WireConductivity,
                                 solve)

needs_nec2c = pytest.mark.skipif(nec.NEC2C is None, reason="nec2c (NEC-2 engine) is not on PATH")

DECKS = pathlib.Path(__file__).parent / "data" / "run_decks"
DECK_NAMES = sorted(p.name for p in DECKS.glob("*.nec"))


def run_command(tmp_path, *args, basis="sinusoidal"):
    """main() in this process on the given path; (exit status, the JSON summary or None)."""
    summary = tmp_path / "summary.json"
    status = main([*map(str, args), "--basis", basis, "--json", str(summary), "--out-dir", str(tmp_path)])
    return status, json.loads(summary.read_text()) if summary.exists() else None


def csv_currents(path):
    with open(path) as f:
        return np.array([complex(float(r["re_a"]), float(r["im_a"])) for r in csv.DictReader(f)])


def nec2c_input(path):
    """The text nec2c reads for a deck: a deck using SY (which nec2c lacks)
    names its numeric twin in a comment; whole-line ' and ! comments, which
    nec2c does not take, are dropped."""
    twin = re.search(r"^CM nec2c twin: (\S+)", path.read_text(), re.MULTILINE)
    text = (DECKS / twin.group(1) if twin else path).read_text()
    return "".join(line for line in text.splitlines(True) if line.strip()[:1] not in ("'", "!"))


def nec2c_runs(text):
    """nec2c's output cut into one (frequency in MHz, text) per solve: per
    frequency block, and per plane-wave incidence within it (each prints its
    own currents).  The echo of the next data cards may follow a table
    without a blank line: it is dropped."""
    text = "".join(line for line in text.splitlines(True) if "DATA CARD No:" not in line)
    pieces = []
    for block in text.split("FREQUENCY :")[1:]:
        mhz = float(block.split()[0])
        incidences = block.split("CURRENTS AND LOCATION")
        if "ANTENNA INPUT PARAMETERS" in block or len(incidences) == 2:
            pieces.append((mhz, block))
        else:
            pieces.extend((mhz, "CURRENTS AND LOCATION" + part) for part in incidences[1:])
    return pieces


def nec2c_patterns(piece):
    """Every pattern table of a piece, rows (theta, phi, vertical, horizontal, total dB)."""
    tables = ["RADIATION PATTERNS" + part for part in piece.split("RADIATION PATTERNS")[1:]]
    return np.concatenate([nec.pattern(t) for t in tables]) if tables else np.zeros((0, 5))


def gain_rows(result, nec_rows):
    """(theta, phi, value) rows of a JSON result as nec2c prints them: the
    gain in dBi, or for a plane-wave run 10 log10(sigma / lambda^2)."""
    if result["sources"]:
        return np.array([[p["theta_deg"], p["phi_deg"], p["gain_dbi"]] for p in result["pattern"]])
    if not len(nec_rows):
        return np.zeros((0, 3))
    wavelength = nec.NEC_LIGHT_SPEED / result["frequency_hz"]
    return np.array([[r["theta_deg"], r["phi_deg"], 10 * math.log10(r["sigma_m2"] / wavelength**2)]
                     for r in result["rcs"]])


def absolute_segments(problem):
    """(tag, segment within the tag) -> absolute segment number of a problem's structure."""
    return {label: i + 1 for i, label in enumerate(segment_labels(problem.structure.wires))}


@needs_nec2c
@pytest.mark.parametrize("name", DECK_NAMES)
def test_deck_matches_nec2c(name, tmp_path):
    path = DECKS / name
    status, summary = run_command(tmp_path, path)
    assert status == 0
    text = path.read_text()
    problems = deck_problems(read_deck(text, name), text, name)
    pieces = nec2c_runs(nec.run(nec2c_input(path)))
    assert len(summary["results"]) == len(pieces) == len(problems)
    for number, (result, (mhz, piece), problem) in enumerate(zip(summary["results"], pieces, problems), start=1):
        assert result["frequency_hz"] == pytest.approx(mhz * 1e6, rel=1e-4)
        currents, reference_currents = csv_currents(tmp_path / f"currents_{number}.csv"), nec.currents(piece)
        np.testing.assert_allclose(currents, reference_currents, rtol=0,
                                   atol=5e-4 * np.abs(reference_currents).max(), err_msg=name)
        reference = nec.input_parameters(piece) if result["sources"] else {}
        numbers = absolute_segments(problem)
        for source in result["sources"]:
            z = complex(*source["z_ohm"])
            z_nec = reference[(source["tag"], numbers[(source["tag"], source["segment"])])][0]
            assert abs(z - z_nec) <= 1e-3 * abs(z_nec), (name, source, z_nec)
        rows = nec2c_patterns(piece)
        if result["sources"]:
            p_in, p_rad, _ = nec.power_budget(piece)
            assert result["power"]["input_w"] == pytest.approx(p_in, rel=2e-3)
            assert result["power"]["radiated_w"] == pytest.approx(p_rad, rel=2e-3)
        ours = gain_rows(result, rows)
        assert len(ours) == len(rows)
        if len(rows):
            np.testing.assert_allclose(ours[:, :2], rows[:, :2], atol=1e-9)
            shown = rows[:, 4] > -30  # nec2c prints -999.99 for a null
            np.testing.assert_allclose(ours[shown, 2], rows[shown, 4], atol=0.05 + 1e-3, err_msg=name)


def chain_to_admittance(a, b, c, d):
    """Short-circuit admittances of a two-port from its chain (ABCD) matrix."""
    return np.array([[d / b, -(a * d - b * c) / b], [-1 / b, a / b]])


TWO_DIPOLES = [Wire.straight((-5.1, 0, 10), (5.1, 0, 10), 21, 1e-3, tag=1),
               Wire.straight((-5.1, 5, 10), (5.1, 5, 10), 21, 1e-3, tag=2)]
F_HZ = 14.2e6


@pytest.mark.parametrize("crossed, shunt1, shunt2", [(False, 0, 0), (True, 0, 0), (True, 1e-3 + 2e-3j, 4e-3j)])
def test_transmission_line_between_dipoles_is_their_port_circuit(crossed, shunt1, shunt2):
    """The dipoles' 2 x 2 short-circuit admittance from two unit-voltage
    solves, the line's admittance from its chain matrix, the port voltages
    and the input current from Kirchhoff's laws."""
    structure = build_structure(TWO_DIPOLES)
    ports = [10, 31]
    k = 2 * np.pi * F_HZ / nec.NEC_LIGHT_SPEED
    unit = [solve(structure, F_HZ, [VoltageSource(p)], light_speed=nec.NEC_LIGHT_SPEED) for p in ports]
    y_structure = np.array([[u.currents[p] for u in unit] for p in ports])
    z0, length = 300.0, 7.0
    kl = k * length
    y_line = chain_to_admittance(np.cos(kl), 1j * z0 * np.sin(kl), 1j * np.sin(kl) / z0, np.cos(kl))
    if crossed:  # a half twist reverses port 2's voltage and current
        y_line = np.diag([1, -1]) @ y_line @ np.diag([1, -1])
    y_line = y_line + np.diag([shunt1, shunt2])
    # Port 1 held at 1 V by the source; at port 2 the structure's current is the line's, reversed.
    y_total = y_structure + y_line
    v2 = -y_total[1, 0] / y_total[1, 1]
    source_current = y_total[0, 0] + y_total[0, 1] * v2
    currents = unit[0].currents + v2 * unit[1].currents

    line = TransmissionLine(ports[0], ports[1], z0, length, crossed, shunt1, shunt2)
    solution = solve(structure, F_HZ, [VoltageSource(ports[0])], light_speed=nec.NEC_LIGHT_SPEED,
                     networks=[line])
    assert solution.input_impedances[0] == pytest.approx(1 / source_current, rel=1e-9)
    np.testing.assert_allclose(solution.currents, currents, rtol=0, atol=1e-9 * np.abs(currents).max())
    absorbed = 0.5 * np.real(np.conj([1.0, v2]) @ (y_line @ [1.0, v2]))
    assert solution.network_loss_power == pytest.approx(absorbed, abs=1e-12)
    if shunt1 == 0:
        assert abs(solution.network_loss_power) < 1e-12 * solution.input_power  # a lossless line


def test_two_port_of_a_line_equals_the_transmission_line():
    """An NT card holding a line's admittances gives the TL card's solution."""
    structure = build_structure(TWO_DIPOLES)
    k = 2 * np.pi * F_HZ / nec.NEC_LIGHT_SPEED
    line = TransmissionLine(10, 31, 300.0, 7.0)
    y = line.admittance(k)
    network = TwoPortNetwork(10, 31, y[0, 0], y[0, 1], y[1, 1])
    a, b = (solve(structure, F_HZ, [VoltageSource(3)], light_speed=nec.NEC_LIGHT_SPEED, networks=[n])
            for n in (line, network))
    np.testing.assert_allclose(a.currents, b.currents, rtol=1e-12)


def test_a_half_wave_line_is_refused():
    structure = build_structure(TWO_DIPOLES)
    half_wave = nec.NEC_LIGHT_SPEED / F_HZ / 2
    with pytest.raises(ValueError, match="multiple of half a wavelength"):
        solve(structure, F_HZ, [VoltageSource(10)], light_speed=nec.NEC_LIGHT_SPEED,
              networks=[TransmissionLine(10, 31, 300.0, half_wave)])


RESULT_KEYS = {"frequency_hz", "sources", "power", "pattern", "rcs", "time_s"}


@pytest.mark.parametrize("name, n_results, n_segments", [
    ("dipole_commas_lowercase.nec", 5, 15),
    ("two_structures_nx.nec", 2, 21),
    ("plane_wave_scatter.nec", 3, 15),
])
def test_json_summary_schema(name, n_results, n_segments, tmp_path):
    status, summary = run_command(tmp_path, DECKS / name)
    assert status == 0
    assert set(summary) == {"basis", "n_segments", "n_unknowns", "results"}
    assert summary["basis"] == "sinusoidal"
    assert (summary["n_segments"], summary["n_unknowns"]) == (n_segments, 3 * n_segments)
    assert len(summary["results"]) == n_results
    for result in summary["results"]:
        assert set(result) == RESULT_KEYS
        assert isinstance(result["frequency_hz"], float) and isinstance(result["time_s"], float)
        assert set(result["power"]) == {"input_w", "radiated_w", "loss_w"}
        for source in result["sources"]:
            assert set(source) == {"tag", "segment", "z_ohm"} and len(source["z_ohm"]) == 2
        for row in result["pattern"]:
            assert set(row) == {"theta_deg", "phi_deg", "gain_dbi"}
        for row in result["rcs"]:
            assert set(row) == {"theta_deg", "phi_deg", "sigma_m2"}
        assert not (result["pattern"] and result["rcs"])
    frequencies = [r["frequency_hz"] for r in summary["results"]]
    if name == "dipole_commas_lowercase.nec":
        np.testing.assert_allclose(frequencies, 20.8e6 + 0.1e6 * np.arange(5))
        assert all(len(r["pattern"]) == 37 and r["sources"][0]["segment"] == 8 for r in summary["results"])
    if name == "two_structures_nx.nec":  # the second structure's source, by its own tag
        assert [r["sources"][0]["tag"] for r in summary["results"]] == [1, 7]
    if name == "plane_wave_scatter.nec":
        assert all(not r["sources"] and len(r["rcs"]) == 1 for r in summary["results"])
        for n, result in enumerate(summary["results"], start=1):
            with open(tmp_path / f"rcs_{n}.csv") as f:
                (row,) = csv.DictReader(f)
            assert float(row["sigma_m2"]) == result["rcs"][0]["sigma_m2"]


def test_files_of_a_sweep(tmp_path):
    status, summary = run_command(tmp_path, DECKS / "dipole_commas_lowercase.nec")
    assert status == 0
    for n in range(1, 6):
        with open(tmp_path / f"currents_{n}.csv") as f:
            rows = list(csv.DictReader(f))
        assert [int(r["segment"]) for r in rows] == list(range(1, 16))
        current = [complex(float(r["re_a"]), float(r["im_a"])) for r in rows]
        np.testing.assert_allclose(np.abs(current), [float(r["abs_a"]) for r in rows], rtol=1e-12)
        with open(tmp_path / f"pattern_{n}.csv") as f:
            gains = [float(r["gain_dbi"]) for r in csv.DictReader(f)]
        np.testing.assert_allclose(gains, [p["gain_dbi"] for p in summary["results"][n - 1]["pattern"]])
        assert (tmp_path / f"pattern_{n}.png").stat().st_size > 1000


def test_a_failed_solve_leaves_the_results_so_far(tmp_path, capsys, monkeypatch):
    """A sweep that fails at its third frequency: exit status 1, one line
    naming the frequency, and the JSON and files of the first two solves."""
    solved = []

    def failing_third(problem, light_speed):
        if len(solved) == 2:
            raise np.linalg.LinAlgError("Singular matrix")
        solved.append(problem)
        return real_solve(problem, light_speed)

    real_solve = run_module.solve_problem
    monkeypatch.setattr(run_module, "solve_problem", failing_third)
    status, summary = run_command(tmp_path, DECKS / "dipole_commas_lowercase.nec")
    err = capsys.readouterr().err.splitlines()
    assert status == 1
    assert err[-1] == "thinwire-run: dipole_commas_lowercase.nec: structure 1, 21 MHz: Singular matrix"
    assert [r["frequency_hz"] for r in summary["results"]] == pytest.approx([20.8e6, 20.9e6])
    assert sorted(p.name for p in tmp_path.glob("currents_*")) == ["currents_1.csv", "currents_2.csv"]


GOOD_DECK = "CM ok\nCE\nGW 1 11 0 0 -0.25 0 0 0.25 0.001\nGE 0\nEX 0 1 6 0 1 0\nFR 0 1 0 0 299.8 0\nXQ\nEN\n"


def edited(old, new):
    return GOOD_DECK.replace(old, new)


BAD_DECKS = {
    "zero segments": (edited("GW 1 11", "GW 1 0"), r"bad\.nec:3: GW: segment count 0"),
    "unknown card": (edited("XQ", "ZZ 1"), r"bad\.nec:7: ZZ: unknown card"),
    "Sommerfeld ground": (edited("GE 0\n", "GE 0\nGN 2 0 0 0 13 0.005\n"), r"bad\.nec:5: GN: the Sommerfeld ground"),
    "crossing wires": (edited("GE 0", "GW 2 5 -0.1 0 0.01 0.1 0 -0.01 0.001\nGE 0"),
                       r"bad\.nec:5: GE: segments of wires 1 and 2 cross"),
    "no excitation": (edited("EX 0 1 6 0 1 0\n", ""), r"bad\.nec: EX: the run has no excitation"),
    "plane wave from below a ground": (edited("EX 0 1 6 0 1 0", "GN 1\nEX 1 1 1 0 120 0 0"),
                                       r"bad\.nec:6: EX: a plane wave over a ground must arrive from above"),
    "open parallel load": (edited("EX 0", "LD 1 1 3 3 0 0 0\nEX 0"), r"bad\.nec:5: LD: LD 1 with R, L and C"),
    "source off the wire": (edited("EX 0 1 6", "EX 0 1 12"), r"bad\.nec:5: EX: tag 1 segment 12"),
    "half-wave line": (edited("GE 0\n", "GW 2 11 0.5 0 -0.25 0.5 0 0.25 0.001\nGE 0\nTL 1 6 2 6 50 0.5\n"),
                       r"bad\.nec:6: TL: at 299\.8 MHz: .* multiple of half a wavelength"),
}


@pytest.mark.parametrize("name", list(BAD_DECKS))
def test_bad_deck_gives_one_line_and_exit_2(name, tmp_path, capsys):
    text, message = BAD_DECKS[name]
    deck = tmp_path / "bad.nec"
    deck.write_text(text)
    status, summary = run_command(tmp_path, deck)
    err = capsys.readouterr().err
    assert status == 2 and summary is None
    assert err.count("\n") == 1 and err.startswith("thinwire-run: "), err
    assert re.search(message, err), err


@pytest.mark.parametrize("make_args, message", [
    (lambda d, t: [t / "missing.nec"], "no such deck file"),
    (lambda d, t: [t], "no such deck file"),
    (lambda d, t: [d, "--out-dir", t / "nowhere" / "deeper"], "does not exist"),
    (lambda d, t: [d, "--out-dir", d], "is not a directory"),
    (lambda d, t: [d, "--json", t], "is a directory"),
    (lambda d, t: [d, "--json", t / "nowhere" / "s.json"], "does not exist"),
    (lambda d, t: [d, "--basis", "sinusoidal", "--degree", "2"], "--degree applies to the B-spline basis only"),
    (lambda d, t: [d, "--degree", "3"], "invalid choice"),
    (lambda d, t: [], "the following arguments are required: deck"),
])
def test_bad_paths_and_arguments_give_one_line_and_exit_2(make_args, message, tmp_path, capsys):
    deck = tmp_path / "ok.nec"
    deck.write_text(GOOD_DECK)
    status = main([str(a) for a in make_args(deck, tmp_path)])
    err = capsys.readouterr().err
    assert status == 2
    assert err.count("\n") == 1 and message in err, err
    assert not list(tmp_path.glob("currents_*"))


def test_the_command_as_a_process(tmp_path):
    """Exit statuses and streams as a shell sees them."""
    deck = tmp_path / "ok.nec"
    deck.write_text(GOOD_DECK)
    bad = tmp_path / "bad.nec"
    bad.write_text(BAD_DECKS["zero segments"][0])
    command = [sys.executable, "-m", "thinwire.cli.run"]
    # The child finds thinwire and the module where this process found them.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run([*command, str(deck), "--out-dir", str(tmp_path)], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0 and done.stderr == ""
    assert "VSWR50" in done.stdout
    failed = subprocess.run([*command, str(bad)], capture_output=True, text=True, timeout=300, env=env)
    assert failed.returncode == 2 and failed.stdout == ""
    assert failed.stderr.startswith("thinwire-run: bad.nec:3: GW:") and failed.stderr.count("\n") == 1


# --------------------------------------------------------------- the B-spline path

# Wires on a reflection-coefficient ground (GE 1 with GN 0): refused on the B-spline path.
GROUNDED_ON_FINITE_GROUND = {"gm_its_partial.nec"}
BSPLINE_DECKS = [n for n in DECK_NAMES if n not in GROUNDED_ON_FINITE_GROUND]
# Input impedances against nec2c at the decks' segmentation within 3 %, but
# for these (relative tolerance; why, and the refinement that shows it in
# test_decks_above_three_percent_under_refinement).
BSPLINE_TOLERANCE = {
    "helix_left_tapered.nec": 0.23,  # 12 chords a turn on a helix of one wavelength's turn: both paths move
    "stepped_radius_dipole.nec": 0.33,  # NEC-2's radius-step charge rule drifts as its segments shrink
    "t_antenna.nec": 0.14,  # NEC-2's three-wire junction on an electrically small top: it drifts, ours stays
    "trap_dipole.nec": 0.23,  # traps near resonance, spread over a segment by NEC-2, at a knot here
    "vertical_radials_gr.nec": 0.065,  # five wires at the feed: the junction models differ, both converged
}


@functools.lru_cache(maxsize=None)
def nec2c_output(text):
    return nec.run(text)


@needs_nec2c
@pytest.mark.parametrize("name", BSPLINE_DECKS)
def test_deck_matches_nec2c_on_the_bspline_path(name, tmp_path):
    """Networks included: impedances within 3 % (or the table's
    tolerance), centre currents and radiation efficiency to the same order, gains within 0.3 dB where the
    impedance agrees within 3 % (1 dB elsewhere) over the lobes within 20
    dB of the peak, and the bistatic cross-section within 0.3 dB."""
    path = DECKS / name
    status, summary = run_command(tmp_path, path, basis="bspline")
    assert status == 0
    assert summary["basis"] == "bspline"
    text = path.read_text()
    problems = deck_problems(read_deck(text, name), text, name)
    pieces = nec2c_runs(nec2c_output(nec2c_input(path)))
    assert len(summary["results"]) == len(pieces) == len(problems)
    tolerance = BSPLINE_TOLERANCE.get(name, 0.03)
    gain_tolerance = 0.3 if tolerance <= 0.03 else 1.0
    for number, (result, (mhz, piece), problem) in enumerate(zip(summary["results"], pieces, problems), start=1):
        assert result["frequency_hz"] == pytest.approx(mhz * 1e6, rel=1e-4)
        currents, reference_currents = csv_currents(tmp_path / f"currents_{number}.csv"), nec.currents(piece)
        np.testing.assert_allclose(currents, reference_currents, rtol=0,
                                   atol=1.2 * tolerance * np.abs(reference_currents).max(), err_msg=name)
        reference = nec.input_parameters(piece) if result["sources"] else {}
        numbers = absolute_segments(problem)
        for source in result["sources"]:
            z = complex(*source["z_ohm"])
            z_nec = reference[(source["tag"], numbers[(source["tag"], source["segment"])])][0]
            assert abs(z - z_nec) <= tolerance * abs(z_nec), (name, source, z_nec)
        rows = nec2c_patterns(piece)
        if result["sources"]:
            # The radiation efficiency: the share the loads and the wire conductivity leave.
            p_in, p_rad, _ = nec.power_budget(piece)
            efficiency = result["power"]["radiated_w"] / result["power"]["input_w"]
            assert efficiency == pytest.approx(p_rad / p_in, rel=tolerance)
        ours = gain_rows(result, rows)
        assert len(ours) == len(rows)
        if len(rows):
            np.testing.assert_allclose(ours[:, :2], rows[:, :2], atol=1e-9)
            shown = (rows[:, 4] > -30) & (rows[:, 4] > rows[:, 4].max() - 20)
            np.testing.assert_allclose(ours[shown, 2], rows[shown, 4], atol=gain_tolerance, err_msg=name)


def refined_deck(text, factor):
    """A free-form deck with every GW and GH wire in `factor` (odd) times its
    segments, its EX 0 sources and single-segment LD loads moved to the
    segment at the old one's centre."""
    def centre(segment):
        return str(factor * (int(segment) - 1) + (factor + 1) // 2)
    lines = []
    for line in text.splitlines():
        fields = line.split()
        if fields[:1] in (["GW"], ["GH"]):
            fields[2] = str(factor * int(fields[2]))
        elif fields[:2] == ["EX", "0"]:
            fields[3] = centre(fields[3])
        elif fields[:1] == ["LD"] and fields[2] != "0":
            fields[3:5] = map(centre, fields[3:5])
        lines.append(" ".join(fields))
    return "\n".join(lines) + "\n"


def first_impedances(tmp_path, name, factor):
    """(B-spline, nec2c) input impedance of the first solve of a deck refined by `factor`."""
    text = refined_deck((DECKS / name).read_text(), factor)
    deck = tmp_path / f"x{factor}_{name}"
    deck.write_text(text)
    status, summary = run_command(tmp_path, deck, basis="bspline")
    assert status == 0
    (z_nec, _), = nec.input_parameters(nec2c_runs(nec2c_output(text))[0][1]).values()
    return complex(*summary["results"][0]["sources"][0]["z_ohm"]), z_nec


def relative(a, b):
    return abs(a - b) / abs(b)


@needs_nec2c
@pytest.mark.parametrize("name, factor, finding", [
    ("trap_dipole.nec", 5, "together"),
    ("helix_left_tapered.nec", 3, "together"),
    ("t_antenna.nec", 3, "nec2c drifts"),
    ("stepped_radius_dipole.nec", 3, "nec2c drifts"),
    ("vertical_radials_gr.nec", 3, "both settled"),
])
def test_decks_above_three_percent_under_refinement(name, factor, finding, tmp_path):
    """together: refined, the two meet within 3 % (the trap: 22 % -> 1.3 %),
    or 5 % (the helix: 22 % -> 3.9 %, both moving), so the difference was
    discretisation; nec2c drifts: the B-spline answer stays within 1 %
    while nec2c's moves several times as far (NEC-2's junction and
    radius-step charge rules); both settled: each moves under 1 %, and
    the 5.5 % left is the junction model (NEC-2's charge distribution by
    radius at five wires against Kirchhoff bases)."""
    coarse, coarse_nec = first_impedances(tmp_path, name, 1)
    fine, fine_nec = first_impedances(tmp_path, name, factor)
    if finding == "together":
        assert relative(fine, fine_nec) <= (0.03 if name == "trap_dipole.nec" else 0.05)
        assert relative(fine, fine_nec) < 0.3 * relative(coarse, coarse_nec)
    elif finding == "nec2c drifts":
        assert relative(fine, coarse) < 0.01
        assert relative(fine_nec, coarse_nec) > 3 * relative(fine, coarse)
    else:
        assert max(relative(fine, coarse), relative(fine_nec, coarse_nec)) < 0.01
        assert relative(fine, fine_nec) < 0.065


TRAP = (1e5, 4.7e-6, 27.3e-12)
COPPER = 5.8e7


def trap_dipole_wires(split):
    """trap_dipole.nec's wires; with `split`, the fed segment (tag 1, 6) and
    the traps (tags 2 and 3) halved at their centres."""
    def wire(a, b, n, tag, halve=None):
        points = list(np.array(a) + np.linspace(0, 1, n + 1)[:, None] * (np.array(b) - np.array(a)))
        if split and halve is not None:
            points.insert(halve + 1, 0.5 * (points[halve] + points[halve + 1]))
        return Wire(np.array(points), 0.001, tag)
    return [wire((-5.05, 0, 10), (5.05, 0, 10), 11, 1, 5), wire((5.05, 0, 10), (5.35, 0, 10), 1, 2, 0),
            wire((-5.05, 0, 10), (-5.35, 0, 10), 1, 3, 0), wire((5.35, 0, 10), (8.9, 0, 10), 7, 4),
            wire((-5.35, 0, 10), (-8.9, 0, 10), 7, 5)]


@pytest.mark.parametrize("basis", ["sinusoidal", "bspline"])
def test_the_command_gives_the_api_numbers(basis, tmp_path):
    """trap_dipole.nec (a source, two LD 1 traps, LD 5 copper, two
    frequencies) through the command equals the same solve written with
    the API: the sinusoidal solve on the deck's wires, or the galerkin
    solve on the wires with the fed and trap segments halved, gap and trap
    knot loads at their centres, the currents read at the deck's segment
    centres."""
    status, summary = run_command(tmp_path, DECKS / "trap_dipole.nec", basis=basis)
    assert status == 0
    for number, frequency in enumerate([7.1e6, 14.2e6], start=1):
        if basis == "sinusoidal":
            structure = build_structure(trap_dipole_wires(False))
            solution = solve(structure, frequency, [VoltageSource(5)],
                             [ParallelRLC((11,), *TRAP), ParallelRLC((12,), *TRAP),
                              WireConductivity(tuple(range(structure.n_segments)), COPPER)],
                             light_speed=nec.NEC_LIGHT_SPEED)
            z, currents = solution.input_impedances[0], solution.currents
        else:
            structure = build_structure(trap_dipole_wires(True))
            gap, trap2, trap3 = (structure.segment_of(*where) for where in [(1, 5), (2, 0), (3, 0)])
            solution = galerkin.solve(structure, frequency, [galerkin.Gap(gap, 1)],
                                      [galerkin.KnotLoad(trap2, 1, galerkin.parallel_rlc(*TRAP)),
                                       galerkin.KnotLoad(trap3, 1, galerkin.parallel_rlc(*TRAP)),
                                       galerkin.Conductivity(range(structure.n_segments), COPPER)],
                                      light_speed=nec.NEC_LIGHT_SPEED)
            z = solution.input_impedances[0]
            halves = {gap, trap2, trap3}
            centres = [(s, structure.length[s] * (1.0 if s in halves else 0.5))
                       for s in range(structure.n_segments) if s - 1 not in halves]
            currents = np.array([solution.currents(s, u)[0] for s, u in centres])
            assert summary["n_unknowns"] == solution.basis.n_basis
        assert complex(*summary["results"][number - 1]["sources"][0]["z_ohm"]) == pytest.approx(z, rel=1e-12)
        np.testing.assert_allclose(csv_currents(tmp_path / f"currents_{number}.csv"), currents, rtol=1e-12)


@pytest.mark.parametrize("name, degree, n_unknowns", [
    # 21 segments, the fed one halved: 22 spans, 22 + D clamped splines less the two end ones
    # (no current leaves a free end).
    ("dipole_free_form.nec", 2, 22),
    ("dipole_free_form.nec", 1, 21),
    # NX: a dipole of 21 segments, then a grounded monopole of 10: the larger count.
    ("two_structures_nx.nec", 2, 22),
    # A plane wave feeds no segment: 15 spans.
    ("plane_wave_scatter.nec", 2, 15),
])
def test_bspline_summary_counts_the_spline_unknowns(name, degree, n_unknowns, tmp_path):
    status, summary = run_command(tmp_path, DECKS / name, "--degree", degree, basis="bspline")
    assert status == 0
    assert summary["basis"] == "bspline" and summary["n_unknowns"] == n_unknowns
    assert summary["n_segments"] == (15 if name == "plane_wave_scatter.nec" else 21)
    with open(tmp_path / "currents_1.csv") as f:
        assert len(list(csv.DictReader(f))) == summary["n_segments"]


SOMMERFELD_DECKS = sorted((DECKS / "sommerfeld").glob("*.nec"))


@needs_nec2c
@pytest.mark.parametrize("path", SOMMERFELD_DECKS, ids=lambda p: p.name)
def test_sommerfeld_ground_matches_nec2c(path, tmp_path):
    """Dipoles 0.2 wavelengths over average ground (eps_r 13, sigma 0.005
    S/m) at 14-29 MHz, where nec2c's Sommerfeld ground is sound: impedances
    within 2 %, gains within 0.3 dB above the horizon."""
    status, summary = run_command(tmp_path, path)
    assert status == 2  # the sinusoidal path refuses GN 2
    status, summary = run_command(tmp_path, path, basis="bspline")
    assert status == 0
    pieces = nec2c_runs(nec2c_output(path.read_text()))
    assert len(pieces) == len(summary["results"])
    for result, (mhz, piece) in zip(summary["results"], pieces):
        (z_nec, _), = nec.input_parameters(piece).values()
        z = complex(*result["sources"][0]["z_ohm"])
        assert relative(z, z_nec) < 0.02, (z, z_nec)
        rows = nec2c_patterns(piece)
        ours = np.array([p["gain_dbi"] for p in result["pattern"]])
        shown = (rows[:, 0] < 90) & (rows[:, 4] > rows[:, 4].max() - 20)
        np.testing.assert_allclose(ours[shown], rows[shown, 4], atol=0.3)


def test_sommerfeld_ground_reaches_the_galerkin_solve(tmp_path):
    """The GN 2 card's eps_r and sigma become the galerkin path's
    ("sommerfeld", eps_r - j sigma 59.96 lambda) ground: the same impedance
    as the API call."""
    path = DECKS / "sommerfeld" / "horizontal_dipole_gn2.nec"
    status, summary = run_command(tmp_path, path, basis="bspline")
    assert status == 0
    points = np.array([-5.1, 0, 4.22]) + np.linspace(0, 1, 22)[:, None] * np.array([10.2, 0, 0])
    points = np.insert(points, 11, 0.5 * (points[10] + points[11]), axis=0)
    structure = build_structure([Wire(points, 0.001, 1)])
    ground = ("sommerfeld", complex_permittivity(13, 0.005, nec.NEC_LIGHT_SPEED / 14.2e6))
    z = galerkin.solve(structure, 14.2e6, [galerkin.Gap(10, 1)], ground=ground,
                       light_speed=nec.NEC_LIGHT_SPEED).input_impedances[0]
    assert complex(*summary["results"][0]["sources"][0]["z_ohm"]) == pytest.approx(z, rel=1e-12)
    assert structure_basis(structure, 2).n_basis == summary["n_unknowns"]


BSPLINE_REFUSALS = {
    "a half-wave line": (BAD_DECKS["half-wave line"][0], r"bad\.nec:6: TL: at 299\.8 MHz: .* multiple of half"),
    "grounded wires on GN 2": (edited("GW 1 11 0 0 -0.25 0 0 0.25 0.001\nGE 0",
                                      "GW 1 11 0 0 0 0 0 0.25 0.001\nGE 1\nGN 2 0 0 0 13 0.005"),
                               r"bad\.nec:4: GE: wires connected to the Sommerfeld ground \(GE 1 with GN 2\)"),
    "grounded wires on GN 0": (edited("GW 1 11 0 0 -0.25 0 0 0.25 0.001\nGE 0",
                                      "GW 1 11 0 0 0 0 0 0.25 0.001\nGE 1\nGN 0 0 0 0 13 0.005"),
                               r"bad\.nec:4: GE: wires connected to a reflection-coefficient ground"),
    "a wire below the ground": (edited("GE 0", "GE 0\nGN 1"), r"bad\.nec:4: GE: over a ground every segment"),
}


@pytest.mark.parametrize("name", list(BSPLINE_REFUSALS))
def test_bspline_path_refusals_give_one_line_and_exit_2(name, tmp_path, capsys):
    text, message = BSPLINE_REFUSALS[name]
    deck = tmp_path / "bad.nec"
    deck.write_text(text)
    status, summary = run_command(tmp_path, deck, basis="bspline")
    err = capsys.readouterr().err
    assert status == 2 and summary is None
    assert err.count("\n") == 1 and err.startswith("thinwire-run: "), err
    assert re.search(message, err), err
    assert not list(tmp_path.glob("currents_*"))


@pytest.mark.parametrize("z0", [300.0, -300.0])
def test_bspline_transmission_line_is_the_port_circuit(z0, tmp_path):
    """tl_two_dipoles.nec on the B-spline path (and with the line crossed,
    Z0 < 0) equals the circuit written by hand: the dipoles' 2 x 2
    short-circuit admittance from unit gaps at the ports' centre knots,
    the line's from its chain matrix, port 2's voltage from Kirchhoff's
    current law there."""
    deck = tmp_path / "line.nec"
    deck.write_text((DECKS / "tl_two_dipoles.nec").read_text().replace("TL 1 11 2 11 300", f"TL 1 11 2 11 {z0:g}"))
    status, summary = run_command(tmp_path, deck, basis="bspline")
    assert status == 0

    def halved(wire):
        return Wire(np.insert(wire.points, 11, 0.5 * (wire.points[10] + wire.points[11]), axis=0), 1e-3, wire.tag)
    structure = build_structure([halved(w) for w in TWO_DIPOLES])
    knots = [structure.segment_of(1, 10), structure.segment_of(2, 10)]
    unit = [galerkin.solve(structure, F_HZ, [galerkin.Gap(p, 1)], light_speed=nec.NEC_LIGHT_SPEED)
            for p in knots]
    y_structure = np.array([[u.currents(p, structure.length[p])[0] for u in unit] for p in knots])
    kl = 2 * np.pi * F_HZ / nec.NEC_LIGHT_SPEED * 7.0
    z_line = abs(z0)
    y_line = chain_to_admittance(np.cos(kl), 1j * z_line * np.sin(kl), 1j * np.sin(kl) / z_line, np.cos(kl))
    if z0 < 0:
        y_line = np.diag([1, -1]) @ y_line @ np.diag([1, -1])
    y_total = y_structure + y_line
    v2 = -y_total[1, 0] / y_total[1, 1]
    source_current = y_total[0, 0] + y_total[0, 1] * v2
    z = complex(*summary["results"][0]["sources"][0]["z_ohm"])
    assert z == pytest.approx(1 / source_current, rel=1e-9)
    # A lossless line: the input power is all radiated.
    power = summary["results"][0]["power"]
    assert power["loss_w"] == pytest.approx(0, abs=1e-9 * power["input_w"])
