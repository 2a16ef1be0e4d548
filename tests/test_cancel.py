"""Stopping a running fit: a cancellation token, SIGINT, and Ctrl-C on the command line."""

from __future__ import annotations

import functools
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from segmentation import segmentation as native
from segmentation._cancel import Cancellation
from segmentation.data import synthetic_cells

# Generous against a shared machine: a pass over 2048 x 2048 pixels takes
# well under a tenth of a second, and the engine looks within its passes
# every million pixels or so. Code built with AddressSanitizer runs a few
# times slower.
# Everything runs several times slower under the sanitizers.
SLOWDOWN = 3 if os.environ.get("SEGMENTATION_SANITIZED") else 1
STOP_BOUND = 1.0 * SLOWDOWN


@pytest.fixture(scope="module")
def large_frame():
    return synthetic_cells((2048, 2048), seed=3)[0]


def test_a_set_token_stops_before_any_labels():
    token = Cancellation()
    token.set()
    assert token.is_set()
    with pytest.raises(KeyboardInterrupt):
        native._segment(synthetic_cells((64, 64))[0], cancel=token.buffer)


def test_a_token_set_from_another_thread_stops_the_fit(large_frame):
    token = Cancellation()
    timer = threading.Timer(0.2, token.set)
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        native._segment(large_frame, cancel=token.buffer, max_iter=100)
    stopped = time.monotonic() - started
    timer.join()
    assert stopped < 0.2 + STOP_BOUND


def test_a_token_stops_a_large_frame_within_a_pass():
    # A single pass over 4096 x 4096 pixels can take over a second on a
    # loaded machine; the stop must not wait for its end.
    frame = synthetic_cells((4096, 4096), seed=5)[0]
    token = Cancellation()
    set_at = []
    timer = threading.Timer(2.0, lambda: (set_at.append(time.monotonic()), token.set()))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        native._segment(frame, cancel=token.buffer, max_iter=100)
    stopped = time.monotonic()
    timer.join()
    assert stopped - set_at[0] < STOP_BOUND


def test_sigint_stops_mixture_model_on_the_main_thread(large_frame):
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        native.mixture_model(large_frame, max_iter=100)
    assert time.monotonic() - started < 0.2 + STOP_BOUND
    timer.join()


def test_an_unset_token_changes_nothing():
    image = synthetic_cells((96, 96))[0]
    labels, _ = native._segment(image, cancel=Cancellation().buffer)
    np.testing.assert_array_equal(labels, native._segment(image)[0])


@pytest.mark.parametrize(
    ("cancel", "error"),
    [(bytearray(), ValueError), (b"\0", BufferError), ("x", TypeError)],
)
def test_cancel_must_be_a_writable_byte(cancel, error):
    with pytest.raises(error):
        native._segment(synthetic_cells((32, 32))[0], cancel=cancel)


def test_mixture_model_takes_no_cancel():
    with pytest.raises(TypeError, match="unexpected keyword argument 'cancel'"):
        native.mixture_model(synthetic_cells((32, 32))[0], cancel=bytearray(1))


@pytest.mark.parametrize(
    ("frames", "size"),
    [(1, 4096), (6, 2048)],
    ids=["one large frame", "frames in parallel"],
)
def test_ctrl_c_on_the_command_line_stops_and_leaves_nothing(tmp_path, frames, size):
    tifffile = pytest.importorskip("tifffile")
    source = tmp_path / "big.tif"
    image = synthetic_cells((size, size), seed=5)[0]
    tifffile.imwrite(source, np.stack([image] * frames), photometric="minisblack")
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen(
        # A thread a frame: on all of them the large frame ends in about two
        # seconds, before the signal below could land in it.
        [
            sys.executable,
            "-m",
            "segmentation",
            str(source),
            str(out / "labels.tif"),
            "--threads",
            "1",
        ],
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
    )
    # Past start-up and well into the fit (start-up takes about a second).
    time.sleep(4.0)
    assert process.poll() is None, process.stderr.read()
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    delay = time.monotonic() - sent
    assert process.returncode == 130, stderr
    assert stderr.strip().count("\n") == 0 and "interrupted" in stderr
    assert delay < 5.0 * SLOWDOWN
    assert list(out.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.tif", "out"]


@pytest.mark.parametrize("step", ["clip", "start", "smooth"])
def test_the_steps_before_the_fit_look_at_the_token(step):
    # On a large frame they take seconds, before the engine first looks.
    from segmentation._clip import clip_outliers
    from segmentation._smooth import smoothing_sigma
    from segmentation._start import initial_estimates

    frame = synthetic_cells((256, 256), seed=2)[0]
    frame[3, 5] = frame[100, 7] = 65535  # so that clipping has work to do
    token = Cancellation()
    run = {
        "clip": clip_outliers,
        "start": initial_estimates,
        "smooth": lambda f, cancel: smoothing_sigma(f, initial_estimates(f), cancel=cancel),
    }[step]
    assert run(frame, cancel=token) is not None
    token.set()
    with pytest.raises(KeyboardInterrupt):
        run(frame, cancel=token)


# The public keyword -----------------------------------------------------------


@pytest.mark.parametrize("call", ["segment", "segment_stack"])
def test_cancel_stops_segment_and_segment_stack(large_frame, call):
    import segmentation

    token = segmentation.Cancellation()
    if call == "segment":
        run = functools.partial(segmentation.segment, large_frame, max_iter=127, cancel=token)
    else:
        stack = np.stack([large_frame] * 3)
        run = functools.partial(
            segmentation.segment_stack, stack, jobs=2, max_iter=127, cancel=token
        )
    timer = threading.Timer(0.3, token.set)
    timer.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run()
    timer.join()
    assert time.monotonic() - started < 0.3 + STOP_BOUND
    # A token once set stops every later run at once.
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run()
    assert time.monotonic() - started < STOP_BOUND


def test_a_failed_frame_leaves_the_callers_token_unset(monkeypatch):
    import segmentation
    from segmentation import _clip

    token = segmentation.Cancellation()
    frames = np.stack([synthetic_cells((64, 64), seed=s)[0] for s in range(3)])

    def broken(frame, **keywords):
        raise MemoryError("no room")

    monkeypatch.setattr(_clip, "clip_outliers", broken)
    with pytest.raises(MemoryError):
        segmentation.segment_stack(frames, jobs=2, cancel=token)
    assert not token.is_set()
    monkeypatch.undo()
    labels = segmentation.segment_stack(frames, jobs=2, cancel=token)
    np.testing.assert_array_equal(labels, segmentation.segment_stack(frames, jobs=2))
    np.testing.assert_array_equal(
        segmentation.segment(frames[0], cancel=token), segmentation.segment(frames[0])
    )


@pytest.mark.parametrize("cancel", [threading.Event(), bytearray(1), True])
def test_cancel_must_be_a_cancellation(cancel):
    import segmentation

    image = synthetic_cells((32, 32))[0]
    with pytest.raises(TypeError, match="segmentation.Cancellation"):
        segmentation.segment(image, cancel=cancel)
    with pytest.raises(TypeError, match="segmentation.Cancellation"):
        segmentation.segment_stack(image[None], cancel=cancel)


def test_cancel_is_refused_for_dask_arrays():
    da = pytest.importorskip("dask.array")
    import segmentation

    stack = da.zeros((2, 32, 32), dtype=np.uint16, chunks=(1, 32, 32))
    token = segmentation.Cancellation()
    with pytest.raises(ValueError, match="dask"):
        segmentation.segment_stack(stack, cancel=token)
    with pytest.raises(ValueError, match="dask"):
        segmentation.segment(stack, cancel=token)
