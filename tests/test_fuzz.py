"""Property-based fuzzing of every registered function, fixed seed and bounded:
a call around a valid one either returns arrays of the documented shape and
dtype or raises a documented exception, and never takes the process down.
The long profile is scripts/fuzz.py."""

import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings

from conftest import acc
from fuzzing import CASES, FuzzCase, check_call, fuzz_cases, registered

NAMES = registered()
PROFILE = settings(max_examples=100, derandomize=True, deadline=None, database=None,
                   suppress_health_check=list(HealthCheck))


def test_the_table_follows_the_signatures():
    """Every row names the function's arguments in order, so a positional
    fuzz call means what the keyword call means."""
    for name in NAMES:
        doc = CASES[name].function.__doc__
        signature = re.match(rf"{name}\((.*?)\) ->", doc).group(1)
        names = re.findall(r"(?:^|, )(\w+): ", signature)
        assert names == list(CASES[name].arg_kinds), name


@pytest.mark.parametrize("name", NAMES)
def test_fuzz(name):
    @PROFILE
    @given(fuzz_cases([name]))
    def run(case):
        check_call(case)

    run()


def plain_case(name, D, sizes, seed=0, **changes):
    kwargs = CASES[name].build(np.random.default_rng(seed), D, dict(dict(n=3, m=2, k=2, q=3), **sizes))
    return FuzzCase(name, dict(kwargs, **changes), kwargs, False, False, name)


# Calls the fuzzer found or that guard what it checks; each must end in a
# documented exception (or a result), never in a crash.
REGRESSIONS = [
    ("seg_seg_static_moments_bspline_uniform", 1, {}, dict(N=2**40), MemoryError),
    ("seg_seg_static_moments_bspline_uniform", 1, {}, dict(N=0), ValueError),
    ("assemble_Z_bspline", 2, {}, dict(support_seg=np.array([[0, 1, 3]] * 2)), ValueError),
    ("assemble_Z_bspline", 2, {}, dict(support_seg=np.array([[0, -1, 2]] * 2)), ValueError),
    ("assemble_Z_bspline", 1, {}, dict(cancel_flag=4), ValueError),
    ("assemble_Z_enrich", 1, {}, dict(spec_seg=np.array([0, 3])), ValueError),
]


@pytest.mark.parametrize("name, D, sizes, changes, error", REGRESSIONS)
def test_regressions(name, D, sizes, changes, error):
    if name not in NAMES:
        pytest.skip(f"{name} not built")
    case = plain_case(name, D, sizes, **changes)
    with pytest.raises(error):
        case.call()
