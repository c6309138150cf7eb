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


def image_columns(a, n_image=None):
    """The ACA's image column side: the first n_image of the column side's
    own segments (all of them for None)."""
    return {f"image_{table}": a[f"{table}_J"][:n_image] for table in ("segl", "segr", "tan")}


# Calls around the checks the kernels' memory safety rests on (index tables
# against their segment sets, stencil and rule sizes, unallocatable results):
# each must end in its documented exception, never in a crash.  Then every
# function that takes a quadrature rule, given an empty one or one with an
# extra weight: refused, never a block without its integral.  A change is a
# dict of arguments or a function of the valid arguments.
NO_RULE = dict(gl_t=np.zeros(0), gl_w=np.zeros(0))
REGRESSIONS = [
    ("seg_seg_static_moments_bspline_uniform", 1, dict(N=2**40), MemoryError),
    ("seg_seg_static_moments_bspline_uniform", 1, dict(N=0), ValueError),
    ("assemble_Z_bspline", 2, dict(support_seg=np.array([[0, 1, 3]] * 2)), ValueError),
    ("assemble_Z_bspline", 2, dict(support_seg=np.array([[0, -1, 2]] * 2)), ValueError),
    ("assemble_Z_bspline", 1, dict(cancel_flag=4), ValueError),
    ("assemble_Z_bspline", 1, dict(cancel_flag=2**64), TypeError),
    ("assemble_Z_enrich", 1, dict(spec_seg=np.array([0, 3])), ValueError),
    ("bspline_assemble_offedge_block", 1, lambda a: dict(supp_J=a["supp_J"] + 10), ValueError),
    ("bspline_assemble_offedge_block_refl", 2, lambda a: dict(segr_I=a["segr_I"][:-1]), ValueError),
    ("bspline_assemble_offedge_block", 1, lambda a: dict(gl_w=a["gl_w"][:1]), ValueError),
    ("bspline_aca_offedge_block", 1, lambda a: dict(supp_J=a["supp_J"] + 10), ValueError),
    ("bspline_aca_offedge_block", 2, lambda a: image_columns(a, 1), ValueError),
    ("bspline_aca_offedge_block", 1, lambda a: image_columns(a) | dict(image_segr=a["segr_J"][:1]), ValueError),
    ("bspline_aca_offedge_block", 1, lambda a: image_columns(a) | dict(image_tan=None), ValueError),
    ("bspline_aca_offedge_block", 2, dict(image_segl=None, image_segr=None, image_tan=None, eps_t=3.0), ValueError),
    ("bspline_aca_offedge_block", 1, dict(tol=np.nan), ValueError),
    ("bspline_aca_offedge_block", 1, dict(max_rank=-2), ValueError),
    ("bspline_aca_offedge_block", 2, dict(cancel_flag=4), ValueError),
    ("remainder_field_proj_batch", 0, lambda a: dict(reg_vals=[v[:, :3] for v in a["reg_vals"]]), RuntimeError),
    ("remainder_field_proj_batch", 0, lambda a: dict(reg_dr=a["reg_dr"][:2]), RuntimeError),
    ("sommerfeld_remainder_bspline_Q", 1, lambda a: dict(loc_I=a["loc_I"] + 10), RuntimeError),
    ("sommerfeld_remainder_bspline_Q", 1, lambda a: dict(loc_J=-a["loc_J"] - 1), RuntimeError),
    ("somm_six_integrals_batch", 0, dict(rho=np.array([np.nan, 1.0, 1.0])), ValueError),
    ("seg_seg_reg_moments_bspline_swept", 1, lambda a: dict(R=np.zeros((0, 0)), wu_pow=a["wu_pow"][..., :0]),
     RuntimeError),
    ("seg_seg_full_moments_bspline", 2, NO_RULE, RuntimeError),
    ("seg_seg_full_moments_bspline", 1, lambda a: dict(gl_w=np.append(a["gl_w"], 0.0)), RuntimeError),
    ("seg_seg_full_moments_bspline_swept", 1, NO_RULE, RuntimeError),
    ("seg_seg_full_moments_bspline_swept", 2, lambda a: dict(gl_t=a["gl_t"][:0]), RuntimeError),
    ("bspline_assemble_offedge_block", 2, NO_RULE, RuntimeError),
    ("bspline_assemble_offedge_block", 1, lambda a: dict(gl_w=np.append(a["gl_w"], 0.0)), ValueError),
    ("bspline_assemble_offedge_block_refl", 1, NO_RULE, RuntimeError),
    ("bspline_assemble_offedge_block_refl", 2, lambda a: dict(gl_w=np.append(a["gl_w"], 0.0)), ValueError),
    ("bspline_aca_offedge_block", 2, NO_RULE, RuntimeError),
    ("bspline_aca_offedge_block", 1, lambda a: dict(gl_w=np.append(a["gl_w"], 0.0)), ValueError),
    ("assemble_Z_enrich", 1, dict(gl_t01=np.zeros(0), gl_w01=np.zeros(0)), RuntimeError),
    ("assemble_Z_enrich", 2, lambda a: dict(gl_w01=np.append(a["gl_w01"], 0.0)), RuntimeError),
    ("sinusoidal_field_tensor", 0, NO_RULE, RuntimeError),
    ("sinusoidal_field_tensor", 0, lambda a: dict(gl_w=np.append(a["gl_w"], 0.0)), RuntimeError),
    ("sinusoidal_field_tensor_refl", 0, NO_RULE, RuntimeError),
    ("sinusoidal_field_tensor_refl", 0, lambda a: dict(gl_t=a["gl_t"][:0]), RuntimeError),
    ("sommerfeld_remainder_bspline_Q", 2, lambda a: {name: a[name][:, :0] for name in ("obs_nodes", "src_nodes")}
     | {name: a[name][..., :0] for name in ("W_obs", "W_src")}, RuntimeError),
]


@pytest.mark.parametrize("name, D, change, error", REGRESSIONS)
def test_regressions(name, D, change, error):
    if name not in NAMES:
        pytest.skip(f"{name} not built")
    valid = plain_case(name, D, {}).plain
    case = plain_case(name, D, {}, **(change(valid) if callable(change) else change))
    with pytest.raises(error):
        case.call()
