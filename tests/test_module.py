"""Tests of the native module segmentation.segmentation: start-up, argument
binding and checks of ``mixture_model``, the progress bridge, threads and
memory failures, and the blurring helpers."""

from __future__ import annotations

import ctypes
import re
import sys
import threading
import types

import numpy as np
import pytest
import skimage.filters
import skimage.measure

MODULE = "segmentation.segmentation"
CONTEXT = "segmentation.segmentation.segment_step_callback"

DOCSTRING = "\n".join(
    [
        " Segment im using mixture model implemented in C++",
        "",
        "    :param im: image to segment",
        "    :param learning_rate: cmm learning rate, default: 1e-6",
        "    :param var: cmm variance, default: 1e8",
        "    :param nuc_size: estimated average size of nucleus, default: 210",
        "    :param cell_size: estimated average cell size, default: 1900",
        "    :param max_iter: stop segmentation after this many iterations, default: 100",
        "    :param debug: be verbose, default: False",
        "    :param intermediate_seg_callback: receive segmentation progress at every iteration",
        "    :type im: np.ndarray",
        "    :type learning_rate: int",
        "    :type var: int",
        "    :type nuc_size: int",
        "    :type cell_size: int",
        "    :type max_iter: int",
        "    :type debug: bool",
        "    :type intermediate_seg_callback: function",
        "    :return: segmented image",
        "    ",
    ]
)


def assert_same_fit(a, b):
    """Two recorded fits (labels, posteriors) are identical."""
    np.testing.assert_array_equal(a[0], b[0])
    assert len(a[1]) == len(b[1])
    for za, zb in zip(a[1], b[1]):
        np.testing.assert_array_equal(za, zb)


def fits_differ(a, b):
    if len(a[1]) != len(b[1]) or not np.array_equal(a[0], b[0]):
        return True
    return any(not np.array_equal(za, zb) for za, zb in zip(a[1], b[1]))


@pytest.fixture(scope="module")
def default_fit(fit, cells):
    return fit(cells)


@pytest.fixture
def unraisable(monkeypatch):
    """Collect the reports of sys.unraisablehook instead of printing them."""
    records = []
    monkeypatch.setattr(sys, "unraisablehook", records.append)
    return records


# ---------------------------------------------------------------------------
# Start-up


def test_namespace(seg):
    assert seg.np is np
    assert seg.gaussian is skimage.filters.gaussian
    assert seg.label is skimage.measure.label
    for name in ("blur_frame", "blur_channel", "mixture_model"):
        assert getattr(seg, name).__module__ == MODULE
    assert type(seg.__test__) is dict and seg.__test__ == {}


def test_docstrings(seg):
    assert seg.mixture_model.__doc__ == DOCSTRING
    assert seg.blur_frame.__doc__ is None
    assert seg.blur_channel.__doc__ is None


def test_import_again_gives_same_module(seg, monkeypatch):
    import importlib

    monkeypatch.delitem(sys.modules, MODULE)
    assert importlib.import_module(MODULE) is seg
    assert importlib.reload(seg) is seg
    assert seg.mixture_model.__module__ == MODULE and seg.__test__ == {}


