"""Plates in batch mode: files side by side, their inputs found, and outputs added later."""

import multiprocessing
import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest
import tifffile

from segmentation import cli
from segmentation._batch import batch as _batch
from segmentation._batch import parallel as _parallel
from segmentation._batch.parallel import (
    Budget,
    caught_warnings,
    file_cancel,
    holding,
    run_side_by_side,
)
from segmentation.data import synthetic_cells

SLOWDOWN = float(os.environ.get("TEST_SLOWDOWN", "1"))


@pytest.fixture(scope="module")
def plate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("plate")
    for seed in range(6):
        frames = synthetic_cells((96, 112), seed=seed)[0]
        if seed == 5:  # a stack among the single frames
            frames = np.stack([frames, frames[::-1]])
        tifffile.imwrite(folder / f"field_{seed}.tif", frames)
    (folder / "broken.tif").write_bytes(b"not a tiff")
    return folder


def _batch_of(plate, out, monkeypatch, side_by_side, *more):
    monkeypatch.setattr(_batch, "SIDE_BY_SIDE", side_by_side)
    args = [str(plate), "-o", str(out), "--max-iter", "20", "-q", "--stats", "--measurements"]
    return cli.main([*args, "--overlay", "--objects", *more], prog="segment-cells")


@pytest.mark.parametrize("processes", [False, True], ids=["threads", "processes"])
def test_side_by_side_writes_what_one_after_another_writes(
    tmp_path, plate, monkeypatch, capsys, processes
):
    if processes and not sys.platform.startswith("linux"):
        pytest.skip("files run in processes only on Linux")
    monkeypatch.setattr(_parallel, "can_fork", lambda: processes)
    serial, parallel = tmp_path / "serial", tmp_path / "parallel"
    assert _batch_of(plate, serial, monkeypatch, False) == 1  # the broken file
    assert _batch_of(plate, parallel, monkeypatch, True, "--jobs", "4") == 1
    names = sorted(p.name for p in serial.iterdir())
    assert names == sorted(p.name for p in parallel.iterdir())
    assert len(names) == 6 * 3 + 2  # labels, objects, overlay per field; the tables
    for name in names:
        assert (serial / name).read_bytes() == (parallel / name).read_bytes(), name
    err = capsys.readouterr().err
    assert err.count("broken.tif") == 2


@pytest.mark.parametrize("processes", [False, True], ids=["threads", "processes"])
def test_files_wait_for_their_share_of_the_memory(processes):
    if processes and not sys.platform.startswith("linux"):
        pytest.skip("files run in processes only on Linux")
    # Counted in memory the worker processes share with this one.
    context = multiprocessing.get_context("fork")
    lock, counts = context.Lock(), context.RawArray("i", 2)  # running, most at once

    def task(size, together):
        with holding(size):
            with lock:
                counts[0] += 1
                counts[1] = max(counts[1], counts[0])
            # Until as many files as may run together have been seen at once,
            # each waits for the others, so that a slow start (a sanitizer, a
            # loaded machine) cannot hide them; a budget that held them back
            # fails the count below after the wait.
            deadline = time.monotonic() + 5 * SLOWDOWN
            while counts[1] < together and time.monotonic() < deadline:
                time.sleep(0.005)
            with lock:
                counts[0] -= 1
        return size

    # Two fit in the budget at once; one larger than it runs alone.
    sizes = [40, 40, 40, 40, 150, 40]
    budget = Budget(100, processes=processes)
    results = run_side_by_side(task, [((s, 2), s) for s in sizes], jobs=6, budget=budget)
    assert results == sizes and counts[1] == 2
    assert budget.held == budget.holders == 0
    counts[1] = 0
    run_side_by_side(task, [((10, 3), 0)] * 6, jobs=3, budget=Budget(None, processes=processes))
    assert counts[1] == 3


