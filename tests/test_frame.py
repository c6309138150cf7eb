"""What a caller relies on from the module frame: loading, argument
conversion, rank checks, error mapping."""

import numpy as np
import pytest

from conftest import acc
from fuzzing import CASES


def test_exception_type_is_a_module_level_exception_subclass():
    assert issubclass(acc.AcceleratorAborted, Exception)
    assert acc.AcceleratorAborted.__module__ == "_accelerators"
    assert acc.AcceleratorAborted.__qualname__ == "AcceleratorAborted"


FUNCTION_TABLE = [
    "seg_seg_reg_moments_bspline_swept",
    "seg_seg_full_moments_bspline",
    "seg_seg_full_moments_bspline_swept",
    "seg_seg_static_moments_bspline_uniform",
    "assemble_Z_bspline",
    "assemble_Z_bspline_weighted",
    "assemble_Z_bspline_swept",
    "bspline_assemble_offedge_block",
    "bspline_assemble_offedge_block_refl",
    "bspline_aca_offedge_block",
    "assemble_Z_enrich",
    "somm_six_integrals_batch",
    "sinusoidal_field_tensor",
    "sinusoidal_field_tensor_refl",
    "remainder_field_proj_batch",
    "sommerfeld_remainder_bspline_Q",
]


def test_module_holds_the_exception_and_the_sixteen_functions_in_table_order():
    public = [name for name in vars(acc) if not name.startswith("__")]
    assert public == ["AcceleratorAborted"] + FUNCTION_TABLE
    assert all(callable(getattr(acc, name)) for name in FUNCTION_TABLE)


def test_functions_have_their_documentation_strings():
    doc = acc.seg_seg_reg_moments_bspline_swept.__doc__
    assert "Streaming swept reg-moment kernel for the B-spline Galerkin MoM." in doc
    assert doc.rstrip().endswith("_seg_seg_reg_moments_from_geometry_swept.")


def _reg_args(n_seg=2, n_qp=2, n_d=2):
    rng = np.random.default_rng(1)
    R = rng.uniform(0.5, 2.0, (n_seg * n_qp, n_seg * n_qp))
    wu_pow = rng.uniform(0.0, 1.0, (n_d, n_seg, n_qp))
    return R, wu_pow, np.array([1.0, 2.0])


def test_keyword_calls_in_any_order_match_positional_calls():
    R, wu_pow, k = _reg_args()
    positional = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)
    keywords = acc.seg_seg_reg_moments_bspline_swept(k_array=k, R=R, wu_pow=wu_pow)
    np.testing.assert_array_equal(positional, keywords)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda a: a.tolist(), id="nested-list"),
        pytest.param(lambda a: a.astype(np.float32).astype(np.float64).astype(np.float32), id="float32"),
        pytest.param(np.asfortranarray, id="fortran-order"),
        pytest.param(lambda a: a[..., ::-1][..., ::-1], id="strided-view"),
        pytest.param(lambda a: a + 0.0j, id="complex-keeps-real-part"),
    ],
)
def test_array_arguments_are_converted(convert):
    R, wu_pow, k = _reg_args()
    R = R.astype(np.float32).astype(np.float64)  # exact in single precision
    wu_pow = wu_pow.astype(np.float32).astype(np.float64)
    expected = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)
    with np.errstate(all="ignore"):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # complex -> real cast warns in NumPy
            got = acc.seg_seg_reg_moments_bspline_swept(convert(R), convert(wu_pow), k)
    np.testing.assert_array_equal(got, expected)


class _NdarraySubclass(np.ndarray):
    pass


