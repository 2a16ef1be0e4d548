"""Property-based tests of the module's Python boundary.

Every call of ``mixture_model``, ``blur_frame`` and ``blur_channel`` on
generated input either gives a well-formed result or raises one of the
exceptions the boundary documents for that input, leaves the input as it
was, and returns in bounded time. Images are kept tiny so that the engine
costs next to nothing and the examples go to the boundary.

The example count comes from the hypothesis profile (``ci`` by default,
``--hypothesis-profile=thorough`` for a long local run).
"""

from __future__ import annotations

import array
import ctypes
import faulthandler
import math
import sys
import warnings
from dataclasses import dataclass, field

import numpy as np
import pytest
from hypothesis import assume, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

# A watchdog per call: a call that does not return within this many seconds
# ends the process with a traceback instead of stalling the run. Generous,
# so that a sanitizer build (several times slower) never trips it.
WATCHDOG_SECONDS = 120


class Boom(Exception):
    """Raised by the hostile option objects below."""


def call_guarded(function, *args, **kwargs):
    """Call with a watchdog armed and NumPy's cast warnings silenced."""
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return function(*args, **kwargs)
    finally:
        faulthandler.cancel_dump_traceback_later()


# ---------------------------------------------------------------------------
# Images


@dataclass
class Image:
    """A generated image argument and what the boundary must make of it."""

    value: object
    # None when mixture_model must accept it, else the exceptions it may raise.
    mixture_error: tuple | None
    # None when blur_frame must accept it, else the exceptions it may raise
    # (whether it does depends on scikit-image and on the values).
    blur_error: tuple | None
    description: str = ""
    snapshot: object = field(default=None, repr=False)

    def __post_init__(self):
        self.snapshot = _snapshot(self.value)

    def unchanged(self):
        return _snapshot(self.value) == self.snapshot


def _snapshot(value):
    """The bytes of a buffer in logical order, or a repr for other objects."""
    if isinstance(value, np.ndarray):
        try:
            return (value.shape, value.dtype.str, value.tobytes())
        except (TypeError, ValueError):  # object arrays
            return (value.shape, repr(value.tolist()))
    try:
        return memoryview(value).tobytes()
    except TypeError:
        return repr(value)


DTYPES = st.one_of(
    st.just(np.dtype(np.uint16)),
    st.just(np.dtype(">u2")),
    hnp.integer_dtypes(endianness="?"),
    hnp.unsigned_integer_dtypes(endianness="?"),
    hnp.floating_dtypes(endianness="?"),
    hnp.complex_number_dtypes(endianness="?"),
    hnp.boolean_dtypes(),
    hnp.datetime64_dtypes(endianness="?"),
    st.sampled_from([np.dtype("u2,u2"), np.dtype(object), np.dtype("U2"), np.dtype("S3")]),
)


@st.composite
def base_arrays(draw):
    """A small array, mostly 2-D uint16, of any dtype and byte order."""
    # Mostly what the engine takes, so that many calls reach it.
    dtype = draw(st.one_of(st.just(np.dtype(np.uint16)), st.just(np.dtype(np.uint16)), DTYPES))
    ndim = draw(st.sampled_from([2, 2, 2, 2, 2, 2, 0, 1, 3]))
    shape = draw(hnp.array_shapes(min_dims=ndim, max_dims=ndim, min_side=0, max_side=9))
    if dtype.kind == "u" and dtype.itemsize == 2:
        # Mostly values around the nucleus threshold, sometimes the full range.
        elements = st.one_of(
            st.integers(0, 300), st.integers(0, 2**16 - 1), st.sampled_from([0, 65535])
        )
        return draw(hnp.arrays(dtype, shape, elements=elements))
    if dtype.kind == "O":
        return draw(hnp.arrays(dtype, shape, elements=st.integers(-5, 5)))
    if dtype.kind in "fc":
        return draw(hnp.arrays(dtype, shape))
    return draw(hnp.arrays(dtype, shape))


def _unaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, a.dtype, a.size, offset=1).reshape(a.shape)
    out[...] = a
    return out


