"""segment_stack: frames in parallel, checked before any work."""

import threading

import numpy as np
import pytest

from segmentation import segment_stack
from segmentation import segmentation as native
from segmentation.data import synthetic_cells

SHAPE = (160, 160)


@pytest.fixture(scope="module")
def samples():
    pairs = [synthetic_cells(SHAPE, seed=seed) for seed in range(3)]
    return np.stack([p[0] for p in pairs]), np.stack([p[1] for p in pairs])


@pytest.fixture
def no_engine(monkeypatch):
    """Fail the test if any frame reaches the engine."""

    def refuse(*args, **kwargs):
        raise AssertionError("the engine was called")

    monkeypatch.setattr(native, "mixture_model", refuse)
    monkeypatch.setattr(native, "_segment", refuse)


@pytest.mark.parametrize("jobs", [1, 3])
def test_matches_mixture_model_frame_by_frame(samples, jobs):
    stack, truth = samples
    labels = segment_stack(stack, jobs=jobs, max_iter=30, start="fixed")
    assert labels.dtype == np.uint8 and labels.shape == stack.shape
    for frame, frame_labels in zip(stack, labels):
        np.testing.assert_array_equal(frame_labels, native.mixture_model(frame, max_iter=30)[0])
    assert np.mean(labels == truth) > 0.9


@pytest.mark.parametrize(
    "layout",
    [
        pytest.param(lambda s: s.astype(">u2"), id="big-endian"),
        pytest.param(lambda s: np.asfortranarray(s), id="fortran-order"),
        pytest.param(lambda s: np.pad(s, ((0, 0), (0, 0), (0, 5)))[:, :, :-5], id="strided-rows"),
        pytest.param(lambda s: list(s), id="list-of-frames"),
    ],
)
def test_any_layout_of_uint16_gives_the_same_labels(samples, layout):
    stack = samples[0][:2]
    expected = segment_stack(stack, jobs=1, max_iter=5)
    np.testing.assert_array_equal(segment_stack(layout(stack), jobs=2, max_iter=5), expected)


def test_no_frames_gives_no_labels(no_engine):
    labels = segment_stack(np.zeros((0, 7, 9), np.uint16))
    assert labels.shape == (0, 7, 9) and labels.dtype == np.uint8


@pytest.mark.parametrize(
    ("stack", "options", "error", "match"),
    [
        (np.zeros((8, 8), np.uint16), {}, ValueError, "2-D.*use segment for a single"),
        (np.zeros((1, 2, 8, 8), np.uint16), {}, ValueError, "3-D.*got a 4-D"),
        (np.zeros((2, 8, 8), np.uint8), {}, ValueError, "dtype uint8.*astype"),
        (np.zeros((2, 8, 8), np.float64), {}, ValueError, "dtype float64"),
        (np.zeros((2, 8, 8), np.int16), {}, ValueError, "dtype int16"),
        (np.zeros((2, 0, 8), np.uint16), {}, ValueError, "at least one row"),
        (
            np.zeros((2, 8, 8), np.uint16),
            {"nuc_sz": 200},
            TypeError,
            "unexpected keyword.*'nuc_sz'",
        ),
        (np.zeros((2, 8, 8), np.uint16), {"max_iter": 128}, ValueError, "max_iter.*1 and 127"),
        (np.zeros((2, 8, 8), np.uint16), {"max_iter": 0}, ValueError, "max_iter"),
        (np.zeros((2, 8, 8), np.uint16), {"nuc_size": 2.5}, TypeError, "nuc_size.*integer"),
        (np.zeros((2, 8, 8), np.uint16), {"cell_size": -5}, ValueError, "cell_size"),
        (np.zeros((2, 8, 8), np.uint16), {"var": "1e8"}, TypeError, "var.*real"),
        (np.zeros((2, 8, 8), np.uint16), {"learning_rate": 0.0}, ValueError, "learning_rate"),
        (np.zeros((2, 8, 8), np.uint16), {"jobs": 0}, ValueError, "jobs"),
        (np.zeros((2, 8, 8), np.uint16), {"jobs": 1.5}, TypeError, "jobs"),
    ],
)
def test_bad_input_fails_before_any_frame(no_engine, stack, options, error, match):
    with pytest.raises(error, match=match):
        segment_stack(stack, **options)


# What the engine reports of a fit that converged, for stand-ins of it.
CONVERGED = {
    "iterations": 5,
    "stop": "converged",
    "log_likelihood": -1.0,
    "interaction_strength": 12.0,
    "nan_pixels": 0,
    "seconds": 0.0,
}


def test_options_reach_the_engine_and_none_keeps_its_default(monkeypatch):
    seen = []

    def record(frame, cancel=None, workspace=None, **kwargs):
        assert isinstance(cancel, bytearray) and not cancel[0]
        assert isinstance(workspace, native._Workspace)
        seen.append(kwargs)
        return np.zeros(frame.shape, np.uint8), CONVERGED

    monkeypatch.setattr(native, "_segment", record)
    segment_stack(np.ones((2, 4, 4), np.uint16), jobs=1, nuc_size=300, var=None, max_iter=12)
    # A frame of one grey level gives no start of its own.
    expected = {"intermediate_seg_callback": None, "start": None, "nuc_size": 300, "max_iter": 12}
    assert seen == [expected] * 2


def test_frames_run_at_the_same_time(monkeypatch):
    # Every frame waits until all of them have started: this only completes
    # if `jobs` threads run frames concurrently.
    barrier = threading.Barrier(3, timeout=10)

    def meet(frame, **kwargs):
        barrier.wait()
        return np.full(frame.shape, frame[0, 0] % 3, np.uint8), CONVERGED

    monkeypatch.setattr(native, "_segment", meet)
    stack = np.arange(3, dtype=np.uint16)[:, None, None] * np.ones((3, 4, 5), np.uint16)
    labels = segment_stack(stack, jobs=3)
    # And each result lands in its own frame.
    np.testing.assert_array_equal(labels[:, 0, 0], [0, 1, 2])


def test_a_failing_frame_raises(monkeypatch):
    def fail(frame, **kwargs):
        raise MemoryError("no room")

    monkeypatch.setattr(native, "_segment", fail)
    with pytest.raises(MemoryError, match="no room"):
        segment_stack(np.ones((4, 4, 4), np.uint16), jobs=2)


def test_progress_bar_counts_frames(samples, capsys):
    segment_stack(samples[0], jobs=2, progress=True, max_iter=3)
    assert "3/3" in capsys.readouterr().err
