"""A batch stopped in every way, then run again: whole outputs, no temporaries, rows once."""

import csv
import os
import signal
import subprocess
import sys
import time
from collections import Counter

import numpy as np
import pytest
import tifffile

from segmentation import cli
from segmentation._batch.batch import file_task
from segmentation._io.tables import record_path
from segmentation._settings import RunSettings
from segmentation.data import synthetic_cells

FILES = ("a", "b", "c", "d")
FRAMES = 2
ARGS = ["--max-iter", "40", "-j", "1"]
TABLES = ["--stats", "--measurements"]
SLOWDOWN = float(os.environ.get("TEST_SLOWDOWN", "1"))


@pytest.fixture
def plate(tmp_path):
    folder = tmp_path / "plate"
    folder.mkdir()
    for seed, name in enumerate(FILES):
        image = synthetic_cells((192, 192), seed=seed)[0]
        tifffile.imwrite(folder / f"{name}.tif", np.stack([image] * FRAMES))
    return folder


def _rows(path):
    with open(path, newline="", encoding="utf-8-sig") as file:
        return list(csv.DictReader(file))


def _check_whole(plate, results):
    """Every file once in each table, every output readable, nothing hidden left."""
    names = sorted(os.listdir(results))
    assert not [n for n in names if n.startswith(".")], names
    for name in FILES:
        assert tifffile.imread(results / f"{name}_labels.tif").shape[0] == FRAMES
    stats = _rows(results / "stats.csv")
    per_file = Counter(os.path.basename(row["file"]) for row in stats)
    assert per_file == {f"{name}.tif": FRAMES for name in FILES}
    assert all(row["nuclei"] for row in stats)
    cells = _rows(results / "cells.csv")
    assert {os.path.basename(row["file"]) for row in cells} == {f"{n}.tif" for n in FILES}
    keys = Counter((row["file"], row["frame"], row["id"]) for row in cells)
    assert max(keys.values()) == 1
    return len(stats), len(cells)


def _command(plate, results, *extra):
    return [sys.executable, "-m", "segmentation", str(plate), "-o", str(results), *ARGS, *extra]


@pytest.mark.parametrize("when", ["after one file", "after three files"])
@pytest.mark.parametrize("number", ["SIGINT", "SIGTERM", "SIGHUP", "SIGKILL"])
def test_a_stopped_batch_resumes_with_one_row_set_per_file(plate, tmp_path, number, when):
    results = tmp_path / "results"
    process = subprocess.Popen(
        _command(plate, results, *TABLES), stderr=subprocess.PIPE, text=True, cwd=tmp_path
    )
    done = 1 if when == "after one file" else 3
    deadline = time.monotonic() + 120 * SLOWDOWN
    while not (results / f"{FILES[done - 1]}_labels.tif").exists():
        assert process.poll() is None, process.stderr.read()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    code = getattr(signal, number)
    process.send_signal(code)
    _, stderr = process.communicate(timeout=60 * SLOWDOWN)
    if code == signal.SIGKILL:
        assert process.returncode == -code
    elif process.returncode != 0:  # the last file may have been done already
        assert process.returncode == 128 + code, stderr
        assert stderr.strip().splitlines() == [
            "python -m segmentation: interrupted; no output was left half-written"
        ]
        assert not [n for n in os.listdir(results) if n.startswith(".part-")]
        # The files done before the stop are in the tables already.
        finished = {os.path.basename(r["file"]) for r in _rows(results / "stats.csv")}
        assert {f"{n}.tif" for n in FILES[:done]} <= finished
    rerun = subprocess.run(
        _command(plate, results, *TABLES), capture_output=True, text=True, cwd=tmp_path
    )
    assert rerun.returncode == 0, rerun.stderr
    _check_whole(plate, results)


def test_tables_asked_for_on_a_rerun_and_a_task_that_ran_twice(plate, tmp_path, capsys):
    results = tmp_path / "results"
    results.mkdir()
    # A cluster's task for a.tif that finished, but whose result was lost:
    # its outputs are there, and the rerun of the task skips it.
    outputs = {"labels": str(results / "a_labels.tif")}
    settings = RunSettings.checked({"max_iter": 40, "jobs": 1}, caller="test")
    for _ in range(2):
        file_task(
            str(plate / "a.tif"),
            outputs,
            journal=record_path(outputs["labels"]),
            settings=settings,
            tables=("stats", "measurements"),
        )
    argv = [str(a) for a in (plate, "-o", results, *ARGS)]
    # b.tif done without any table first.
    assert cli.main([str(plate / "b.tif"), "-o", str(results), *ARGS]) == 0
    assert cli.main([*argv, *TABLES], prog="segment-cells") == 0
    out = capsys.readouterr().out
    # b.tif has no rows anywhere, so it is segmented again for them, its
    # labels left as they are; a.tif's rows come from its record.
    assert "2 done, 1 added (missing outputs made), 1 skipped" in out
    _check_whole(plate, results)

    # A table saved again by a spreadsheet, with a byte-order mark, resumes.
    stats = results / "stats.csv"
    stats.write_bytes(b"\xef\xbb\xbf" + stats.read_bytes())
    assert cli.main([*argv, *TABLES], prog="segment-cells") == 0
    assert "0 done, 4 skipped" in capsys.readouterr().out
    _check_whole(plate, results)