def _broadcast(a, axis):
    if a.ndim != 2 or 0 in a.shape:
        return a
    if axis == 0:
        return np.broadcast_to(a[:1], a.shape)
    if axis == 1:
        return np.broadcast_to(a[:, :1], a.shape)
    return np.broadcast_to(a[:1, :1], a.shape)


def _read_only(a):
    a = np.asarray(a).view()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "c": lambda a, d: a,
    "fortran": lambda a, d: np.asfortranarray(a),
    "transposed": lambda a, d: a.T,
    "rows-step": lambda a, d: np.repeat(a, 2, axis=0)[:: d(st.integers(1, 3))] if a.ndim else a,
    "cols-step": lambda a, d: (
        np.repeat(a, 2, axis=-1)[..., :: d(st.integers(1, 3))] if a.ndim else a
    ),
    "reversed": lambda a, d: a[::-1] if a.ndim else a,
    "reversed-both": lambda a, d: a[::-1, ::-1] if a.ndim >= 2 else a,
    "window": lambda a, d: (
        np.pad(a, 2)[(slice(2, -2),) * a.ndim] if a.ndim and a.dtype.kind != "O" else a
    ),
    "broadcast": lambda a, d: _broadcast(a, d(st.integers(0, 2))),
    "unaligned": lambda a, d: _unaligned(a) if a.dtype.kind not in "OUS" else a,
}


def _numpy_errors(a):
    """What mixture_model and blur_frame must do with the NumPy array `a`."""
    dense_f_only = a.ndim == 2 and a.flags.f_contiguous and not a.flags.c_contiguous
    uint16 = a.dtype.kind == "u" and a.dtype.itemsize == 2
    if a.dtype.kind in "mM":
        # NumPy refuses to export datetimes through the buffer protocol.
        mixture = (ValueError,)
    elif a.ndim != 2 or not uint16 or not a.dtype.isnative:
        mixture = (ValueError,)
    elif 0 in a.shape:
        # A count over no pixels succeeds; the empty image is then refused.
        mixture = (IndexError,)
    elif dense_f_only:
        # A Fortran-ordered label array is refused.
        mixture = (ValueError,)
    else:
        mixture = None
    if a.dtype.kind in "US":
        blur = (ValueError,)  # strings that are not numbers do not convert
    elif a.dtype.names:
        blur = (TypeError,)  # nor do structures (unless there are none)
    else:
        blur = None
    return mixture, blur


@st.composite
def numpy_images(draw):
    a = draw(base_arrays())
    name = draw(st.sampled_from(sorted(LAYOUTS)))
    a = LAYOUTS[name](a, draw)
    if draw(st.booleans()):
        a = _read_only(a)
        name += "+read-only"
    mixture, blur = _numpy_errors(a)
    return Image(a, mixture, blur, f"ndarray {a.dtype.str} {a.shape} {name}")


NOT_AN_ARRAY = (AttributeError,)  # scikit-image asks any input for its dtype


@st.composite
def foreign_buffers(draw):
    """Buffers that are not NumPy arrays: bytes, bytearray, array.array,
    memoryview (2-D casts too) and ctypes arrays."""
    rows = draw(st.integers(0, 6))
    cols = draw(st.integers(0, 6))
    values = draw(st.lists(st.integers(0, 2**16 - 1), min_size=rows * cols, max_size=rows * cols))
    raw = np.array(values, np.uint16).tobytes()
    kind = draw(
        st.sampled_from(
            [
                "bytes",
                "bytearray",
                "array",
                "memoryview-2d",
                "ctypes",
                "memoryview-1d",
                "memoryview-bytes-2d",
            ]
        )
    )
    one_d = (ValueError,)  # not two-dimensional
    if kind == "bytes":
        return Image(raw, one_d, NOT_AN_ARRAY, kind)
    if kind == "bytearray":
        return Image(bytearray(raw), one_d, NOT_AN_ARRAY, kind)
    if kind == "array":
        return Image(array.array("H", values), one_d, NOT_AN_ARRAY, kind)
    if kind == "memoryview-1d":
        return Image(memoryview(raw).cast("H"), one_d, NOT_AN_ARRAY, kind)
    empty = (IndexError,) if rows == 0 or cols == 0 else None
    if kind == "memoryview-bytes-2d":
        # Two-dimensional, but of bytes: the wrong element type.
        assume(rows * cols > 0)
        view = memoryview(raw).cast("B", (rows, 2 * cols))
        return Image(view, (ValueError,), NOT_AN_ARRAY, kind)
    if kind == "memoryview-2d":
        assume(rows * cols > 0)  # memoryview cannot cast to a shape with a zero
        view = memoryview(raw).cast("H", (rows, cols))
        return Image(view, empty, NOT_AN_ARRAY, kind)
    ctype = ctypes.c_uint16 * cols * rows
    buffer = ctype.from_buffer_copy(raw) if raw else ctype()
    return Image(buffer, empty, NOT_AN_ARRAY, kind)


