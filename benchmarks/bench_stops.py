"""Rows per file in a batch's tables after each kind of stop and a rerun.

A batch of FILES stacks of FRAMES frames, with ``--stats`` and
``--measurements``, is stopped by SIGINT, SIGTERM, SIGHUP or SIGKILL once
STOP_AFTER files are done, then run again. A cluster task that ran twice
(its outputs written, its result lost) and tables asked for only on the
rerun are shown too. Printed for each: the exit status of the stopped run,
temporaries left, and the rows per file of stats.csv (one per frame
expected) and the cells per file of cells.csv counted once each (the rows
of a file repeated, expected 0), beside the target of exactly one row set
per file.

    python benchmarks/bench_stops.py
"""

from __future__ import annotations

import csv
import os
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import numpy as np
import tifffile

from segmentation.data import synthetic_cells

FILES, FRAMES, STOP_AFTER = 6, 2, 3
ARGS = ["--max-iter", "40", "-j", "1"]
TABLES = ["--stats", "--measurements"]


def command(plate: Path, results: Path, *extra: str) -> list[str]:
    return [sys.executable, "-m", "segmentation", str(plate), "-o", str(results), *ARGS, *extra]


def rows(path: Path) -> list[dict[str, str]]:
    with open(path, newline="", encoding="utf-8-sig") as file:
        return list(csv.DictReader(file))


def tally(results: Path) -> str:
    stats = Counter(os.path.basename(r["file"]) for r in rows(results / "stats.csv"))
    cells = rows(results / "cells.csv")
    repeated = sum(
        n - 1 for n in Counter((r["file"], r["frame"], r["id"]) for r in cells).values()
    )
    files = {os.path.basename(r["file"]) for r in cells}
    per_file = sorted(set(stats.values()))
    return (
        f"stats rows per file {per_file} over {len(stats)} files; cells of {len(files)} "
        f"files, {repeated} repeated"
    )


def stopped(plate: Path, results: Path, number: signal.Signals) -> tuple[int, int, int]:
    """Stop a batch with `number` once STOP_AFTER files are done.

    Its status, the temporaries it left and the files in its stats.csv.
    """
    process = subprocess.Popen(
        command(plate, results, *TABLES),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        cwd=plate.parent,
    )
    last = results / f"f{STOP_AFTER - 1}_labels.tif"
    while not last.exists():
        if process.poll() is not None:
            break
        time.sleep(0.01)
    process.send_signal(number)
    process.wait()
    left = [n for n in os.listdir(results) if n.startswith(".part-")]
    table = results / "stats.csv"
    files = len({r["file"] for r in rows(table)}) if table.exists() else 0
    return process.returncode, len(left), files


def main() -> None:
    with tempfile.TemporaryDirectory() as temporary:
        root = Path(temporary)
        plate = root / "plate"
        plate.mkdir()
        for index in range(FILES):
            image = synthetic_cells((192, 192), seed=index)[0]
            tifffile.imwrite(plate / f"f{index}.tif", np.stack([image] * FRAMES))
        print(
            f"{FILES} files of {FRAMES} frames; target: {FRAMES} stats rows per file, 0 repeated"
        )
        for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGKILL"):
            results = root / name
            status, left, files = stopped(plate, results, getattr(signal, name))
            rerun = subprocess.run(command(plate, results, *TABLES), capture_output=True, cwd=root)
            print(
                f"{name:8s} status {status:4d}, {left} temporaries, {files} files in stats.csv; "
                f"rerun status "
                f"{rerun.returncode}: {tally(results)}"
            )
        # A cluster's task that ran twice: its outputs written, its result
        # lost, then run again (and skipped), before the batch.
        from segmentation._batch.batch import file_task
        from segmentation._io.tables import record_path
        from segmentation._settings import RunSettings

        results = root / "task-twice"
        results.mkdir()
        outputs = {"labels": str(results / "f0_labels.tif")}
        settings = RunSettings.checked({"max_iter": 40, "jobs": 1}, caller="benchmark")
        for _ in range(2):
            file_task(
                str(plate / "f0.tif"),
                outputs,
                journal=record_path(outputs["labels"]),
                settings=settings,
                tables=("stats", "measurements"),
            )
        rerun = subprocess.run(command(plate, results, *TABLES), capture_output=True, cwd=root)
        print(f"a task that ran twice, status {rerun.returncode}: {tally(results)}")
        results = root / "tables-on-rerun"
        subprocess.run(command(plate, results), capture_output=True, cwd=root, check=True)
        rerun = subprocess.run(command(plate, results, *TABLES), capture_output=True, cwd=root)
        print(f"tables asked for on the rerun, status {rerun.returncode}: {tally(results)}")


if __name__ == "__main__":
    main()
