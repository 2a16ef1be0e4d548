"""Threads within one frame: the same bits whatever their number, chosen by the plan.

The engine cuts every pass into fixed blocks of rows and adds the blocks'
sums in order, so the number of threads changes nothing; a frame smaller
than a block runs on one thread.
"""

from __future__ import annotations

from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest
from test_agreement import FIRST_ITERATION_BOUND, LATER_ITERATION_BOUND, max_abs_difference

import segmentation
from segmentation import _memory
from segmentation.data import synthetic_cells
from segmentation.segmentation import _segment, mixture_model

THREADS = (1, 2, 3, 8)


def run(im, threads, **settings):
    """Labels, report and every iteration's posteriors of one run."""
    posteriors = []
    labels, info = _segment(
        im,
        intermediate_seg_callback=lambda z: posteriors.append(np.array(z, copy=True)),
        threads=threads,
        **settings,
    )
    return labels, info, posteriors


# Smaller than a block, odd sizes, and several blocks (of 128 rows at 129
# columns, 61 at 271, 16 at 1024).
@pytest.mark.parametrize("shape", [(7, 9), (33, 1), (130, 129), (301, 271), (40, 1024)])
def test_threads_change_no_bit(shape):
    im = synthetic_cells(shape, seed=sum(shape))[0]
    labels, info, posteriors = run(im, 1)
    for threads in THREADS[1:]:
        other_labels, other_info, other_posteriors = run(im, threads)
        np.testing.assert_array_equal(other_labels, labels)
        assert other_info == {**info, "seconds": other_info["seconds"]}
        assert len(other_posteriors) == len(posteriors)
        for a, b in zip(other_posteriors, posteriors):
            np.testing.assert_array_equal(a, b)
    # Without a callable the engine runs its other form of the E-step; more
    # threads than blocks, even past a C long, are the threads it can use.
    plain, plain_info = _segment(im, threads=8)
    np.testing.assert_array_equal(plain, labels)
    np.testing.assert_array_equal(_segment(im, threads=10**30)[0], labels)
    np.testing.assert_equal(plain_info["log_likelihood"], info["log_likelihood"])


@pytest.mark.parametrize("shape, seed", [((300, 121), 4), ((160, 160), 9)])
def test_threads_agree_with_the_transcription(shape, seed, reference_model):
    im = synthetic_cells(shape, seed)[0]
    labels, _, posteriors = run(im, 3)
    reference = []
    ref_labels, iterations, _ = reference_model.run(
        im, callback=lambda z: reference.append(z.copy())
    )
    assert len(posteriors) == iterations
    bounds = [FIRST_ITERATION_BOUND] + [LATER_ITERATION_BOUND] * (iterations - 1)
    differences = [max_abs_difference(e, r) for e, r in zip(posteriors, reference)]
    assert all(d <= b for d, b in zip(differences, bounds)), differences
    assert np.mean(labels == ref_labels) >= 0.9999
    # And the one-threaded model itself gives the same bits.
    np.testing.assert_array_equal(mixture_model(im)[0], labels)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, ValueError, "threads must be positive, got 0"),
        (-2, ValueError, "threads must be positive, got -2"),
        (1.5, TypeError, "threads must be an integer, got 1.5"),
        ("4", TypeError, "threads must be an integer, got '4'"),
        (True, TypeError, "threads must be an integer, got True"),
    ],
)
def test_bad_threads_are_refused(value, error, message):
    im = synthetic_cells((32, 32), seed=1)[0]
    for call in (segmentation.segment, segmentation.segment_stack):
        with pytest.raises(error, match=f"^{message}$"):
            call(im if call is segmentation.segment else im[None], threads=value)
    # The engine's own keyword, below the table.
    with pytest.raises(error, match="^threads must be"):
        _segment(im, threads=value)


@pytest.fixture
def cores(monkeypatch):
    from segmentation._shared import environment

    monkeypatch.setattr(environment, "usable_cores", lambda: 8)


@pytest.mark.parametrize(
    "shape, frames, jobs, given, expected, grown",
    [
        ((1024, 1024), 1, 1, None, 8, 8),  # one large frame: all the cores
        ((1024, 1024), 2, 8, None, 4, 8),  # fewer frames than cores: the rest shared
        ((1024, 1024), 3, 8, None, 2, 6),
        ((1024, 1024), 32, 8, None, 1, 8),  # more frames than cores: one each, growing
        ((1024, 1024), 32, 2, None, 1, 2),  # even when fewer run at once
        ((512, 512), 1, 1, None, 1, 1),  # small: one
        ((512, 512), 1, 1, 3, 3, 3),  # as given
        ((256, 256), 32, 8, None, 1, 1),  # too small to grow
        ((1024, 1024), 32, 8, 2, 2, 16),
    ],
)
def test_plan_chooses_the_threads(cores, monkeypatch, shape, frames, jobs, given, expected, grown):
    monkeypatch.setattr(_memory, "available_memory", lambda: None)
    plan = _memory.plan_frames(*shape, jobs, frames=frames, threads=given)
    assert (plan.threads_per_frame, plan.grow_to) == (expected, grown)
    # The row buffers of every thread a frame may grow to are planned.
    assert plan.bytes_per_frame == _memory.frame_bytes(*shape, threads=grown)


def test_plan_keeps_the_threads_within_memory(cores, monkeypatch):
    one = _memory.frame_bytes(1024, 1024)
    eight = _memory.frame_bytes(1024, 1024, threads=8)
    assert eight > one  # each thread's row buffers
    # Room for the frame and the buffers of a few threads, not of eight.
    room = one + (eight - one) // 2
    monkeypatch.setattr(
        _memory, "available_memory", lambda: room + max(int(room / 9), _memory.RESERVE_MINIMUM)
    )
    monkeypatch.setattr(_memory, "usable", lambda available: room)
    plan = _memory.plan_frames(1024, 1024, 1)
    assert 1 <= plan.threads_per_frame < 8
    assert plan.bytes_per_frame <= room


