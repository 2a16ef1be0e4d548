"""Memory planning: frames at once, refusal before allocating, the sources."""

from __future__ import annotations

import math
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest

from segmentation import _memory, segment_stack
from segmentation import segmentation as native
from segmentation.data import synthetic_cells

SHAPE = (96, 96)


def offering(target: int) -> int:
    """An available memory whose planned part is just above `target` bytes."""
    available = target + _memory.RESERVE_MINIMUM
    if _memory.usable(available) < target:
        available = math.ceil(target / (1 - _memory.RESERVE_FRACTION)) + 1
    assert target <= _memory.usable(available) < target + 16
    return available


def fake_memory(monkeypatch, available):
    monkeypatch.setattr(_memory, "available_memory", lambda: available)


@pytest.fixture
def concurrency(monkeypatch):
    """Counts the frames inside the engine at the same time."""
    real = native._segment
    lock = threading.Lock()
    state = {"now": 0, "most": 0, "calls": 0}

    def counted(frame, *args, **kwargs):
        # The short trial fits that choose a frame's start run on a
        # sub-sample of it, one after the other and before its fit.
        if frame.shape != SHAPE:
            return real(frame, *args, **kwargs)
        with lock:
            state["now"] += 1
            state["calls"] += 1
            state["most"] = max(state["most"], state["now"])
        try:
            time.sleep(0.05)  # long enough for every worker to be inside at once
            return real(frame, *args, **kwargs)
        finally:
            with lock:
                state["now"] -= 1

    monkeypatch.setattr(native, "_segment", counted)
    return state


@pytest.fixture(scope="module")
def stack():
    return np.stack([synthetic_cells(SHAPE, seed=seed)[0] for seed in range(6)])


def stack_need(frames: int, at_once: float) -> int:
    per_frame = _memory.frame_bytes(*SHAPE)
    return int(frames * SHAPE[0] * SHAPE[1] + at_once * per_frame)


def test_fewer_frames_at_once_when_memory_is_short(monkeypatch, stack, concurrency):
    fake_memory(monkeypatch, offering(stack_need(len(stack), 2.5)))
    plan = _memory.plan_frames(*SHAPE, 6, frames=len(stack))
    assert (plan.frames_at_once, plan.limited_by_memory) == (2, True)
    labels = segment_stack(stack, max_iter=5)
    assert concurrency["most"] == 2 and concurrency["calls"] == len(stack)
    # The plan only limits how many run at once, never what they give.
    monkeypatch.setattr(_memory, "available_memory", lambda: None)
    np.testing.assert_array_equal(segment_stack(stack, jobs=1, max_iter=5), labels)


def test_all_jobs_run_when_memory_allows(monkeypatch, stack, concurrency):
    fake_memory(monkeypatch, offering(stack_need(len(stack), 6)))
    segment_stack(stack, jobs=3, max_iter=5)
    assert concurrency["most"] == 3
    assert not _memory.plan_frames(*SHAPE, 3, frames=len(stack)).limited_by_memory


def test_progress_bar_names_the_memory_limit(monkeypatch, stack, capsys):
    fake_memory(monkeypatch, offering(stack_need(3, 2.5)))
    segment_stack(stack[:3], progress=True, max_iter=3)
    assert "segmenting (2 at once: memory)" in capsys.readouterr().err


@pytest.mark.parametrize(
    "frames, message",
    [
        (
            1,
            r"^a 2048x2048 frame needs 411 MB of working memory, but only 292 MB is available "
            r"\(560 MB free, less a reserve\)$",
        ),
        (
            300,
            r"^a 2048x2048 frame needs 411 MB of working memory beside 1.3 GB for the labels of "
            r"300 frames, but only 932 MB is available \(1.2 GB free, less a reserve\)$",
        ),
    ],
)
def test_a_frame_that_cannot_fit_is_refused_before_anything_runs(
    monkeypatch, concurrency, frames, message
):
    # Frames of zeros are never touched: no page of them is ever made resident.
    big = np.zeros((frames, 2048, 2048), np.uint16)
    fake_memory(monkeypatch, int(560e6 if frames == 1 else 1.2e9))
    with pytest.raises(MemoryError, match=message):
        segment_stack(big)
    assert concurrency["calls"] == 0


def test_explicit_jobs_too_large_warns_once(monkeypatch, stack, concurrency):
    fake_memory(monkeypatch, offering(stack_need(len(stack), 2.5)))
    with pytest.warns(RuntimeWarning) as caught:
        segment_stack(stack, jobs=5, max_iter=3)
    assert len(caught) == 1
    assert str(caught[0].message).startswith("jobs=5 lowered to 2: 5 frames of 96x96 at once")
    assert caught[0].filename == __file__  # points at the caller
    assert concurrency["most"] == 2
    # The default number of jobs is lowered quietly.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        segment_stack(stack, max_iter=3)


