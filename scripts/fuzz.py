"""Long fuzzing run of every registered function (the bounded profile is
tests/test_fuzz.py).

    bash scripts/dev.sh shell python3 scripts/fuzz.py --calls 20000 [--seed 1] [--only NAME ...]
    bash scripts/dev.sh shell python3 scripts/fuzz.py --minutes 10

The fuzzing runs in a child process; the label of the call in flight is kept in
a small file, so a crash (a signal, an abort from the sanitizers) is reported
with the call that caused it.  Property failures (a wrong shape or dtype, an
undocumented exception, layout-dependent results) are printed with their
shrunk example.  Under the sanitizer build:

    bash scripts/dev.sh sanitize --co -q   # builds build/sanitize
    LD_PRELOAD=... ASAN_OPTIONS=... PYTHONPATH=build/sanitize:tests python3 scripts/fuzz.py ...
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile
import time



def worker(args):
    from hypothesis import HealthCheck, given, seed, settings

    import fuzzing

    names = args.only or fuzzing.registered()
    state = os.open(args.state, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    counts = collections.Counter()
    failures = []
    deadline = time.monotonic() + 60 * args.minutes if args.minutes else None
    per_function = max(args.calls // len(names), 1) if args.calls else 10**9
    for name in names:
        if deadline is not None:
            remaining = deadline - time.monotonic()
            budget = remaining / (len(names) - names.index(name))
            stop_at = time.monotonic() + budget

        @seed(args.seed)
        @settings(max_examples=per_function, deadline=None, database=None, derandomize=False,
                  suppress_health_check=list(HealthCheck), report_multiple_bugs=False)
        @given(fuzzing.fuzz_cases([name]))
        def run(case):
            if deadline is not None and time.monotonic() > stop_at:
                return
            label = case.label.encode()
            os.pwrite(state, label.ljust(4096)[:4096], 0)
            counts[(name, fuzzing.check_call(case))] += 1

        try:
            run()
        except Exception as error:  # a property failure: report and go on with the next function
            failures.append((name, f"{type(error).__name__}: {error}"))
    total = sum(counts.values())
    kinds = sorted({kind for _, kind in counts} - {"returned"})
    print(f"{'function':40s} {'returned':>9s} " + " ".join(f"{kind[:12]:>12s}" for kind in kinds))
    for name in names:
        print(f"{name:40s} {counts[(name, 'returned')]:9d} "
              + " ".join(f"{counts[(name, kind)]:12d}" for kind in kinds))
    print(f"calls checked: {total} (hypothesis also replays and shrinks; failures: {len(failures)})")
    for name, text in failures:
        print(f"FAILURE {name}: {text[:2000]}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=3000, help="total examples over all functions")
    parser.add_argument("--minutes", type=float, help="run for this long instead of a call count")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", nargs="*", help="function names")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--state", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.minutes:
        args.calls = 0
    if args.worker:
        sys.exit(worker(args))
    with tempfile.NamedTemporaryFile(prefix="fuzz-state-") as state:
        command = [sys.executable, __file__, "--worker", "--state", state.name, "--seed", str(args.seed),
                   "--calls", str(args.calls)]
        if args.minutes:
            command += ["--minutes", str(args.minutes)]
        if args.only:
            command += ["--only", *args.only]
        started = time.monotonic()
        code = subprocess.call(command)
        print(f"elapsed {time.monotonic() - started:.1f} s, exit status {code}")
        if code < 0 or code not in (0, 1):
            with open(state.name, "rb") as f:
                print("CRASH during:", f.read().rstrip(b" \0").decode(errors="replace"))
    sys.exit(0 if code == 0 else 1)


if __name__ == "__main__":
    main()