@st.composite
def non_buffers(draw):
    """Objects without the buffer protocol."""
    value = draw(
        st.sampled_from(
            [None, 7, 2.5, "text", object(), {}, [[1, 2], [3, 4]], [], ((1,),), Boom()]
        )
    )
    # None passes the buffer step and fails in NumPy's comparison; the rest
    # are refused by the buffer protocol. Both are TypeErrors.
    return Image(value, (TypeError,), NOT_AN_ARRAY, f"{type(value).__name__}")


@st.composite
def valid_images(draw):
    """uint16 images the engine must segment, in every layout it accepts."""
    shape = draw(hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=12))
    elements = st.one_of(st.integers(0, 300), st.integers(0, 2**16 - 1))
    a = draw(hnp.arrays(np.uint16, shape, elements=elements))
    names = sorted(set(LAYOUTS) - {"fortran", "transposed"})
    name = draw(st.sampled_from(names))
    a = LAYOUTS[name](a, draw)
    if draw(st.booleans()):
        a = _read_only(a)
        name += "+read-only"
    mixture, blur = _numpy_errors(a)
    assert mixture is None and blur is None
    return Image(a, mixture, blur, f"valid {a.shape} {name}")


images = st.one_of(
    valid_images(), valid_images(), numpy_images(), foreign_buffers(), non_buffers()
)


# ---------------------------------------------------------------------------
# Options


@dataclass
class Option:
    value: object
    error: tuple | None  # None when the value must be accepted


class Hostile:
    """An option whose conversions misbehave in chosen ways.

    Each mode is "ok" (behave), "raise" (raise Boom), "wrong" (return the
    wrong type), or absent (the method is not defined at all).
    """

    def __init__(self, bool_mode, int_mode, float_mode, index_mode, number):
        self.modes = (bool_mode, int_mode, float_mode, index_mode)
        self.number = number

    def __repr__(self):
        return f"Hostile{self.modes}"


def make_hostile(bool_mode, int_mode, float_mode, index_mode, number):
    namespace = {}

    def method(mode, good, wrong):
        def f(self):
            if mode == "raise":
                raise Boom(mode)
            return wrong if mode == "wrong" else good

        return f

    if bool_mode is not None:
        namespace["__bool__"] = method(bool_mode, True, "yes")
    if int_mode is not None:
        namespace["__int__"] = method(int_mode, int(number), "7")
    if float_mode is not None:
        namespace["__float__"] = method(float_mode, float(number), "7.0")
    if index_mode is not None:
        namespace["__index__"] = method(index_mode, int(number), 7.0)
    cls = type("HostileOption", (Hostile,), namespace)
    return cls(bool_mode, int_mode, float_mode, index_mode, number)


MODES = st.sampled_from([None, "ok", "raise", "wrong"])
hostile = st.builds(make_hostile, MODES, MODES, MODES, MODES, st.integers(-300, 300))


