"""Working memory kept from frame to frame: nothing of one frame reaches the next."""

import numpy as np
import pytest

from segmentation import segment, segment_stack
from segmentation import segmentation as native
from segmentation.data import synthetic_cells


@pytest.fixture(scope="module")
def frames():
    # Two sizes and unlike contents; the third is the first's size again.
    return [
        synthetic_cells((160, 160), seed=0)[0],
        synthetic_cells((97, 131), seed=5)[0],
        synthetic_cells((160, 160), seed=2)[0],
    ]


def run(frame, workspace, options):
    """Labels, report (without its time) and the posteriors of every iteration."""
    seen = []
    labels, report = native._segment(
        frame, intermediate_seg_callback=seen.append, workspace=workspace, **options
    )
    del report["seconds"]
    return labels, report, seen


START = [[10, 300, 9000, 14000, 40000], [4e5, 1e6, 4e6, 4e6, 9e6], [0.6, 0.3, 0.1]]


@pytest.mark.parametrize(
    "options",
    [
        pytest.param({}, id="counted-start"),
        pytest.param({"start": START}, id="given-start"),
        pytest.param({"max_iter": 1}, id="one-iteration"),
        pytest.param({"max_iter": -1}, id="no-iteration"),
    ],
)
def test_frames_through_one_workspace_give_fresh_runs_bits(frames, options):
    fresh = [run(frame, None, options) for frame in frames]
    workspace = native._Workspace()
    for index in [0, 1, 2, 1, 0, 2]:
        labels, report, seen = run(frames[index], workspace, options)
        want_labels, want_report, want_seen = fresh[index]
        np.testing.assert_array_equal(labels, want_labels)
        assert repr(report) == repr(want_report)  # NaN too, and floats to the bit
        assert len(seen) == len(want_seen)
        for got, want in zip(seen, want_seen):
            assert got.tobytes() == want.tobytes()
    assert workspace.nbytes >= 75 * 160 * 160
    workspace.release()
    assert workspace.nbytes == 0


def test_stack_frames_in_both_orders_match_single_frames(frames):
    a, c = frames[0], frames[2]
    for stack in (np.stack([a, c, a]), np.stack([c, a, c])):
        labels, reports = segment_stack(stack, jobs=1, return_report=True)
        for frame, frame_labels, report in zip(stack, labels, reports):
            alone, alone_report = segment(frame, return_report=True)
            np.testing.assert_array_equal(frame_labels, alone)
            assert report.log_likelihood == alone_report.log_likelihood
            assert report.iterations == alone_report.iterations


def test_a_workspace_serves_one_run_at_a_time(frames):
    workspace = native._Workspace()
    refused = []

    def other_run():
        native._segment(frames[1], workspace=workspace)

    def meanwhile(posteriors):
        for attempt in (other_run, workspace.release):
            try:
                attempt()
            except RuntimeError as error:
                refused.append(str(error))

    native._segment(
        frames[0], max_iter=1, intermediate_seg_callback=meanwhile, workspace=workspace
    )
    assert refused == [
        "the workspace is in use by another segmentation",
        "the workspace is in use by a segmentation",
    ]
    # Free again once the run ended.
    native._segment(frames[1], max_iter=2, workspace=workspace)
    with pytest.raises(TypeError, match="workspace must be a _Workspace or None, got bytearray"):
        native._segment(frames[1], workspace=bytearray(8))


def test_segment_calls_in_a_row_match_fresh_memory(frames, monkeypatch):
    from segmentation import _segment

    # The 512 x 512 frame runs the automatic start's trial fits too; the
    # large one is above the size whose memory is kept.
    order = [synthetic_cells((512, 512), seed=1)[0], *frames, frames[0]]
    monkeypatch.setattr(_segment, "KEEP_PIXELS", 512 * 512)
    order.insert(2, synthetic_cells((600, 500), seed=4)[0])
    kept = [segment(frame, return_report=True) for frame in order]
    monkeypatch.setattr(_segment, "KEEP_PIXELS", 0)
    for frame, (labels, report) in zip(order, kept):
        want_labels, want_report = segment(frame, return_report=True)
        np.testing.assert_array_equal(labels, want_labels)
        assert report.log_likelihood == want_report.log_likelihood
        assert (report.iterations, report.start) == (want_report.iterations, want_report.start)
