"""LeakSanitizer over a representative run of every registered function.

    bash scripts/dev.sh sanitize --co -q          # builds build/sanitize
    bash scripts/dev.sh shell python3 scripts/leak_check.py [small] [large]

Runs the call mix of tests/test_memory.py (a valid call, an unconvertible
argument, a rank error, a cancelled call, a failure after allocation) in two
child processes under the ASan+LSan build, `small` and `large` rounds over all
functions, and reads the leak reports at exit.  The interpreter itself leaves
objects at exit, and pybind11 keeps its function records for the life of the
process, so some reports are expected; a leak in a call would grow with the
number of rounds.  The verdict compares the two runs' leak totals, and the
leaks whose (often truncated) allocation stack shows the module."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def child(rounds):
    import pytest

    import _accelerators as acc
    from fuzzing import registered
    from test_memory import call_mix, run

    for name in registered():
        run(getattr(acc, name), call_mix(name), rounds)
    print(f"{rounds} rounds over {len(registered())} functions done", file=sys.stderr)
    del pytest


def sanitizer_env():
    def lib(name):
        return subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True, text=True).stdout.strip()

    env = dict(os.environ)
    env.update(LD_PRELOAD=f"{lib('libasan.so')}:{lib('libubsan.so')}",
               ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=0",
               LSAN_OPTIONS="exitcode=0:max_leaks=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "build", "sanitize"), os.path.join(ROOT, "tests")]))
    return env


def leaks(report):
    """(bytes, objects) of all leaks, and of those allocated through the module."""
    total, ours = [0, 0], [0, 0]
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak)", report):
        m = re.match(r"(?:Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object", block)
        if not m:
            continue
        size, count = int(m.group(1)), int(m.group(2))
        total[0] += size
        total[1] += count
        if "_accelerators" in block or "accel::" in block:
            ours[0] += size
            ours[1] += count
    return total, ours


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(int(sys.argv[2]))
        return
    small, large = (int(x) for x in (sys.argv[1:3] if len(sys.argv) > 2 else (2, 40)))
    results = {}
    for rounds in (small, large):
        done = subprocess.run([sys.executable, __file__, "--child", str(rounds)], env=sanitizer_env(),
                              capture_output=True, text=True)
        if "rounds over" not in done.stderr:
            print(done.stderr[-5000:])
            sys.exit(f"the run of {rounds} rounds did not finish (exit status {done.returncode})")
        results[rounds] = leaks(done.stderr)
        if "ERROR: AddressSanitizer" in done.stderr or "runtime error" in done.stderr:
            print(done.stderr[-5000:])
            sys.exit("sanitizer error")
        (all_b, all_n), (our_b, our_n) = results[rounds]
        print(f"{rounds:4d} rounds: leak reports at exit {all_b} bytes in {all_n} objects; "
              f"through the module {our_b} bytes in {our_n} objects")
    # The interpreter's malloc stacks are short (no frame pointers), so the
    # attribution to the module can miss; the totals cannot.
    grown = max(results[large][0][0] - results[small][0][0], results[large][1][0] - results[small][1][0])
    print("verdict:", "no leak per call" if grown <= 0 else f"LEAK: {grown} more bytes after {large - small} rounds")
    sys.exit(0 if grown <= 0 else 1)


if __name__ == "__main__":
    main()