@pytest.mark.parametrize("processes", [False, True], ids=["threads", "processes"])
def test_a_stop_stops_the_files_running_and_says_which(processes):
    if processes and not sys.platform.startswith("linux"):
        pytest.skip("files run in processes only on Linux")
    from segmentation import segment

    frame = synthetic_cells((768, 768), seed=3)[0]

    def task(name):
        if name == "quick":
            return "done"
        # Seconds long: only a stop ends it before the quick one is seen.
        segment(frame, max_iter=127, start="fixed", cancel=file_cancel())
        return "finished"

    seen = []

    def on_result(result):
        seen.append(result)
        if result == "done":
            raise KeyboardInterrupt  # as Ctrl-C would land here

    names = ["quick", "a", "b", "c", "never"]
    with pytest.raises(KeyboardInterrupt):
        run_side_by_side(
            task,
            [((n,), n) for n in names],
            jobs=4,
            budget=Budget(None, processes=processes),
            on_result=on_result,
            stopped=lambda name: f"stopped {name}",
        )
    # The running files stopped rather than ran to their end; none started after.
    assert seen[0] == "done" and sorted(seen[1:]) == ["stopped a", "stopped b", "stopped c"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="worker processes: Linux")
def test_a_worker_that_dies_loses_its_file_alone_and_gives_back_its_memory():
    def task(name):
        with holding(60):
            if name == "dies":
                os._exit(3)
            time.sleep(0.02)
        return name

    names = ["dies", "a", "b", "c"]
    budget = Budget(100, processes=True)
    results = run_side_by_side(
        task,
        [((n,), n) for n in names],
        jobs=2,
        budget=budget,
        lost=lambda name, message: f"lost {name}: {message}",
    )
    assert results == ["lost dies: the worker process running it ended (exit status 3)", *"abc"]
    assert budget.held == budget.holders == 0