def _hostile_error(obj, kind):
    """The exceptions a Hostile object may cause as an option of `kind`."""
    b, i, f, x = obj.modes
    if b == "raise":
        return (Boom,)
    if b == "wrong":
        return (TypeError,)
    possible = (Boom, TypeError, OverflowError, ValueError)
    if kind == "float":
        conversion = f if f is not None else x
    elif kind == "int":
        conversion = i
    else:  # debug: the truth value alone
        return None
    return None if conversion == "ok" else possible


# NaN, infinities, subnormal, tiny, huge and negative values.
FLOATS = st.floats(allow_nan=True, allow_infinity=True)


@st.composite
def float_option(draw, clean=False):
    kinds = ["float", "int", "np", "false"]
    if not clean:
        kinds += ["huge-int", "str", "hostile"]
    choice = draw(st.sampled_from(kinds))
    if choice == "float":
        return Option(draw(FLOATS), None)
    if choice == "int":
        return Option(draw(st.integers(-(10**300), 10**300)), None)
    if choice == "huge-int":
        return Option(
            draw(st.integers(10**309, 10**400)) * draw(st.sampled_from([1, -1])), (OverflowError,)
        )
    if choice == "str":
        text = draw(st.text(max_size=3))
        return Option(text, (TypeError,) if text else None)
    if choice == "np":
        return Option(np.float64(draw(FLOATS)), None)
    if choice == "false":
        return Option(draw(st.sampled_from([None, 0, 0.0, False, [], ""])), None)
    obj = draw(hostile)
    return Option(obj, _hostile_error(obj, "float"))


@st.composite
def int_option(draw, lo, hi, clean=False):
    kinds = ["small", "range", "float-in-range", "false"]
    if not clean:
        kinds += ["out", "float", "str", "hostile"]
    choice = draw(st.sampled_from(kinds))
    if choice == "small":
        return Option(draw(st.integers(max(lo, -300), min(hi, 300))), None)
    if choice == "range":
        return Option(draw(st.integers(lo, hi)), None)
    if choice == "float-in-range":
        return Option(draw(st.floats(lo, hi, allow_subnormal=False)), None)
    if choice == "out":
        big = st.integers(hi + 1, 2**200) | st.integers(-(2**200), lo - 1)
        return Option(draw(big), (OverflowError,))
    if choice == "float":
        x = draw(FLOATS)
        if math.isnan(x):
            return Option(x, (ValueError,))
        if math.isinf(x) or not lo <= math.trunc(x) <= hi:
            return Option(x, (OverflowError,))
        return Option(x, None)
    if choice == "str":
        text = draw(st.text(max_size=3))
        return Option(text, (TypeError,) if text else None)
    if choice == "false":
        return Option(draw(st.sampled_from([None, 0, 0.0, False, ()])), None)
    obj = draw(hostile)
    error = _hostile_error(obj, "int")
    if error is None and not lo <= obj.number <= hi:
        error = (OverflowError,)
    return Option(obj, error)


@st.composite
def debug_option(draw, clean=False):
    choice = draw(st.sampled_from(["false", "false", "true"] + ([] if clean else ["hostile"])))
    if choice == "false":
        return Option(draw(st.sampled_from([None, False, 0, [], ""])), None)
    if choice == "true":
        return Option(draw(st.sampled_from([True, 1, [0]])), None)
    obj = draw(hostile)
    return Option(obj, _hostile_error(obj, "debug"))


@st.composite
def option_sets(draw):
    """The six settings of mixture_model, in order. Half the sets hold only
    values that must be accepted, so that many calls reach the engine."""
    clean = draw(st.booleans())
    return [
        draw(float_option(clean)),
        draw(float_option(clean)),
        draw(int_option(-(2**31), 2**31 - 1, clean)),
        draw(int_option(-(2**31), 2**31 - 1, clean)),
        draw(int_option(-128, 127, clean)),
        draw(debug_option(clean)),
    ]


