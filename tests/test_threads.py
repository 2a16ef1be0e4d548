"""Calls from many threads at once give exactly what the same calls give one
after another on the main thread.

The engine runs without the interpreter lock when no progress callable is
given, so those calls really overlap; calls with a callable keep the lock
but let other threads run whenever the callable runs Python code.
"""

from __future__ import annotations

import sys
import threading

import numpy as np
import pytest

THREADS = 8
REPEATS = 3


@pytest.fixture(scope="module")
def frames():
    from segmentation.data import synthetic_cells

    out = []
    for seed in range(THREADS):
        image, _ = synthetic_cells((128, 128), seed=100 + seed)
        image.flags.writeable = False
        out.append(image)
    return out


class Posteriors:
    """A progress callable keeping a digest of every posterior array."""

    def __init__(self, fail=False):
        self.fail = fail
        self.seen = []

    def __call__(self, z):
        self.seen.append(z.copy())
        if self.fail:
            raise RuntimeError("reported and ignored")


def _jobs(frames, with_callables):
    """One job per frame: (frame, kwargs, callable or None)."""
    jobs = []
    for i, frame in enumerate(frames):
        callback = None
        if with_callables == "all" or (with_callables == "half" and i % 2):
            callback = Posteriors(fail=i % 4 == 3)
        kwargs = {"max_iter": 40 + i}  # not all stop at the same iteration
        if callback is not None:
            kwargs["intermediate_seg_callback"] = callback
        jobs.append((frame, kwargs, callback))
    return jobs


def _run_together(function, argument_lists):
    """Call `function(*args)` for every entry, all threads released at once."""
    results = [None] * len(argument_lists)
    errors = []
    barrier = threading.Barrier(len(argument_lists))

    def work(i):
        try:
            barrier.wait()
            results[i] = function(*argument_lists[i])
        except BaseException as exc:  # reported by the test below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(argument_lists))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert errors == []
    return results


@pytest.fixture
def quiet_unraisable(monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)


@pytest.mark.parametrize("with_callables", ["none", "half", "all"])
def test_eight_threads_match_a_serial_run(seg, frames, quiet_unraisable, capsys, with_callables):
    serial_jobs = _jobs(frames, with_callables)
    serial = [seg.mixture_model(f, **kw)[0] for f, kw, _ in serial_jobs]
    for _ in range(REPEATS):
        jobs = _jobs(frames, with_callables)
        labels = _run_together(
            lambda f, kw: seg.mixture_model(f, **kw)[0], [(f, kw) for f, kw, _ in jobs]
        )
        for i, (got, expected) in enumerate(zip(labels, serial)):
            np.testing.assert_array_equal(got, expected, err_msg=f"frame {i}")
        for (_, _, cb), (_, _, serial_cb) in zip(jobs, serial_jobs):
            if cb is not None:
                assert len(cb.seen) == len(serial_cb.seen)
                for a, b in zip(cb.seen, serial_cb.seen):
                    np.testing.assert_array_equal(a, b)
    capsys.readouterr()


def test_threads_sharing_one_read_only_frame(seg, frames):
    frame = frames[0]
    before = frame.copy()
    expected = seg.mixture_model(frame)[0]
    with_callable = Posteriors()
    expected_callable = seg.mixture_model(frame, intermediate_seg_callback=with_callable)[0]
    # Half the threads with a progress callable, half without; also a
    # strided view of the same memory, which is copied for the engine.
    view = np.lib.stride_tricks.as_strided(frame, frame.shape, frame.strides, writeable=False)
    arguments = [(frame if i % 3 else view, i % 2 == 1) for i in range(THREADS)]

    def one(image, report):
        kwargs = {"intermediate_seg_callback": Posteriors()} if report else {}
        return seg.mixture_model(image, **kwargs)[0]

    for _ in range(REPEATS):
        for labels, (_, report) in zip(_run_together(one, arguments), arguments):
            np.testing.assert_array_equal(labels, expected_callable if report else expected)
    np.testing.assert_array_equal(frame, before)


def test_blurring_and_segmenting_at_once(seg, frames):
    """blur_frame, blur_channel and mixture_model from different threads."""
    stack = np.stack(frames[:3])
    expected_stack = stack.copy()
    seg.blur_channel(expected_stack)
    expected_blur = [seg.blur_frame(f) for f in frames]
    expected_labels = [seg.mixture_model(f)[0] for f in frames]

    stacks = [stack.copy() for _ in range(2)]
    work = [("channel", s) for s in stacks] + [
        ("frame" if i % 2 else "segment", frames[i]) for i in range(THREADS - 2)
    ]

    def one(kind, x):
        if kind == "channel":
            return seg.blur_channel(x)
        if kind == "frame":
            return seg.blur_frame(x)
        return seg.mixture_model(x)[0]

    results = _run_together(one, work)
    for s in stacks:
        np.testing.assert_array_equal(s, expected_stack)
    for i, (kind, _) in enumerate(work[2:]):
        expected = expected_blur[i] if kind == "frame" else expected_labels[i]
        np.testing.assert_array_equal(results[i + 2], expected)