@pytest.mark.parametrize(
    "jobs, frames, available, expected",
    [
        pytest.param(8, 3, None, (3, False), id="no-limit-known"),
        pytest.param(8, 0, 0, (1, False), id="empty-stack"),
        pytest.param(4, 10, "4.5 frames", (4, False), id="jobs-below-memory"),
        pytest.param(16, 10, "4.5 frames", (4, True), id="memory-below-jobs"),
        pytest.param(16, 3, "4.5 frames", (3, False), id="frames-below-memory"),
        pytest.param(16, 10, "1 frame", (1, True), id="exactly-one"),
        # 32 frames take 3 rounds at 11 to 15 at once: 11 leave cores free.
        pytest.param(15, 32, None, (11, False), id="as-the-rounds-need"),
        pytest.param(15, 32, "12.5 frames", (11, False), id="rounds-below-memory"),
    ],
)
def test_plan_table(monkeypatch, jobs, frames, available, expected):
    if isinstance(available, str):
        available = offering(stack_need(frames, float(available.split()[0])))
    fake_memory(monkeypatch, available)
    plan = _memory.plan_frames(*SHAPE, jobs, frames=frames)
    assert (plan.frames_at_once, plan.limited_by_memory) == expected
    assert plan.bytes_per_frame == _memory.frame_bytes(*SHAPE)


def test_frame_figure_counts_the_engine_and_python_arrays():
    rows, cols = 1000, 700
    engine = native._working_bytes(rows, cols)
    # 9 doubles a pixel, and a row's buffers and each block's sums besides.
    assert 72 * rows * cols < engine < 72 * rows * cols + 128 * 1024
    # Each thread beyond the first has row buffers of its own, nothing more.
    threads = native._working_bytes(rows, cols, 4)
    assert 0 < threads - engine < 3 * 12 * (cols + 6) * 8
    # The binding's copies and labels, 4 B/px, and the largest Python step.
    assert _memory.frame_bytes(rows, cols) == engine + (4 + 22) * rows * cols
    assert (
        _memory.frame_bytes(rows, cols, prepared=True, callback=True)
        == engine + (30 + 22) * rows * cols
    )
    assert _memory.frame_bytes(rows, cols, objects=True) == engine + (4 + 44) * rows * cols
    with pytest.raises(ValueError, match="rows and cols must be between 0 and"):
        native._working_bytes(-1, 5)


# ---- the sources ---------------------------------------------------------------

MEMINFO = "MemTotal:       24000000 kB\nMemFree:  1000 kB\nMemAvailable:   3000000 kB\n"


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.mark.parametrize(
    "files, expected",
    [
        pytest.param({"proc/cgroup": "0::/user.slice/job\n"}, None, id="v2-no-limit-files"),
        pytest.param(
            {
                "proc/cgroup": "0::/job\n",
                "sys/cgroup.controllers": "memory\n",
                "sys/job/memory.max": "max\n",
                "sys/job/memory.current": "5000\n",
            },
            None,
            id="v2-max",
        ),
        pytest.param(
            {
                "proc/cgroup": "0::/job\n",
                "sys/cgroup.controllers": "memory\n",
                "sys/job/memory.max": "1000000\n",
                "sys/job/memory.current": "300000\n",
                "sys/job/memory.stat": "anon 200000\ninactive_file 50000\nactive_file 9\n",
            },
            750000,
            id="v2-number",
        ),
        pytest.param(
            {
                "proc/cgroup": "0::/outer/inner\n",
                "sys/cgroup.controllers": "memory\n",
                "sys/outer/memory.max": "400000\n",
                "sys/outer/memory.current": "350000\n",
                "sys/outer/inner/memory.max": "max\n",
                "sys/outer/inner/memory.current": "100\n",
            },
            50000,
            id="v2-limit-above",
        ),
        pytest.param(
            {
                "proc/cgroup": "0::/\n",
                "sys/cgroup.controllers": "memory\n",
                "sys/memory.max": "800000\n",
                "sys/memory.current": "200000\n",
            },
            600000,
            id="v2-container-root",
        ),
        pytest.param(
            {
                "proc/cgroup": "4:memory:/docker/abc\n3:cpu:/\n0::/\n",
                "sys/memory/docker/abc/memory.limit_in_bytes": "2000000\n",
                "sys/memory/docker/abc/memory.usage_in_bytes": "1500000\n",
                "sys/memory/docker/abc/memory.stat": "cache 9\ntotal_inactive_file 100000\n",
            },
            600000,
            id="v1",
        ),
        pytest.param(
            {
                "proc/cgroup": "4:memory:/docker/abc\n",
                "sys/memory/docker/abc/memory.limit_in_bytes": "9223372036854771712\n",
                "sys/memory/docker/abc/memory.usage_in_bytes": "1500000\n",
            },
            None,
            id="v1-unlimited",
        ),
        pytest.param(
            {
                "proc/cgroup": "0::/job\n",
                "sys/cgroup.controllers": "memory\n",
                "sys/job/memory.max": "1000\n",
                "sys/job/memory.current": "5000\n",
            },
            0,
            id="v2-over-its-limit",
        ),
        pytest.param({"proc/cgroup": "garbage\n"}, None, id="unreadable"),
    ],
)
def test_cgroup_sources(tmp_path, files, expected):
    write(tmp_path, files)
    assert _memory.cgroup_available(tmp_path / "proc/cgroup", tmp_path / "sys") == expected