def _unaligned(a):
    """The values of a in a buffer one byte past an element boundary."""
    a = np.asarray(a)
    out = np.empty(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


# An argument that is not an ndarray proper of the element type in native
# byte order, C-contiguous and aligned goes through NumPy's cast; the cast's result
# gives the conforming array's result bit for bit.
NON_CONFORMING = [
    pytest.param(lambda a: a.view(_NdarraySubclass), id="ndarray-subclass"),
    pytest.param(lambda a: a.astype(a.dtype.newbyteorder(">")), id="byte-swapped"),
    pytest.param(lambda a: a.astype({"i": np.longlong, "f": np.longdouble, "c": np.clongdouble}[a.dtype.kind]),
                 id="other-dtype-same-values"),
    pytest.param(lambda a: a[..., ::-1].copy()[..., ::-1], id="negative-strides"),
    pytest.param(lambda a: a.tolist(), id="nested-list"),
    pytest.param(_unaligned, id="unaligned"),
]


@pytest.mark.parametrize("convert", NON_CONFORMING)
@pytest.mark.parametrize(
    "name, arg",
    [("bspline_assemble_offedge_block", "supp_I"), ("bspline_assemble_offedge_block", "segl_J"),
     ("assemble_Z_bspline", "J")],
    ids=["index", "real", "complex"],
)
def test_every_array_kind_casts_what_does_not_conform(name, arg, convert):
    case = CASES[name]
    kwargs = case.build(np.random.default_rng(5), 2, dict(n=5, m=4, k=1, q=3))
    expected = case.function(**kwargs)
    got = case.function(**dict(kwargs, **{arg: convert(kwargs[arg])}))
    np.testing.assert_array_equal(got, expected)


def test_result_is_a_fresh_c_ordered_complex_array():
    R, wu_pow, k = _reg_args()
    J = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k)
    assert J.dtype == np.complex128 and J.flags.c_contiguous and J.flags.writeable
    assert J.flags.owndata


@pytest.mark.parametrize(
    "args, numbers",
    [
        ((np.zeros(4), np.zeros((1, 2, 2)), [1.0]), (1, 2)),
        ((np.zeros((4, 4)), np.zeros((2, 2)), [1.0]), (2, 3)),
        ((np.zeros((4, 4)), np.zeros((1, 2, 2)), [[1.0]]), (2, 1)),
        ((np.zeros((4, 4)), np.zeros((1, 2, 2)), 1.0), (0, 1)),
    ],
)
def test_wrong_rank_raises_the_dimension_message(args, numbers):
    message = f"array has incorrect number of dimensions: {numbers[0]}; expected {numbers[1]}"
    with pytest.raises(ValueError, match=f"^{message}$"):
        acc.seg_seg_reg_moments_bspline_swept(*args)


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param(dict(R="not an array"), id="string"),
        pytest.param(dict(R=object()), id="object"),
        pytest.param(dict(k_array=[1.0, "x"]), id="mixed-list"),
    ],
)
def test_unconvertible_arguments_raise_type_error(bad):
    R, wu_pow, k = _reg_args()
    kwargs = dict(R=R, wu_pow=wu_pow, k_array=k) | bad
    with pytest.raises(TypeError, match="incompatible function arguments"):
        acc.seg_seg_reg_moments_bspline_swept(**kwargs)


def test_missing_argument_raises_type_error():
    R, wu_pow, _ = _reg_args()
    with pytest.raises(TypeError):
        acc.seg_seg_reg_moments_bspline_swept(R, wu_pow)


def _small_assembly(**changes):
    args = dict(J=np.ones((2, 2, 1, 1)), support_seg=[[0, 0]], polys=np.ones((1, 2, 2)),
                td_all=[[1.0]], omega=1.0, eps=1.0, mu=1.0, max_d=1)
    return args | changes


def test_cancel_flag_defaults_to_no_cell():
    np.testing.assert_array_equal(acc.assemble_Z_bspline(**_small_assembly()),
                                  acc.assemble_Z_bspline(**_small_assembly(cancel_flag=0)))


@pytest.mark.parametrize(
    "cancel_flag, error, message",
    [
        (-1, TypeError, "incompatible function arguments"),
        (2**64, TypeError, "incompatible function arguments"),
        (1.0, TypeError, "incompatible function arguments"),
        (8, ValueError, "^cancel_flag does not point to readable memory$"),
        (2**63 + 8, ValueError, "^cancel_flag does not point to readable memory$"),
        (6, ValueError, "^cancel_flag must be 0 or the address of an aligned 32-bit cell$"),
    ],
)
def test_bad_cancel_cell_addresses_are_refused(cancel_flag, error, message):
    with pytest.raises(error, match=message):
        acc.assemble_Z_bspline(**_small_assembly(cancel_flag=cancel_flag))


def test_cell_in_a_numpy_buffer_is_accepted():
    cell = np.zeros(1, np.int32)
    acc.assemble_Z_bspline(**_small_assembly(cancel_flag=cell.ctypes.data))
    cell[0] = 1
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        acc.assemble_Z_bspline(**_small_assembly(cancel_flag=cell.ctypes.data))
