"""All benchmarks in one run, summarised in one table.

    bash scripts/dev.sh bench [--quick] [--only NAME] [--verbose]

Runs every bench/bench_*.py (each alternates its contenders round by round and
hands its rows to harness.table_row), then prints one table: kernel, problem
size, the module's median time at 1 and 2 threads, the vectorised NumPy
implementation of the same formula, and the round-wise ratios (median, and
best round in brackets), the last beside one CPU-bound competitor process.  --quick runs small sizes (about a minute);
--verbose also shows each script's own report."""

import argparse
import contextlib
import io
import os
import pathlib
import platform
import runpy
import sys
import time

import harness

here = pathlib.Path(__file__).resolve().parent

# Arguments of each script for --quick (small sizes) and for the full run.
ARGS = {
    "bench_assembly.py": (["--n-basis", "300", "--rounds", "5", "--numpy-rounds", "2"], []),
    "bench_dense_fill.py": (["--sizes", "400", "--rounds", "1"], []),
    "bench_reg_moments.py": (["--segments", "100", "--wavenumbers", "8", "--rounds", "5"], []),
    "bench_sinusoidal.py": (["300", "8", "3"], ["800", "8", "5"]),
    "bench_moments.py": (["--n-seg", "80", "--n-k", "8", "--rounds", "3"], []),
    "bench_offedge.py": (["--n-seg", "80", "--rounds", "3", "--numpy-rounds", "1"], []),
    "bench_sommerfeld.py": (["--rounds", "3"], []),
    "bench_aca.py": (["--sizes", "100", "400", "--rounds", "3"], []),
    "bench_shared_core.py": (["--rounds", "7"], []),
    "bench_distributed.py": (["--n-seg", "300", "--n-freq", "16", "--side", "6", "--rounds", "1"], ["--rounds", "2"]),
    "bench_wire_grid.py": (["--cells", "8", "--seg-per-cell", "2"], []),
}


def fmt(seconds):
    return "-" if seconds is None else harness.fmt_time(seconds).strip()


def fmt_ratio(pair, digits=1):
    med, best = pair
    return "-" if med is None else f"{med:.{digits}f}x ({best:.{digits}f}x)"


def machine():
    model = "unknown processor"
    with contextlib.suppress(OSError):
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    return f"{model}, {os.cpu_count()} cores, load average {load:.1f}, Python {platform.python_version()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", action="append", default=[], help="run scripts whose name contains this")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    print(f"machine: {machine()}", flush=True)
    for script in sorted(here.glob("bench_*.py")):
        if args.only and not any(name in script.name for name in args.only):
            continue
        quick, full = ARGS.get(script.name, ([], []))
        sys.argv = [str(script)] + (quick if args.quick else full)
        start = time.perf_counter()
        print(f"== {script.name} {' '.join(sys.argv[1:])}", end="", flush=True)
        report = io.StringIO()
        with contextlib.redirect_stdout(report if not args.verbose else sys.stdout):
            runpy.run_path(str(script), run_name="__main__")
        print(f"  ({time.perf_counter() - start:.0f} s)", flush=True)
    print()
    header = ["kernel", "size", "1 thread", "2 threads", "NumPy", "NumPy / module (1 thr.)",
              "NumPy / module (2 thr.)", "1 / 2 threads", "1 / 2 threads, core shared"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in harness.ROWS:
        cells = [f"`{row['kernel']}`" + (f" {row['note']}" if row["note"] else ""), row["size"],
                 fmt(row["1 thread"][0]), fmt(row["2 threads"][0]), fmt(row["numpy"][0]),
                 fmt_ratio(row["numpy/1"]), fmt_ratio(row["numpy/2"]), fmt_ratio(row["1/2"], 2),
                 fmt_ratio(row["1/2 shared"], 2)]
        print("| " + " | ".join(cells) + " |")
    print("\nTimes are medians over the rounds; ratios are medians of round-wise ratios, best round in brackets;"
          " \"core shared\": beside one CPU-bound competitor process (bench_shared_core.py).")


if __name__ == "__main__":
    main()