def test_missing_files_mean_no_limit(tmp_path):
    assert _memory.cgroup_available(tmp_path / "none", tmp_path / "none") is None
    assert _memory.meminfo_available(tmp_path / "none") is None


@pytest.mark.parametrize(
    "text, expected",
    [
        (MEMINFO, 3000000 * 1024),
        ("MemTotal: 100 kB\nMemFree: 50 kB\n", None),  # kernels before 3.14
        ("MemAvailable: lots\n", None),
    ],
)
def test_meminfo_source(tmp_path, text, expected):
    (tmp_path / "meminfo").write_text(text)
    assert _memory.meminfo_available(tmp_path / "meminfo") == expected


@pytest.mark.parametrize(
    "limit, expected", [(resource.RLIM_INFINITY, None), (10**9, 10**9 - 1000 * 4096), (10, 0)]
)
def test_address_space_source(monkeypatch, tmp_path, limit, expected):
    (tmp_path / "statm").write_text("1000 200 30 4 0 50 0\n")
    monkeypatch.setattr(resource, "getrlimit", lambda which: (limit, resource.RLIM_INFINITY))
    monkeypatch.setattr(_memory.os, "sysconf", lambda name: 4096)
    assert _memory.address_space_available(tmp_path / "statm") == expected


def test_available_memory_is_the_least_source(monkeypatch):
    monkeypatch.setattr(_memory, "meminfo_available", lambda: 5000)
    monkeypatch.setattr(_memory, "cgroup_available", lambda: None)
    monkeypatch.setattr(_memory, "address_space_available", lambda: 3000)
    assert _memory.available_memory() == 3000
    monkeypatch.setattr(_memory, "address_space_available", lambda: None)
    monkeypatch.setattr(_memory, "meminfo_available", lambda: None)
    assert _memory.available_memory() is None


# ---- a real run under an address-space limit -------------------------------------

# Imports everything the run will need, then limits the address space to the
# virtual size so far plus a budget, and runs the command line.
CHILD = textwrap.dedent(
    """
    import os, resource, sys
    import numpy, tifffile, tqdm.auto, skimage.filters, skimage.measure
    import segmentation.segmentation
    from segmentation import cli

    budget, argv = int(sys.argv[1]), sys.argv[2:]
    with open("/proc/self/statm") as statm:
        vsize = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (vsize + budget, resource.RLIM_INFINITY))
    sys.exit(cli.main(argv, prog="segment-cells"))
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize(
    "shape, budget, refused",
    [
        pytest.param((6, 512, 512), 800 * 2**20, False, id="fits-fewer-at-once"),
        pytest.param((1, 2048, 2048), 300 * 2**20, True, id="frame-too-large"),
    ],
)
def test_run_under_an_address_space_limit(tmp_path, shape, budget, refused):
    import tifffile

    frames = [synthetic_cells(shape[1:], seed=seed)[0] for seed in range(shape[0])]
    source, output = tmp_path / "stack.tif", tmp_path / "labels.tif"
    tifffile.imwrite(source, np.stack(frames))
    run = subprocess.run(
        [sys.executable, "-c", CHILD, str(budget), str(source), str(output), "--quiet"],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
    )
    assert run.returncode >= 0, f"killed by {signal.Signals(-run.returncode).name}"
    if refused:
        assert run.returncode == 1
        assert run.stderr.startswith(
            "segment-cells: error: out of memory: a 2048x2048 frame needs "
        )
        assert "MB of working memory, but only" in run.stderr
        assert run.stderr.count("\n") == 1 and not output.exists()
    else:
        assert run.returncode == 0, run.stderr
        assert tifffile.imread(output).shape == shape
