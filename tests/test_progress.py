"""The iteration count that reaches a progress bar without a copy of the posteriors."""

from __future__ import annotations

import threading

import numpy as np
import pytest

from segmentation import segmentation as native
from segmentation._batch import progress as progress_module
from segmentation._batch.progress import Progress
from segmentation.data import synthetic_cells


def test_the_engine_counts_its_iterations_while_another_thread_reads_them():
    frame = synthetic_cells((512, 512))[0]
    counter = np.zeros(1, np.uint32)
    seen = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            seen.append(int(counter[0]))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        labels, report = native._segment(frame, max_iter=6, progress=counter)
    finally:
        done.set()
        watcher.join()
    assert int(counter[0]) == report["iterations"] == 6
    # The counter only grows, and the reader saw it before the end.
    assert seen == sorted(seen) and any(0 < n < 6 for n in seen)
    np.testing.assert_array_equal(labels, native._segment(frame, max_iter=6)[0])


@pytest.mark.parametrize(
    "progress, error",
    [
        (bytes(4), BufferError),
        (bytearray(3), ValueError),
        (np.zeros(2, np.uint32)[:0], ValueError),
        (np.zeros(3, np.uint8)[1:].view(np.uint8), ValueError),
        (np.zeros(2, np.uint32).view(np.uint8)[1:5], ValueError),
        (object(), TypeError),
    ],
)
def test_progress_must_be_four_aligned_writable_bytes(progress, error):
    with pytest.raises(error):
        native._segment(synthetic_cells((32, 32))[0], progress=progress)


def test_mixture_model_takes_no_counter():
    with pytest.raises(TypeError):
        native.mixture_model(synthetic_cells((32, 32))[0], progress=np.zeros(1, np.uint32))


def test_the_bar_of_a_single_frame_follows_the_counter(monkeypatch):
    monkeypatch.setattr(progress_module.sys.stderr, "isatty", lambda: True, raising=False)
    monkeypatch.setattr(progress_module, "COUNTER_INTERVAL", 0.01)
    with Progress("segment-cells", "a.tif", 1, lambda s: s, quiet=False) as shown:
        counter = shown.iteration_counter(0)
        _, report = native._segment(synthetic_cells((128, 128))[0], max_iter=5, progress=counter)
        bar = shown._bar
    assert bar.n == report["iterations"] > 1