class Recorder:
    """A progress callable that checks what it is given."""

    def __init__(self, mode, shape):
        self.mode = mode
        self.shape = shape
        self.calls = 0
        self.bad = []

    def __call__(self, z):
        self.calls += 1
        if not (
            isinstance(z, np.ndarray) and z.dtype == np.float64 and z.shape == (3, *self.shape)
        ):
            self.bad.append((type(z), getattr(z, "dtype", None), getattr(z, "shape", None)))
        if self.mode == "raise":
            raise Boom("from the progress callable")
        if self.mode == "garbage":
            # Posteriors the engine would never make: it must still label.
            z[0] = np.nan
            z[1] = np.inf
            z[2] = -1e308
        if self.mode == "resize":
            z.resize(0, refcheck=False)
        return object()


CALLBACK_MODES = ["record", "raise", "garbage", "resize", "arity", "false"]


def _callback(mode, shape):
    if mode == "false":
        return None
    if mode == "arity":
        return lambda a, b: None  # a TypeError at every call, reported and ignored
    return Recorder(mode, shape)


# ---------------------------------------------------------------------------
# The properties


def _check_labels(result, shape):
    assert type(result) is tuple and len(result) == 2
    labels, zero = result
    assert type(zero) is float and zero == 0.0
    assert isinstance(labels, np.ndarray) and labels.dtype == np.uint8
    assert labels.shape == shape
    assert labels.flags.c_contiguous
    assert set(np.unique(labels).tolist()) <= {0, 1, 2}


@pytest.fixture
def quiet_unraisable(monkeypatch):
    """Reports of the progress bridge go nowhere (they are tested elsewhere)."""
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)


@given(
    image=images,
    options=option_sets(),
    callback_mode=st.sampled_from(CALLBACK_MODES),
    positional=st.booleans(),
)
def test_mixture_model_is_total(
    seg, quiet_unraisable, capfd, image, options, callback_mode, positional
):
    shape = getattr(image.value, "shape", None)
    if shape is None and isinstance(image.value, memoryview):
        shape = image.value.shape
    if shape is None and isinstance(image.value, ctypes.Array):
        shape = np.ctypeslib.as_array(image.value).shape
    callback = _callback(callback_mode, tuple(shape or ())[-2:] if shape else ())
    values = [o.value for o in options] + [callback]
    if positional:
        args, kwargs = (image.value, *values), {}
    else:
        args, kwargs = (image.value,), dict(zip(NAMES[1:], values))

    errors = tuple(
        e for part in [image.mixture_error] + [o.error for o in options] if part for e in part
    )
    try:
        result = call_guarded(seg.mixture_model, *args, **kwargs)
    except (TypeError, ValueError, OverflowError, IndexError, MemoryError, Boom) as exc:
        event(f"raised {type(exc).__name__}")
        assert errors, f"{image.description}: unexpected {exc!r}"
        assert isinstance(exc, errors), f"{image.description}: {exc!r} is not one of {errors}"
    else:
        event("segmented")
        assert image.mixture_error is None, f"{image.description} was accepted"
        _check_labels(result, tuple(shape))
        if isinstance(callback, Recorder):
            assert callback.bad == []
    finally:
        capfd.readouterr()  # the debug lines
    assert image.unchanged(), image.description


@given(image=images)
def test_blur_frame_is_total(seg, image):
    try:
        out = call_guarded(seg.blur_frame, image.value)
    except (TypeError, ValueError, AttributeError) as exc:
        assert image.blur_error, f"{image.description}: unexpected {exc!r}"
        assert isinstance(exc, image.blur_error), f"{image.description}: {exc!r}"
    else:
        assert isinstance(out, np.ndarray) and out.dtype == np.uint16
        assert out.shape == np.shape(image.value)
        assert out is not image.value
    assert image.unchanged(), image.description