@pytest.mark.parametrize("number", ["SIGINT", "SIGTERM"])
def test_a_stop_in_a_batch_side_by_side_stops_its_files(tmp_path, number):
    plate, out = tmp_path / "plate", tmp_path / "out"
    plate.mkdir()
    tifffile.imwrite(plate / "a.tif", synthetic_cells((64, 64), seed=1)[0])
    big = synthetic_cells((1024, 1024), seed=2)[0]
    for name in "bcd":
        tifffile.imwrite(
            plate / f"{name}.tif",
            np.stack([big, big[::-1], big[:, ::-1]]),
            photometric="minisblack",
        )
    command = [sys.executable, "-m", "segmentation", str(plate), "-o", str(out), "--jobs", "4"]
    process = subprocess.Popen(
        [*command, "--max-iter", "127", "--start", "fixed", "--stats", "--overlay"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 120 * SLOWDOWN
    while not (out / "a_labels.tif").exists():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    process.send_signal(getattr(signal, number))
    stdout, stderr = process.communicate(timeout=60 * SLOWDOWN)
    assert process.returncode == 128 + getattr(signal, number), stderr
    assert stderr.strip().splitlines()[-1].endswith("interrupted; no output was left half-written")
    assert stdout.strip().splitlines()[-1] == (
        "stopped: 1 done, 3 stopped with nothing written, 0 not started, 0 skipped, "
        "0 failed, of 4 files; a rerun does the rest"
    )
    # The done file whole and in the table; of the stopped ones nothing, not even a temporary.
    assert sorted(p.name for p in out.iterdir()) == ["a_labels.tif", "a_overlay.png", "stats.csv"]


def test_warnings_go_to_the_file_that_raised_them():
    def task(name):
        with caught_warnings() as seen:
            for _ in range(20):
                warnings.warn(f"from {name}", RuntimeWarning, stacklevel=1)
                time.sleep(0.001)
        return {str(w.message) for w in seen}

    with warnings.catch_warnings(record=True) as outside:
        warnings.simplefilter("always")
        got = run_side_by_side(task, [((n,), n) for n in "abcd"], jobs=4, budget=Budget(None))
        warnings.warn("after the batch", RuntimeWarning, stacklevel=1)
    assert got == [{f"from {n}"} for n in "abcd"]
    # The batch leaves the warnings as it found them.
    assert [str(w.message) for w in outside] == ["after the batch"]


def test_earlier_outputs_are_never_inputs(tmp_path, plate, capsys):
    folder = tmp_path / "here"
    folder.mkdir()
    for name in ("field_0.tif", "field_1.tif"):
        (folder / name).write_bytes((plate / name).read_bytes())
    args = ["--max-iter", "20", "-q", "--overlay", "--objects"]
    assert cli.main([str(folder), "-o", str(folder), *args]) == 0
    # Named like outputs but not written here: an input like any other.
    tifffile.imwrite(folder / "raw_labels.tif", synthetic_cells((64, 64), seed=9)[0])
    out = tmp_path / "out"
    assert cli.main([str(folder), "-o", str(out), *args]) == 0
    assert cli.main([str(folder / "*"), "-o", str(tmp_path / "again"), *args]) == 0
    assert sorted(p.name for p in out.iterdir()) == sorted(
        f"{stem}_{kind}"
        for stem in ("field_0", "field_1", "raw_labels")
        for kind in ("labels.tif", "objects.tif", "overlay.png")
    )
    assert sorted(p.name for p in (tmp_path / "again").iterdir()) == sorted(
        p.name for p in out.iterdir()
    )


def test_ome_zarr_containers_are_inputs_of_a_batch(tmp_path, capsys):
    zarr = pytest.importorskip("zarr")
    from segmentation import segment_stack

    frames = np.stack([synthetic_cells((64, 80), seed=s)[0] for s in range(2)])
    for name in ("a.zarr", "b.zarr"):
        group = zarr.open_group(str(tmp_path / "in" / name), mode="w", zarr_format=2)
        group.create_array("0", shape=frames.shape, chunks=(1, 64, 80), dtype="uint16")[...] = (
            frames
        )
        group.attrs["multiscales"] = [
            {
                "version": "0.4",
                "axes": [{"name": n, "type": "time" if n == "t" else "space"} for n in "tyx"],
                "datasets": [
                    {
                        "path": "0",
                        "coordinateTransformations": [{"type": "scale", "scale": [1, 1, 1]}],
                    }
                ],
            }
        ]
    want = segment_stack(frames, max_iter=20)
    for given, out in (
        ([tmp_path / "in" / "a.zarr/"], "one"),
        ([f"{tmp_path / 'in'}/*.zarr"], "pattern"),
        ([tmp_path / "in"], "folder"),
    ):
        assert (
            cli.main([*map(str, given), "-o", str(tmp_path / out), "--max-iter", "20", "-q"]) == 0
        )
        written = sorted(p.name for p in (tmp_path / out).iterdir())
        assert written == (["a_labels.tif"] if out == "one" else ["a_labels.tif", "b_labels.tif"])
        np.testing.assert_array_equal(tifffile.imread(tmp_path / out / "a_labels.tif"), want)


def test_a_finished_batch_grows_by_the_outputs_asked_for(tmp_path, plate, capsys):
    import csv

    source = tmp_path / "in"
    source.mkdir()
    for name in ("field_0.tif", "field_1.tif"):
        (source / name).write_bytes((plate / name).read_bytes())
    out = tmp_path / "out"
    base = [str(source), "-o", str(out), "--max-iter", "20"]
    assert cli.main(base) == 0
    labels = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in out.iterdir()}
    capsys.readouterr()

    assert cli.main([*base, "--overlay", "--measurements"]) == 0
    said = capsys.readouterr().out
    assert "0 done, 2 added" in said
    for name, (data, mtime) in labels.items():  # left exactly as they were
        assert ((out / name).read_bytes(), (out / name).stat().st_mtime_ns) == (data, mtime)
    assert (out / "field_0_overlay.png").is_file() and (out / "field_1_overlay.png").is_file()
    with open(out / "cells.csv", newline="") as table:
        files = {row["file"] for row in csv.DictReader(table)}
    assert len(files) == 2

    # One output lost: made again, alone; the others are not touched.
    (out / "field_1_overlay.png").unlink()
    kept = (out / "field_0_overlay.png").stat().st_mtime_ns
    assert cli.main([*base, "--overlay"]) == 0
    assert "0 done, 1 added" in capsys.readouterr().out
    assert (out / "field_1_overlay.png").is_file()
    assert (out / "field_0_overlay.png").stat().st_mtime_ns == kept

    # Other settings than the existing outputs record: refused, file by file.
    assert cli.main([*base[:-1], "30", "--overlay", "--objects"]) == 1
    err = capsys.readouterr().err
    assert err.count("made with other settings (max_iter 20, not 30)") == 2
    assert not (out / "field_0_objects.tif").exists()


def test_table_rows_say_where_their_frame_is(tmp_path, capsys):
    import csv

    frame = synthetic_cells((64, 64), seed=3)[0]
    stack = np.stack([np.stack([frame, frame[::-1]])] * 2)  # t, z
    tifffile.imwrite(tmp_path / "tz.tif", stack, imagej=True, metadata={"axes": "TZYX"})
    tifffile.imwrite(
        tmp_path / "c.tif", np.stack([frame[::-1], frame]), imagej=True, metadata={"axes": "CYX"}
    )
    tables = ["--stats", "--measurements", "--max-iter", "20", "-q"]
    assert cli.main([str(tmp_path / "tz.tif"), "-o", str(tmp_path / "a"), *tables]) == 0
    assert (
        cli.main([str(tmp_path / "c.tif"), "-o", str(tmp_path / "b"), "--channel", "1", *tables])
        == 0
    )
    for folder, columns, first in (("a", ["t", "z"], ["0", "0"]), ("b", ["c"], ["1"])):
        for name in ("stats.csv", "cells.csv"):
            with open(tmp_path / folder / name, newline="") as table:
                rows = list(csv.DictReader(table))
            assert list(rows[0])[1 : 2 + len(columns)] == ["frame", *columns]
            assert [rows[0][c] for c in columns] == first
        if folder == "a":
            with open(tmp_path / "a" / "stats.csv", newline="") as table:
                places = [(r["frame"], r["t"], r["z"]) for r in csv.DictReader(table)]
            assert places == [("0", "0", "0"), ("1", "0", "1"), ("2", "1", "0"), ("3", "1", "1")]


@pytest.mark.parametrize(
    "side_by_side, more, threads",
    [
        (False, ["--threads", "3"], 3),  # as asked
        (True, ["--threads", "3"], 3),
        # Two files side by side on four cores: a large frame gets its file's two.
        (True, [], 2),
    ],
    ids=["one after another, asked", "side by side, asked", "side by side, chosen"],
)
def test_a_large_frame_gets_the_threads_asked_or_its_files_cores(
    tmp_path, monkeypatch, capsys, side_by_side, more, threads
):
    from segmentation import _stack

    plate = tmp_path / "plate"
    plate.mkdir()
    for seed in range(2):
        tifffile.imwrite(plate / f"f{seed}.tif", synthetic_cells((1024, 1024), seed=seed)[0])
    seen, segment_frame = [], _stack.segment_frame

    def recording(*args, **kwargs):
        seen.append(kwargs.get("threads"))
        return segment_frame(*args, **kwargs)

    monkeypatch.setattr(_stack, "segment_frame", recording)
    monkeypatch.setattr(_parallel, "can_fork", lambda: False)  # seen here
    monkeypatch.setattr(_batch, "SIDE_BY_SIDE", side_by_side)
    args = [str(plate), "-o", str(tmp_path / "out"), "--max-iter", "2", "--jobs", "4", "-q"]
    assert cli.main([*args, *more]) == 0
    assert seen == [threads, threads]
