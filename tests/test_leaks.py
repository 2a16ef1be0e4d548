"""Nothing leaks: hundreds of calls through every path of the module, the
successful ones and every kind of failure, leave the reference counts of
what they were given, the Python heap and the resident memory where they
were."""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc
import weakref

import numpy as np
import pytest

ROUNDS = 12  # each round makes one call of every kind below
# AddressSanitizer holds freed memory back in quarantine, so the resident
# size grows under it whatever the code does.
SANITIZED = bool(os.environ.get("SEGMENTATION_SANITIZED"))


class Boom(Exception):
    pass


class RaisingTruth:
    def __bool__(self):
        raise Boom("truth")


class RaisingInt:
    def __int__(self):
        raise Boom("int")


class RaisingFloat:
    def __float__(self):
        raise Boom("float")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def subjects():
    """The objects whose reference counts are watched."""
    from segmentation.data import synthetic_cells

    image, _ = synthetic_cells((96, 96), seed=8)
    image.flags.writeable = False

    calls = []

    def record(z):
        calls.append(z.shape)

    def explode(z):
        raise Boom("from the progress callable")

    def write(z):
        z[...] = np.nan  # posteriors the engine would never make

    stack = np.stack([image[:40, :40]] * 3)
    stack.flags.writeable = False
    return {
        "image": image,
        "strided": np.repeat(image, 2, axis=1)[:, ::2],
        "fortran": np.asfortranarray(image),
        "wrong_dtype": image.astype(np.float64),
        "big_endian": image.astype(">u2"),
        "three_d": stack,
        "empty": np.zeros((0, 9), np.uint16),
        "scalar": np.zeros((), np.uint16),
        "stack": stack.copy(),
        "read_only_stack": stack,
        "learning_rate": 2.5e-6,
        "var": 3.0e8,
        "nuc_size": 10**5,  # beyond the small-int cache, so counts are its own
        "huge": 2**80,
        "beyond_float": 10**400,
        "text": "210",
        "raising_truth": RaisingTruth(),
        "raising_int": RaisingInt(),
        "raising_float": RaisingFloat(),
        "record": record,
        "explode": explode,
        "write": write,
        "arity": lambda a, b: None,
    }


def _calls(seg, s):
    """One call of every kind: (function, args, kwargs, expected exception)."""
    mm, ok = seg.mixture_model, None
    return [
        (mm, (s["image"],), {}, ok),
        (mm, (s["image"], s["learning_rate"], s["var"], s["nuc_size"]), {"max_iter": 5}, ok),
        (mm, (s["strided"],), {"max_iter": 5}, ok),
        (mm, (s["image"],), {"intermediate_seg_callback": s["record"], "max_iter": 5}, ok),
        (mm, (s["image"],), {"intermediate_seg_callback": s["explode"], "max_iter": 3}, ok),
        (mm, (s["image"],), {"intermediate_seg_callback": s["write"], "max_iter": 3}, ok),
        (mm, (s["image"],), {"intermediate_seg_callback": s["arity"], "max_iter": 3}, ok),
        (mm, (s["wrong_dtype"],), {}, ValueError),
        (mm, (s["big_endian"],), {}, ValueError),
        (mm, (s["three_d"],), {}, ValueError),
        (mm, (s["fortran"],), {}, ValueError),
        (mm, (s["empty"],), {"intermediate_seg_callback": s["record"]}, IndexError),
        (mm, (s["text"],), {}, TypeError),
        (mm, (None,), {}, TypeError),
        (mm, (s["record"],), {}, TypeError),
        (mm, (s["image"],), {"nuc_size": s["text"]}, TypeError),
        (mm, (s["image"],), {"learning_rate": s["text"]}, TypeError),
        (mm, (s["image"],), {"var": s["beyond_float"]}, OverflowError),
        (mm, (s["image"],), {"cell_size": s["huge"]}, OverflowError),
        (mm, (s["image"],), {"max_iter": s["nuc_size"]}, OverflowError),
        (mm, (s["image"],), {"debug": s["raising_truth"]}, Boom),
        (mm, (s["image"],), {"nuc_size": s["raising_int"]}, Boom),
        (mm, (s["image"],), {"var": s["raising_float"]}, Boom),
        (mm, (s["image"],), {"intermediate_seg_callback": s["raising_truth"]}, Boom),
        (mm, (s["image"],), {"unknown": s["var"]}, TypeError),
        (mm, (s["image"], s["var"]), {"learning_rate": s["var"]}, TypeError),
        (mm, (), {}, TypeError),
        (seg.blur_frame, (s["image"],), {}, ok),
        (seg.blur_frame, (s["text"],), {}, AttributeError),
        (seg.blur_channel, (s["stack"],), {}, ok),
        (seg.blur_channel, (s["read_only_stack"],), {}, ValueError),
        (seg.blur_channel, (s["scalar"],), {}, IndexError),
    ]


def _run(calls):
    for function, args, kwargs, error in calls:
        if error is None:
            function(*args, **kwargs)
        else:
            with pytest.raises(error):
                function(*args, **kwargs)
    # The progress bridge prints the callable's exception with the option
    # that keeps it as the interpreter's last one; its traceback holds the
    # callable's frame and so the callable.
    for name in ("last_type", "last_value", "last_traceback", "last_exc"):
        if hasattr(sys, name):
            delattr(sys, name)


# One of the calls is a fit made to break down, whose warning is expected.
@pytest.mark.filterwarnings("ignore:the fit broke down:RuntimeWarning")
def test_no_reference_heap_or_memory_grows(seg, subjects, monkeypatch, capsys):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    calls = _calls(seg, subjects)
    for _ in range(3):  # warm up: caches, lazy imports, the allocator's pools
        _run(calls)
    capsys.readouterr()
    gc.collect()

    counts = {name: sys.getrefcount(obj) for name, obj in subjects.items()}
    objects = len(gc.get_objects())
    rss = resident_bytes()
    tracemalloc.start()
    try:
        heap = tracemalloc.get_traced_memory()[0]
        for _ in range(ROUNDS):
            _run(calls)
            capsys.readouterr()  # the reports of the raising callables
        gc.collect()
        heap_growth = tracemalloc.get_traced_memory()[0] - heap
    finally:
        tracemalloc.stop()
    rss_growth = resident_bytes() - rss

    assert ROUNDS * len(calls) >= 300
    assert {name: sys.getrefcount(obj) for name, obj in subjects.items()} == counts
    assert len(gc.get_objects()) - objects < 50
    # A leaked label array alone would be 9 kB a call; the engine's working
    # memory 2 MB a call.
    assert heap_growth < 64 * 1024, heap_growth
    if not SANITIZED:
        assert rss_growth < 4 * 2**20, rss_growth


def test_progress_arrays_do_not_outlive_their_use(seg, subjects):
    """Arrays a callable keeps own their memory, and the module holds no
    reference to them: dropping them frees them."""
    kept = []
    seg.mixture_model(subjects["image"], max_iter=4, intermediate_seg_callback=kept.append)
    assert len(kept) == 4 and all(z.flags.owndata for z in kept)
    np.testing.assert_allclose(kept[-1].sum(axis=0), 1.0)
    refs = [weakref.ref(z) for z in kept]
    del kept
    assert [r() for r in refs] == [None] * 4