@st.composite
def stacks(draw):
    """Writable, read-only or broadcast stacks of frames of any dtype."""
    dtype = draw(
        st.one_of(
            st.just(np.dtype(np.uint16)),
            hnp.integer_dtypes(endianness="?"),
            hnp.unsigned_integer_dtypes(endianness="?"),
            hnp.floating_dtypes(endianness="?", sizes=(32, 64)),
        )
    )
    shape = draw(hnp.array_shapes(min_dims=3, max_dims=3, min_side=0, max_side=7))
    if dtype.kind == "f":
        elements = st.floats(0, 65535, width=dtype.itemsize * 8, allow_subnormal=False)
    else:
        info = np.iinfo(dtype)
        elements = st.integers(int(info.min), int(info.max))
    stack = draw(hnp.arrays(dtype, shape, elements=elements))
    layout = draw(st.sampled_from(["c", "fortran", "reversed", "read-only", "broadcast"]))
    if layout == "fortran":
        stack = np.asfortranarray(stack)
    elif layout == "reversed":
        stack = stack[::-1, :, ::-1]
    elif layout == "read-only":
        stack = _read_only(stack)
    elif layout == "broadcast":
        stack = np.broadcast_to(stack[:1], stack.shape) if shape[0] else stack
    return stack


@given(stack=stacks())
def test_blur_channel_blurs_each_frame_or_refuses_whole(seg, stack):
    before = stack.copy()
    expected = np.empty_like(before)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for i, frame in enumerate(before):
            expected[i] = seg.blur_frame(frame)
    try:
        result = call_guarded(seg.blur_channel, stack)
    except ValueError as exc:
        # NumPy refuses the first assignment into a read-only stack.
        assert not stack.flags.writeable and stack.shape[0] > 0, repr(exc)
        np.testing.assert_array_equal(stack, before)
    else:
        assert result is None
        assert stack.flags.writeable or stack.shape[0] == 0
        np.testing.assert_array_equal(stack, expected)


# ---------------------------------------------------------------------------
# Argument binding

NAMES = [
    "im",
    "learning_rate",
    "var",
    "nuc_size",
    "cell_size",
    "max_iter",
    "debug",
    "intermediate_seg_callback",
]


@given(
    positional=st.integers(0, 10),
    keywords=st.lists(
        st.sampled_from(NAMES) | st.text(min_size=1, max_size=4), max_size=4, unique=True
    ),
)
def test_argument_binding_is_total(seg, positional, keywords):
    """Any count of positional arguments and any keyword names: a result,
    or TypeError exactly when the binding is wrong."""
    image = np.full((3, 4), 150, np.uint16)
    values = [image] + [None] * 9
    args = tuple(values[:positional])
    kwargs = {name: (image if name == "im" else None) for name in keywords}
    wrong = (
        positional > len(NAMES)
        or any(name not in NAMES for name in keywords)
        or any(NAMES.index(name) < positional for name in keywords if name in NAMES)
        or (positional == 0 and "im" not in keywords)
    )
    try:
        result = call_guarded(seg.mixture_model, *args, **kwargs)
    except TypeError:
        assert wrong
    else:
        assert not wrong
        _check_labels(result, image.shape)


# ---------------------------------------------------------------------------
# The image is held for the whole call


def _attacks():
    """(image, attack): `attack()` tries to free the image's memory, which
    its exporter refuses while the call holds a view of it."""
    array_image = np.random.default_rng(1).integers(0, 300, (20, 20)).astype(np.uint16)
    raw = bytearray(array_image.tobytes())
    view = memoryview(raw).cast("H", (20, 20))
    return [
        pytest.param(view, view.release, id="memoryview-release"),
        pytest.param(view, lambda: raw.clear(), id="bytearray-clear"),
    ]


class Attacking:
    """An option, or a progress callable, that attacks the image."""

    def __init__(self, attack):
        self.attack = attack
        self.refused = []

    def _try(self):
        try:
            self.attack()
        except (BufferError, ValueError) as exc:
            self.refused.append(type(exc))

    def __bool__(self):
        self._try()
        return False

    def __call__(self, z):
        self._try()


@pytest.mark.parametrize("image, attack", _attacks())
@pytest.mark.parametrize("where", ["option", "callable"])
def test_image_cannot_be_freed_during_the_call(seg, image, attack, where):
    expected = seg.mixture_model(np.array(image), max_iter=5)[0]
    attacker = Attacking(attack)
    if where == "option":
        kwargs = {"debug": attacker}
    else:
        kwargs = {"intermediate_seg_callback": attacker}
    labels = seg.mixture_model(image, max_iter=5, **kwargs)[0]
    np.testing.assert_array_equal(labels, expected)
    assert attacker.refused and set(attacker.refused) <= {BufferError, ValueError}