@pytest.fixture
def engine_calls(cores, monkeypatch):
    """The threads of every fit run, with a 40 x 40 frame counted as large."""
    seen = []
    real = _segment

    def spy(*args, **kwargs):
        seen.append(kwargs.get("threads", 1))
        return real(*args, **kwargs)

    monkeypatch.setattr(segmentation.segmentation, "_segment", spy)
    monkeypatch.setattr(_memory, "LARGE_FRAME_PIXELS", 40 * 40)
    return seen


def test_segment_and_stack_use_the_plan(engine_calls):
    seen = engine_calls
    im = synthetic_cells((40, 40), seed=2)[0]
    single = segmentation.segment(im)
    stack = segmentation.segment_stack(np.stack([im, im]), jobs=2)
    given = segmentation.segment(im, threads=1)
    assert seen == [8, 4, 4, 1]
    np.testing.assert_array_equal(single, given)
    np.testing.assert_array_equal(stack[0], given)


def _through_zarr(im, tmp_path, **settings):
    pytest.importorskip("zarr")
    from test_zarr import _write_image

    path = _write_image(tmp_path / "image.zarr", np.stack([im])[:, None], "tcyx")
    segmentation.segment_zarr(path, force=True, **settings)


def _through_the_widget(im, tmp_path, **settings):
    from segmentation import RunSettings
    from segmentation._cancel import Cancellation
    from segmentation._napari._work import segment_frames

    list(segment_frames([im], RunSettings(**settings), Cancellation()))


WAYS_IN = {
    "segment": lambda im, tmp_path, **s: segmentation.segment(im, **s),
    "segment_stack": lambda im, tmp_path, **s: segmentation.segment_stack(im[None], **s),
    "segment_channels": lambda im, tmp_path, **s: segmentation.segment_channels(im, im, **s),
    "segment_zarr": _through_zarr,
    "the widget": _through_the_widget,
}


@pytest.mark.parametrize("way_in", WAYS_IN.values(), ids=WAYS_IN.keys())
def test_every_way_in_takes_the_threads_given(engine_calls, tmp_path, way_in):
    # A large frame gets the cores by default and the threads given when
    # they are: one setting, whichever way the frame came in.
    seen = engine_calls
    im = synthetic_cells((40, 40), seed=2)[0]
    way_in(im, tmp_path, max_iter=3)
    assert seen and min(seen) > 1, seen
    seen.clear()
    way_in(im, tmp_path, max_iter=3, threads=3)
    assert seen and set(seen) == {3}, seen


def engine_threads() -> int:
    """Threads of this process, the engine's workers among them (0 where unknown)."""
    tasks = Path("/proc/self/task")
    return len(list(tasks.iterdir())) if tasks.exists() else 0


@pytest.mark.parametrize(
    "given, when, fails",
    [(0, 0, False), (3, 0, False), (3, 2, False), (50, 1, False), (3, 1, True)],
)
def test_a_team_that_grows_mid_frame_changes_no_bit(given, when, fails):
    # Spare cores come before the frame's first pass or between two of its
    # iterations; more than the team may take are left to others; a run
    # stopped gives them back as one that ends.
    from segmentation.segmentation import _SpareCores

    im = synthetic_cells((301, 271), seed=5)[0]
    labels, info, posteriors = run(im, 1)
    spare, seen, threads, cancel = _SpareCores(4), [], [], bytearray(1)

    def step(z):
        seen.append(np.array(z, copy=True))
        threads.append(engine_threads())
        if len(seen) == when + 1:
            spare.give(given)
        cancel[0] = fails and len(seen) == when + 3

    if fails:
        with pytest.raises(KeyboardInterrupt):
            _segment(im, intermediate_seg_callback=step, spare=spare, cancel=cancel)
    else:
        other, other_info = _segment(im, intermediate_seg_callback=step, spare=spare)
        np.testing.assert_array_equal(other, labels)
        assert other_info == {**info, "seconds": other_info["seconds"]}
        assert len(seen) == len(posteriors)
    for a, b in zip(seen, posteriors):
        np.testing.assert_array_equal(a, b)
    # The team took three more threads (four in all) once the cores came,
    # and gave the cores back at its end.
    assert threads[-1] - threads[when] == (3 if given else 0) or not threads[0]
    assert spare.available == given


def test_stack_frames_that_grow_onto_idle_workers_change_no_bit(cores, monkeypatch):
    seen = []
    real = _segment

    def spy(*args, **kwargs):
        seen.append(kwargs.get("spare"))
        return real(*args, **kwargs)

    monkeypatch.setattr(_memory, "GROW_FRAME_PIXELS", 100 * 100)
    stack = np.stack([synthetic_cells((301, 271), seed=s)[0] for s in range(5)])
    alone = [segmentation.segment(frame, threads=1, return_report=True) for frame in stack]
    monkeypatch.setattr(segmentation.segmentation, "_segment", spy)
    labels, reports = segmentation.segment_stack(stack, jobs=3, return_report=True)
    # One pool of the run's three cores, handed to every frame's fit (not
    # to the start's trial fits).
    pools = [spare for spare in seen if spare is not None]
    assert len(pools) == 5 and len(set(map(id, pools))) == 1 and pools[0].most == 3
    for frame, (expected, report) in enumerate(alone):
        np.testing.assert_array_equal(labels[frame], expected)
        ours = reports[frame]
        assert ours == replace(report, seconds=ours.seconds, settings=ours.settings)