def test_no_thread_is_left_flushing_subnormals(run_python):
    # A subnormal operand counts as zero under DAZ. The fit flushes them for
    # its own run only: neither the import nor a fit, on the importing thread
    # or another, leaves a thread's NumPy flushing them. Subnormals still
    # count as zero inside a fit on every thread, so the labels agree.
    out = run_python(
        """
        import threading
        import numpy as np
        x = np.array([1e-310])
        def survives():  # read on the bits: comparisons flush too
            return bool((x * 1.0).view(np.int64)[0] != 0)
        import segmentation.segmentation as seg
        from segmentation.data import synthetic_cells
        image = synthetic_cells((96, 96), seed=1)[0]
        states = [survives()]
        here = seg.mixture_model(image)[0]
        states.append(survives())
        other = []
        def fit():
            other.append(seg.mixture_model(image)[0])
            other.append(survives())
        t = threading.Thread(target=fit)
        t.start(); t.join()
        print(*states, other[1], bool((other[0] == here).all()))
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True", "True", "True"]


def test_missing_scikit_image_fails_import_and_a_retry_works(run_python):
    out = run_python(
        """
        import sys
        sys.modules["skimage"] = None
        try:
            import segmentation.segmentation
        except ImportError as exc:
            print("ImportError")
        print("segmentation.segmentation" in sys.modules)
        del sys.modules["skimage"]
        import numpy as np
        import segmentation.segmentation as seg
        labels, zero = seg.mixture_model(np.full((8, 8), 50, np.uint16), max_iter=2)
        print(labels.shape, zero, seg.__test__)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["ImportError", "False", "(8, 8) 0.0 {}"]


def test_second_interpreter_is_refused(run_python):
    out = run_python(
        """
        import sys
        import segmentation.segmentation
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            try:
                import _interpreters as interpreters
            except ImportError:
                print("no sub-interpreters"); sys.exit(0)
        try:
            interp = interpreters.create(isolated=False)
        except TypeError:
            try:
                interp = interpreters.create("legacy")
            except TypeError:
                interp = interpreters.create()
        # Load the library straight from its file: the package itself
        # imports NumPy, which refuses a second interpreter on its own.
        interpreters.run_string(interp, '''
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location(
            "segmentation.segmentation", %r)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as exc:
            print("ImportError:", exc)
        else:
            print("imported")
        sys.stdout.flush()
        ''' % segmentation.segmentation.__file__)
        """
    )
    assert out.returncode == 0, out.stderr
    if out.stdout.strip() == "no sub-interpreters":
        pytest.skip("this Python offers no sub-interpreters")
    assert out.stdout.strip() == (
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )


def test_type_stub_lists_the_functions(seg):
    import ast
    from importlib import resources

    root = resources.files("segmentation")
    assert root.joinpath("py.typed").is_file()
    tree = ast.parse(root.joinpath("segmentation.pyi").read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert stubbed == {
        "mixture_model",
        "_segment",
        "blur_frame",
        "blur_channel",
        "_working_bytes",
        "_flood",
        "_reconstruct",
        "_bincount",
        "_rim_reaches",
        "_label",
        "_fill_holes",
        "_gaussian",
        "_window_max",
        "_boxes",
        "_distance",
        "_blob_sums",
        "_histograms",
        "_ray_tops",
        "_renumber",
    }


# ---------------------------------------------------------------------------
# mixture_model: result and arguments


def test_result_is_label_image_and_zero(seg, cells_truth):
    image, truth = cells_truth
    result = seg.mixture_model(image)
    assert type(result) is tuple and len(result) == 2
    labels, zero = result
    assert type(zero) is float and zero == 0.0
    assert labels.dtype == np.uint8 and labels.shape == image.shape
    assert labels.flags.c_contiguous
    assert set(np.unique(labels)) <= {0, 1, 2}
    # The engine really ran: the classes match the synthetic truth.
    assert (labels == truth).mean() > 0.8


def test_read_only_input_is_accepted_and_not_written(seg, cells):
    before = cells.copy()
    assert not cells.flags.writeable
    seg.mixture_model(cells, max_iter=3)
    np.testing.assert_array_equal(cells, before)


def test_positional_and_keyword_binding_agree(fit, seg, cells):
    by_keyword = fit(cells, nuc_size=150, cell_size=1500, max_iter=4)
    seen = []
    labels, _ = seg.mixture_model(
        cells, None, None, 150, 1500, 4, None, lambda z: seen.append(z.copy())
    )
    assert_same_fit((labels, seen), by_keyword)
    keywords_only = []
    labels, _ = seg.mixture_model(
        max_iter=4,
        intermediate_seg_callback=lambda z: keywords_only.append(z.copy()),
        cell_size=1500,
        im=cells,
        nuc_size=150,
    )
    assert_same_fit((labels, keywords_only), by_keyword)


IM = np.zeros((4, 4), np.uint16)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "mixture_model() takes at least 1 positional argument (0 given)"),
        ((), {"max_iter": 3}, "mixture_model() takes at least 1 positional argument (0 given)"),
        ((IM,) * 9, {}, "mixture_model() takes at most 8 positional arguments (9 given)"),
        ((IM,), {"foo": 1}, "mixture_model() got an unexpected keyword argument 'foo'"),
        ((IM,), {"im": IM}, "mixture_model() got multiple values for keyword argument 'im'"),
        (
            (IM, 1.0, 2.0),
            {"var": 3.0},
            "mixture_model() got multiple values for keyword argument 'var'",
        ),
    ],
)
def test_argument_binding_errors(seg, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        seg.mixture_model(*args, **kwargs)
    assert str(info.value) == message


def test_keywords_must_be_strings(seg):
    # The interpreter refuses such keywords for f(**d); the C-level call
    # still passes them through.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    with pytest.raises(TypeError, match=r"^mixture_model\(\) keywords must be strings$"):
        call(seg.mixture_model, (IM,), {1: 2})


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"nuc_size": "210"}, TypeError, "an integer is required"),
        ({"cell_size": object()}, TypeError, "an integer is required"),
        ({"max_iter": b"\x05"}, TypeError, "an integer is required"),
        ({"nuc_size": 2**31}, OverflowError, "value too large to convert to int"),
        ({"cell_size": -(2**31) - 1}, OverflowError, "value too large to convert to int"),
        ({"nuc_size": 1e10}, OverflowError, "value too large to convert to int"),
        ({"max_iter": 128}, OverflowError, "value too large to convert to char"),
        ({"max_iter": -129}, OverflowError, "value too large to convert to char"),
        ({"max_iter": 2**70}, OverflowError, "value too large to convert to char"),
        ({"learning_rate": "fast"}, TypeError, None),
        ({"var": [1.0]}, TypeError, None),
        ({"learning_rate": Truthless()}, ZeroDivisionError, "no truth value"),
        ({"var": Truthless()}, ZeroDivisionError, "no truth value"),
        ({"nuc_size": Truthless()}, ZeroDivisionError, "no truth value"),
        ({"cell_size": Truthless()}, ZeroDivisionError, "no truth value"),
        ({"max_iter": Truthless()}, ZeroDivisionError, "no truth value"),
        ({"debug": Truthless()}, ZeroDivisionError, "no truth value"),
        ({"intermediate_seg_callback": Truthless()}, ZeroDivisionError, "no truth value"),
    ],
)
def test_option_conversion_errors(seg, cells, kwargs, error, message):
    called = []
    kwargs.setdefault("intermediate_seg_callback", called.append)
    with pytest.raises(error) as info:
        seg.mixture_model(cells, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert called == []


@pytest.fixture
def five_nuclei(seg, monkeypatch):
    """Report five nuclei, enough that the sizes shape the starting fractions
    (with one nucleus on 64 x 64 pixels the engine ignores them)."""
    monkeypatch.setattr(seg, "label", lambda mask, return_num: (None, 5))


@pytest.mark.parametrize("false", [0, 0.0, False, None, "", []])
def test_false_options_keep_the_defaults(fit, cells, five_nuclei, false):
    names = ("learning_rate", "var", "nuc_size", "cell_size", "max_iter", "debug")
    assert_same_fit(fit(cells, **dict.fromkeys(names, false)), fit(cells))


def test_defaults_are_the_documented_values(fit, cells, five_nuclei):
    documented = dict(learning_rate=1e-6, var=1e8, nuc_size=210, cell_size=1900, max_iter=100)
    assert_same_fit(fit(cells, **documented), fit(cells))
    assert fits_differ(fit(cells, nuc_size=211), fit(cells))


@pytest.mark.parametrize(
    "given, meant",
    [
        ({"nuc_size": 1000.9}, {"nuc_size": 1000}),
        ({"nuc_size": 1000, "cell_size": np.int64(900)}, {"nuc_size": 1000, "cell_size": 900}),
        (
            {"nuc_size": 1000, "cell_size": np.float32(900.5)},
            {"nuc_size": 1000, "cell_size": 900},
        ),
        ({"learning_rate": 1}, {"learning_rate": 1.0}),
        ({"var": np.float32(3e7)}, {"var": float(np.float32(3e7))}),
        ({"max_iter": True}, {"max_iter": 1}),
        ({"max_iter": 2.9}, {"max_iter": 2}),
        ({"debug": [0]}, {"debug": True}),
    ],
)
def test_option_conversions(fit, cells, given, meant):
    assert_same_fit(fit(cells, **given), fit(cells, **meant))


@pytest.mark.parametrize(
    "kwargs, baseline",
    [
        ({"learning_rate": 1e-3}, {}),
        ({"var": 1e6}, {}),
        ({"nuc_size": 1000}, {}),
        ({"nuc_size": 1001}, {"nuc_size": 1000}),
        ({"nuc_size": 1000, "cell_size": 901}, {"nuc_size": 1000, "cell_size": 900}),
        ({"max_iter": 2}, {}),
    ],
)
def test_each_option_reaches_the_engine(fit, cells, kwargs, baseline):
    assert fits_differ(fit(cells, **kwargs), fit(cells, **baseline))


@pytest.mark.parametrize("max_iter, calls", [(1, 1), (2, 2), (-1, 0), (-128, 0)])
def test_max_iter_bounds_the_iterations(fit, cells, max_iter, calls):
    labels, seen = fit(cells, max_iter=max_iter)
    assert len(seen) == calls
    if calls == 0:
        # Without an iteration every pixel is labelled from zero posteriors.
        assert not labels.any()


def test_max_iter_127_is_accepted(fit, cells, default_fit):
    # The fit converges long before either bound.
    assert_same_fit(fit(cells, max_iter=127), default_fit)


def test_debug_prints_a_progress_line_per_iteration(fit, cells, capfd):
    _, seen = fit(cells, debug=1)
    lines = capfd.readouterr().out.splitlines()
    pattern = r"Iterations = (\d+) LogLikelihood = \S+ DiffLikelihood = \S+ Time=\d+\.\d{3}ms"
    assert [int(re.fullmatch(pattern, line).group(1)) for line in lines] == list(
        range(1, len(seen))
    )
    fit(cells, debug=[])
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------
# mixture_model: the image buffer


def _dtype_mismatch(got):
    return f"Buffer dtype mismatch, expected 'const unsigned short' but got {got}"


def _wrong_ndim(got):
    return f"Buffer has wrong number of dimensions (expected 2, got {got})"


BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"


@pytest.mark.parametrize(
    "image, message",
    [
        (np.zeros((4, 4)), _dtype_mismatch("'double'")),
        (np.zeros((4, 4), np.float32), _dtype_mismatch("'float'")),
        (np.zeros((4, 4), np.uint8), _dtype_mismatch("'unsigned char'")),
        (np.zeros((4, 4), np.int16), _dtype_mismatch("'short'")),
        (np.zeros((4, 4), np.uint32), _dtype_mismatch("'unsigned int'")),
        (np.zeros((4, 4), np.int64), _dtype_mismatch("'long'")),
        (np.zeros((4, 4), bool), _dtype_mismatch("'bool'")),
        (np.zeros((4, 4), complex), _dtype_mismatch("'complex double'")),
        (np.zeros((4, 4), "u2,u2"), _dtype_mismatch("a struct")),
        (np.zeros((4, 4), ">u2"), BIG_ENDIAN),
        (np.zeros((4, 4), ">f8"), BIG_ENDIAN),
        (np.zeros((2, 4, 4), np.uint16), _wrong_ndim(3)),
        (np.zeros(4, np.uint16), _wrong_ndim(1)),
        (np.zeros((), np.uint16), _wrong_ndim(0)),
        # Dimensions are tested before the element type.
        (np.zeros(4), _wrong_ndim(1)),
    ],
)
def test_image_buffer_errors(seg, image, message):
    with pytest.raises(ValueError) as info:
        seg.mixture_model(image)
    assert str(info.value) == message


@pytest.mark.parametrize("image", [[[1, 2], [3, 4]], None, 7])
def test_non_buffer_image_is_a_type_error(seg, image):
    with pytest.raises(TypeError):
        seg.mixture_model(image)


def test_too_large_image_is_refused_before_any_work(seg, monkeypatch):
    def fail(*args, **kwargs):
        raise AssertionError("the nucleus count ran")

    monkeypatch.setattr(seg, "label", fail)
    huge = np.broadcast_to(np.zeros((1, 1), np.uint16), (1, 2**31))
    with pytest.raises(ValueError, match="too large"):
        seg.mixture_model(huge)


@pytest.mark.parametrize(
    "shape, axis", [((0, 5), 0), ((5, 0), 1), ((0, 0), 1), ((0, 1), 0), ((1, 0), 1)]
)
def test_empty_image_is_an_index_error(seg, shape, axis):
    called = []
    with pytest.raises(IndexError) as info:
        seg.mixture_model(np.zeros(shape, np.uint16), intermediate_seg_callback=called.append)
    assert str(info.value) == f"Out of bounds on buffer access (axis {axis})"
    assert called == []


def test_fortran_order_fails_at_the_output(seg, cells):
    called = []
    for image in (np.asfortranarray(cells), np.ascontiguousarray(cells).T):
        with pytest.raises(ValueError, match="not C-contiguous"):
            seg.mixture_model(image, intermediate_seg_callback=called.append)
    assert called == []


def _unaligned(image):
    raw = np.zeros(image.nbytes + 1, np.uint8)
    view = np.frombuffer(raw.data, np.uint16, image.size, offset=1).reshape(image.shape)
    view[...] = image
    assert not view.flags.aligned
    return view


BIG = np.random.default_rng(0).integers(0, 300, (130, 140)).astype(np.uint16)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda c: np.repeat(c, 2, axis=0)[::2], id="every-other-row"),
        pytest.param(lambda c: np.repeat(c, 3, axis=1)[:, ::3], id="every-third-column"),
        pytest.param(lambda c: c[::-1], id="reversed-rows"),
        pytest.param(lambda c: c[:, ::-1], id="reversed-columns"),
        pytest.param(lambda c: np.pad(c, ((5, 7), (3, 9)))[5:-7, 3:-9], id="window"),
        pytest.param(lambda c: np.broadcast_to(c[20], c.shape), id="zero-row-stride"),
        pytest.param(lambda c: np.broadcast_to(c[:, 30:31], c.shape), id="zero-column-stride"),
        pytest.param(lambda c: np.asfortranarray(np.pad(c, 4))[4:-4, 4:-4], id="fortran-window"),
        pytest.param(lambda c: np.asfortranarray(np.repeat(c, 2, 0))[::2], id="fortran-rows"),
        pytest.param(_unaligned, id="unaligned"),
    ],
)
def test_strided_image_matches_its_contiguous_copy(fit, cells, make):
    image = make(cells)
    assert not (image.flags.c_contiguous and image.flags.aligned) or image.strides[0] == 0
    before = image.copy()
    assert_same_fit(fit(image), fit(np.ascontiguousarray(image)))
    np.testing.assert_array_equal(image, before)