# NumPy's resize(refcheck=False) frees an array's memory even while its
# buffer is exported, so holding a view does not pin the pixels: Python code
# that runs during the call (option conversions, the nucleus count, the
# progress callable, other threads while the engine runs unlocked) can move
# them. The engine must only ever see memory that Python code cannot free.


class Resizer:
    """An option whose truth test frees the array's memory and regrows it
    elsewhere, putting other data where the pixels were."""

    def __init__(self, target, shape, fill):
        self.target, self.shape, self.fill = target, shape, fill
        self.junk = []

    def __bool__(self):
        size = self.target.nbytes
        self.target.resize((0,), refcheck=False)
        # Same-sized blocks, to take the place the pixels had.
        self.junk = [np.full(size, self.fill, np.uint8) for _ in range(4)]
        self.target.resize(self.shape, refcheck=False)
        return False


def test_pixels_moved_by_an_option_are_read_where_they_now_are(seg):
    image = np.random.default_rng(5).integers(0, 300, (24, 24)).astype(np.uint16)
    resizer = Resizer(image, image.shape, 0xEE)
    # resize() zero-fills the regrown array; the engine must have read that,
    # not the junk where the pixels used to be: a constant image, which warns.
    with pytest.warns(RuntimeWarning, match="the image is constant"):
        labels = seg.mixture_model(image, max_iter=6, debug=resizer)[0]
    assert not image.any()
    with pytest.warns(RuntimeWarning, match="the image is constant"):
        np.testing.assert_array_equal(labels, seg.mixture_model(image, max_iter=6)[0])


def test_image_shrunk_by_an_option_is_refused(seg):
    image = np.random.default_rng(5).integers(0, 300, (24, 24)).astype(np.uint16)
    with pytest.raises(ValueError):
        seg.mixture_model(image, max_iter=6, debug=Resizer(image, (24, 12), 0))


def test_label_array_moved_during_the_fit_gets_the_labels(seg, monkeypatch):
    """A label array that Python code frees and regrows while the engine
    runs: the labels go to where it now is, and nothing else is written."""
    image = np.random.default_rng(6).integers(0, 300, (24, 24)).astype(np.uint16)
    expected = seg.mixture_model(image, max_iter=6)[0]
    made = []
    real_empty_like = np.empty_like

    class Namespace:
        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def empty_like(*args, **kwargs):
            made.append(real_empty_like(*args, **kwargs))
            return made[-1]

    monkeypatch.setattr(seg, "np", Namespace())
    resizers = []

    def progress(z):
        if not resizers:
            resizers.append(Resizer(made[0], image.shape, 0x55))
            bool(resizers[0])

    labels = seg.mixture_model(image, max_iter=6, intermediate_seg_callback=progress)[0]
    assert labels is made[0]
    np.testing.assert_array_equal(labels, expected)
    assert all((junk == 0x55).all() for junk in resizers[0].junk)


# ---------------------------------------------------------------------------
# The public functions


@settings(max_examples=40, derandomize=True)
@given(image=base_arrays(), other=base_arrays())
def test_the_public_functions_segment_or_refuse(image, other):
    """`segment`, `segment_stack`, `objects` and `measure` give a result or raise
    TypeError or ValueError, and leave their arguments as they were."""
    from segmentation import measure, objects, segment, segment_stack

    labels = image % 3 if image.dtype.kind in "iu" else image
    grey = np.resize(other, image.shape) if other.size else other
    before = _snapshot(image), _snapshot(other)
    for call in (
        lambda: segment(image, max_iter=3, objects=True),
        lambda: segment_stack(image[None], max_iter=3, objects=True),
        lambda: objects(labels, grey),
        lambda: measure(grey, labels, labels),
    ):
        try:
            call_guarded(call)
        except (TypeError, ValueError) as exc:
            event(f"raised {type(exc).__name__}")
    assert (_snapshot(image), _snapshot(other)) == before
