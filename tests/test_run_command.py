"""thinwire-run on NEC-2 decks of published styles against nec2c (a NEC-2
engine) run on the same decks, the JSON summary's schema, the networks
against their circuit solution written out by hand, and the refusals of bad
decks and paths."""

import csv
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
import thinwire.cli.run as run_module
from thinwire.cli.run import main
from thinwire.deck_model import deck_problems, segment_labels
from thinwire.geometry import Wire, build_structure
from thinwire.io.nec_deck import read_deck
from thinwire.sinusoidal import TransmissionLine, TwoPortNetwork, VoltageSource, solve

needs_nec2c = pytest.mark.skipif(nec.NEC2C is None, reason="nec2c (NEC-2 engine) is not on PATH")

DECKS = pathlib.Path(__file__).parent / "data" / "run_decks"
DECK_NAMES = sorted(p.name for p in DECKS.glob("*.nec"))


def run_command(tmp_path, *args):
    """main() in this process; (exit status, the JSON summary or None)."""
    summary = tmp_path / "summary.json"
    status = main([*map(str, args), "--json", str(summary), "--out-dir", str(tmp_path)])
    return status, json.loads(summary.read_text()) if summary.exists() else None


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
        with open(tmp_path / f"currents_{number}.csv") as f:
            currents = np.array([complex(float(r["re_a"]), float(r["im_a"])) for r in csv.DictReader(f)])
        reference_currents = nec.currents(piece)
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
            ours = np.array([[p["theta_deg"], p["phi_deg"], p["gain_dbi"]] for p in result["pattern"]])
        else:
            # nec2c prints 10 log10(sigma / lambda^2) in the gain columns of a plane-wave run.
            wavelength = nec.NEC_LIGHT_SPEED / result["frequency_hz"]
            ours = np.array([[r["theta_deg"], r["phi_deg"], 10 * math.log10(r["sigma_m2"] / wavelength**2)]
                             for r in result["rcs"]]) if len(rows) else np.zeros((0, 3))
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
    (lambda d, t: [d, "--basis", "bspline"], "the B-spline path does not yet take structures with bends or "
                                             "junctions; use --basis sinusoidal"),
    (lambda d, t: [d, "--degree", "2"], "--degree applies to the B-spline basis only"),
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