# ---------------------------------------------------------------------------
# mixture_model: the namespace it works through


def test_nucleus_count_goes_through_label_at_every_call(seg, cells, monkeypatch):
    calls = []

    def label(mask, **kwargs):
        calls.append((mask, kwargs))
        return "ignored", 4

    monkeypatch.setattr(seg, "label", label)
    seg.mixture_model(cells, max_iter=2)
    ((mask, kwargs),) = calls
    assert kwargs == {"return_num": True}
    assert mask.dtype == bool
    np.testing.assert_array_equal(mask, cells > 110)


def test_nucleus_count_reaches_the_engine(fit, seg, cells, monkeypatch):
    def counting(n):
        return lambda mask, return_num: (None, n)

    monkeypatch.setattr(seg, "label", counting(np.int64(3)))
    three = fit(cells, max_iter=2)
    monkeypatch.setattr(seg, "label", counting(3.7))  # truncated like nuc_size
    assert_same_fit(fit(cells, max_iter=2), three)
    monkeypatch.setattr(seg, "label", counting(60))
    assert fits_differ(fit(cells, max_iter=2), three)


@pytest.mark.parametrize(
    "count, error, message",
    [
        ("3", TypeError, "an integer is required"),
        (2**40, OverflowError, "value too large to convert to int"),
    ],
)
def test_nucleus_count_conversion_errors(seg, cells, monkeypatch, count, error, message):
    monkeypatch.setattr(seg, "label", lambda mask, return_num: (None, count))
    with pytest.raises(error) as info:
        seg.mixture_model(cells)
    assert str(info.value) == message


def test_dark_image_has_no_nuclei_and_still_segments(fit, cells):
    dark = (cells // 4).astype(np.uint16)
    assert dark.max() <= 110
    labels, seen = fit(dark)
    assert labels.shape == dark.shape and len(seen) >= 2


@pytest.mark.parametrize("name", ["np", "label"])
def test_deleted_name_is_a_name_error(seg, cells, monkeypatch, name):
    monkeypatch.delattr(seg, name)
    with pytest.raises(NameError, match=rf"^name '{name}' is not defined$"):
        seg.mixture_model(cells)


def _numpy_with(empty_like):
    return types.SimpleNamespace(greater=np.greater, uint8=np.uint8, empty_like=empty_like)


@pytest.mark.parametrize(
    "empty_like, error, message",
    [
        (lambda im, dtype: [[0]], TypeError, r"^Cannot convert list to numpy\.ndarray$"),
        (
            lambda im, dtype: np.empty(im.shape),
            ValueError,
            r"^Buffer dtype mismatch, expected 'uint8_t' but got 'double'$",
        ),
        (
            lambda im, dtype: np.empty((1, *im.shape), dtype),
            ValueError,
            r"^Buffer has wrong number of dimensions \(expected 2, got 3\)$",
        ),
        (lambda im, dtype: np.empty((2, 2), dtype), ValueError, r"does not match image"),
        (
            lambda im, dtype: np.broadcast_to(np.empty(1, dtype), im.shape),
            ValueError,
            r"read-only|not C-contiguous",  # NumPy's refusal
        ),
    ],
)
def test_output_checks(seg, cells, monkeypatch, empty_like, error, message):
    monkeypatch.setattr(seg, "np", _numpy_with(empty_like))
    called = []
    with pytest.raises(error, match=message):
        seg.mixture_model(cells, intermediate_seg_callback=called.append)
    assert called == []


# ---------------------------------------------------------------------------
# The progress bridge


def test_callback_gets_owned_float64_posteriors(seg, cells):
    seen = []

    def record(z):
        seen.append(
            (
                z.shape,
                z.dtype,
                z.flags.c_contiguous,
                z.flags.writeable,
                z.flags.owndata,
                z.copy(),
                z,
            )
        )

    seg.mixture_model(cells, intermediate_seg_callback=record)
    assert len(seen) >= 2
    for shape, dtype, c_order, writable, owndata, copy, kept in seen:
        assert shape == (3, *cells.shape) and dtype == np.float64
        assert c_order and writable and owndata
        np.testing.assert_allclose(copy.sum(axis=0), 1.0, rtol=1e-12)
        # A kept array is never rewritten by later iterations nor freed.
        np.testing.assert_array_equal(kept, copy)
    assert len({id(item[-1]) for item in seen}) == len(seen)
    assert not np.array_equal(seen[0][-1], seen[-1][-1])


def test_callback_is_called_with_the_first_posteriors_too(fit, cells):
    _, seen = fit(cells, max_iter=1)
    _, more = fit(cells, max_iter=3)
    assert len(seen) == 1
    np.testing.assert_array_equal(seen[0], more[0])


@pytest.mark.parametrize(
    "callback",
    [
        pytest.param(lambda z: None, id="reads-nothing"),
        pytest.param(lambda z: "stop", id="returns-a-value"),
        pytest.param(lambda z: z.copy().fill(0), id="writes-a-copy"),
        pytest.param(lambda z: setattr(z, "shape", (-1,)), id="reshapes-in-place"),
        pytest.param(lambda z: z.resize(0, refcheck=False), id="resizes-its-array"),
    ],
)
def test_callbacks_that_leave_the_fit_alone(seg, cells, callback):
    plain, _ = seg.mixture_model(cells)
    labels, _ = seg.mixture_model(cells, intermediate_seg_callback=callback)
    np.testing.assert_array_equal(labels, plain)


def test_bound_method_callback(seg, cells, default_fit):
    class Recorder:
        def __init__(self):
            self.seen = []

        def __call__(self, z):
            self.seen.append(z.copy())

        def record(self, z):
            self.__call__(z)

    recorder = Recorder()
    labels, _ = seg.mixture_model(cells, intermediate_seg_callback=recorder.record)
    assert_same_fit((labels, recorder.seen), default_fit)


@pytest.mark.parametrize("component", [0, 1, 2])
def test_writes_through_the_array_steer_the_fit(seg, cells, component):
    def force(z):
        z[...] = 0.0
        z[component] = 1.0

    labels, _ = seg.mixture_model(cells, max_iter=1, intermediate_seg_callback=force)
    assert (labels == component).all()


def test_writes_before_an_exception_still_count(seg, cells, unraisable):
    def force_then_fail(z):
        z[...] = 0.0
        z[1] = 1.0
        raise ValueError("after writing")

    labels, _ = seg.mixture_model(cells, max_iter=1, intermediate_seg_callback=force_then_fail)
    assert (labels == 1).all()
    assert len(unraisable) == 1


@pytest.mark.parametrize("callback", [None, 0, "", (), False])
def test_false_callback_means_no_reporting(seg, cells, callback, unraisable):
    labels, _ = seg.mixture_model(cells, intermediate_seg_callback=callback)
    assert labels.shape == cells.shape and unraisable == []


def test_exception_is_printed_then_reported_as_unraisable(seg, cells, capsys, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
    monkeypatch.setattr(sys, "last_value", None, raising=False)
    raised = []

    def fail(z):
        raised.append(ValueError("boom"))
        raise raised[-1]

    plain, _ = seg.mixture_model(cells, max_iter=1)
    labels, zero = seg.mixture_model(cells, max_iter=1, intermediate_seg_callback=fail)
    np.testing.assert_array_equal(labels, plain)
    assert zero == 0.0
    err = capsys.readouterr().err
    assert err.count("Traceback (most recent call last)") == 2
    assert err.count("ValueError: boom") == 2
    assert err.index("ValueError: boom") < err.index(f"Exception ignored in: '{CONTEXT}'")
    assert sys.last_value is raised[0]


@pytest.mark.parametrize(
    "callback, error",
    [
        (lambda z: 1 / 0, ZeroDivisionError),
        (lambda z, extra: None, TypeError),  # needs two arguments
        (1, TypeError),  # true but not callable
        (lambda z: (_ for _ in ()).throw(KeyboardInterrupt), KeyboardInterrupt),
    ],
)
def test_every_failing_call_is_reported_and_the_fit_goes_on(
    seg, cells, default_fit, unraisable, capsys, callback, error
):
    labels, zero = seg.mixture_model(cells, intermediate_seg_callback=callback)
    np.testing.assert_array_equal(labels, default_fit[0])
    assert zero == 0.0
    assert len(unraisable) == len(default_fit[1])
    for report in unraisable:
        assert report.object == CONTEXT
        assert report.exc_type is error and isinstance(report.exc_value, error)
        assert report.exc_traceback is not None
    # Each was printed with its traceback first.
    assert capsys.readouterr().err.count(error.__name__) >= len(unraisable)


def test_system_exit_in_callback_ends_the_process(run_python):
    out = run_python(
        """
        import numpy as np
        import segmentation.segmentation as seg
        def leave(z):
            raise SystemExit(7)
        image = np.arange(256, dtype=np.uint16).reshape(16, 16)  # not constant: it iterates
        seg.mixture_model(image, intermediate_seg_callback=leave)
        print("went on")
        """
    )
    assert out.returncode == 7
    assert "went on" not in out.stdout


# ---------------------------------------------------------------------------
# Threads and memory


def _segment_in_threads(seg, jobs, together):
    """Run the jobs (image, kwargs) in threads, all at once or one after another."""
    results = [None] * len(jobs)
    barrier = threading.Barrier(len(jobs)) if together else None

    def work(i):
        image, kwargs = jobs[i]
        if barrier is not None:
            barrier.wait()
        results[i] = seg.mixture_model(image, **kwargs)[0]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
        if not together:
            t.join()
    for t in threads:
        t.join()
    return results


def test_threads_segmenting_at_once_match_serial(seg):
    from segmentation.data import synthetic_cells

    images = [synthetic_cells((128, 128), seed=s)[0] for s in (11, 12, 13)]
    counter = []
    jobs = [
        (images[0], {}),
        (images[1], {}),
        # One with a callable, which keeps the interpreter lock.
        (images[2], {"intermediate_seg_callback": counter.append}),
    ]
    serial = _segment_in_threads(seg, jobs, together=False)
    for _ in range(2):
        parallel = _segment_in_threads(seg, jobs, together=True)
        for a, b in zip(serial, parallel):
            np.testing.assert_array_equal(a, b)


def test_out_of_memory_is_a_memory_error_and_leaves_the_module_usable(run_python):
    out = run_python(
        """
        import resource
        import numpy as np
        import segmentation.segmentation as seg
        from segmentation.data import synthetic_cells

        small, _ = synthetic_cells((64, 64), seed=1)
        expected = seg.mixture_model(small)[0]
        big = np.full((2048, 2048), 20, np.uint16)  # the engine needs about 400 MB
        big[::40, ::40] = 200
        before = big.copy()

        def vm_size():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        limit = vm_size() + 300 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        for kwargs in ({}, {"intermediate_seg_callback": print}):
            try:
                seg.mixture_model(big, **kwargs)
            except MemoryError as exc:
                print(type(exc).__name__, type(exc) is MemoryError)
        print(np.array_equal(big, before))
        print(np.array_equal(seg.mixture_model(small)[0], expected))
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["MemoryError True"] * 2 + ["True", "True"]


# ---------------------------------------------------------------------------
# blur_frame and blur_channel


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(7)
    fr = rng.integers(0, 4000, (24, 31)).astype(np.uint16)
    fr[10, 10] = 60000
    fr.flags.writeable = False
    return fr


def test_blur_frame_truncates_the_blurred_values(seg, frame):
    blurred = skimage.filters.gaussian(frame, sigma=2, preserve_range=True)
    out = seg.blur_frame(frame)
    assert out.dtype == np.uint16 and out.shape == frame.shape
    np.testing.assert_array_equal(out, np.floor(blurred))
    # Rounding would differ somewhere: truncation is what is tested.
    assert (blurred - np.floor(blurred) > 0.5).any()


def test_blur_frame_leaves_its_argument_alone(seg, frame):
    fr = frame.copy()
    seg.blur_frame(fr)
    np.testing.assert_array_equal(fr, frame)


@pytest.mark.parametrize("dtype", [np.uint16, np.float64])
def test_blur_channel_blurs_every_frame_in_place(seg, frame, dtype):
    stack = np.stack([frame, frame[::-1], frame // 3]).astype(dtype)
    expected = [seg.blur_frame(f) for f in stack]
    assert seg.blur_channel(stack) is None
    assert stack.dtype == dtype
    for got, want in zip(stack, expected):
        np.testing.assert_array_equal(got, want)


def test_blur_channel_of_no_frames(seg):
    stack = np.zeros((0, 5, 5), np.uint16)
    assert seg.blur_channel(stack) is None
    assert stack.shape == (0, 5, 5)


def test_blur_channel_on_read_only_stack_changes_nothing(seg, frame):
    stack = np.stack([frame, frame])
    stack.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        seg.blur_channel(stack)
    np.testing.assert_array_equal(stack[1], frame)


def test_blur_channel_calls_the_module_blur_frame(seg, monkeypatch):
    seen = []

    def blur_frame(fr):
        seen.append(fr.copy())
        return fr + 1

    monkeypatch.setattr(seg, "blur_frame", blur_frame)
    stack = np.arange(12, dtype=np.uint16).reshape(3, 2, 2)
    seg.blur_channel(stack)
    assert len(seen) == 3
    np.testing.assert_array_equal(stack, np.arange(12).reshape(3, 2, 2) + 1)


@pytest.mark.parametrize(
    "function, name",
    [
        ("blur_frame", "gaussian"),
        ("blur_frame", "np"),
        ("blur_channel", "blur_frame"),
        ("blur_channel", "gaussian"),
    ],
)
def test_blur_deleted_name_is_a_name_error(seg, frame, monkeypatch, function, name):
    fn = getattr(seg, function)
    argument = frame if function == "blur_frame" else np.stack([frame])
    monkeypatch.delattr(seg, name)
    with pytest.raises(NameError, match=rf"^name '{name}' is not defined$"):
        fn(argument)


@pytest.mark.parametrize(
    "call",
    [
        lambda s, f: s.blur_frame(fr=f),
        lambda s, f: s.blur_frame(f, f),
        lambda s, f: s.blur_frame(),
        lambda s, f: s.blur_channel(),
        lambda s, f: s.blur_channel(channel=f),
    ],
)
def test_blur_argument_errors(seg, frame, call):
    with pytest.raises(TypeError):
        call(seg, frame)


def test_blur_channel_errors_propagate(seg):
    with pytest.raises(AttributeError):
        seg.blur_channel([np.zeros((4, 4))])
