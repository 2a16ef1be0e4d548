"""Small files that claim huge images, and a pipe: how fast and in how little memory they fail.

Each file is made in a temporary folder and given to the command line in a
process of its own, three times in turn. Printed for each: the median time
from the call of the command line's `main` to its refusal (the package
and its engine already imported), the whole command's wall time (the
interpreter's start and the imports included), and the process's peak resident memory, beside
the targets of 1 s and 100 MB.

    python benchmarks/bench_hostile_files.py
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import tifffile

TARGET_SECONDS = 1.0
TARGET_MB = 100.0
RUNS = 3

# The child: import first (the engine too, whose import in an editable
# install checks the build, about a second), then time `main` alone; print
# the time, the exit status and the peak resident memory (VmHWM, in KiB).
CHILD = """
import sys, time
import segmentation.segmentation, tifffile
from segmentation import cli
started = time.perf_counter()
status = cli.main(sys.argv[1:], prog="segment-cells")
elapsed = time.perf_counter() - started
peak = [l for l in open("/proc/self/status") if l.startswith("VmHWM")][0].split()[1]
print(elapsed, status, peak)
"""


def ome_claiming_time_points(path: Path, count: int = 10**9) -> None:
    """A one-plane OME-TIFF whose XML claims `count` time points."""
    xml = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">'
        '<Image ID="Image:0"><Pixels ID="Pixels:0" DimensionOrder="XYCZT" Type="uint16" '
        f'SizeX="16" SizeY="16" SizeC="1" SizeZ="1" SizeT="{count}">'
        '<Channel ID="Channel:0:0" SamplesPerPixel="1"/>'
        f'<TiffData IFD="0" PlaneCount="{count}"/></Pixels></Image></OME>'
    )
    tifffile.imwrite(path, np.zeros((16, 16), np.uint16), description=xml, metadata=None)


def zlib_tiled_giant(path: Path, side: int = 65536) -> None:
    """A `side` x `side` uint16 image of zero tiles, zlib-compressed: a few MB."""
    tile = np.zeros((1024, 1024), np.uint16)
    count = (side // 1024) ** 2
    tifffile.imwrite(
        path,
        (tile for _ in range(count)),
        shape=(side, side),
        dtype=np.uint16,
        tile=(1024, 1024),
        compression="zlib",
    )


def run(folder: Path, name: str) -> tuple[float, float, int, float]:
    """(seconds in main, seconds of the command, exit status, peak MB) of one refusal."""
    started = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", CHILD, name, "out.tif"],
        capture_output=True,
        text=True,
        cwd=folder,
        timeout=120,
    )
    wall = time.perf_counter() - started
    inside, status, peak = done.stdout.split()
    if (folder / "out.tif").exists():
        raise SystemExit(f"{name}: an output was written")
    return float(inside), wall, int(status), int(peak) / 1024


def main() -> None:
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        files = {
            "OME-TIFF claiming 1e9 time points": "claims.ome.tif",
            "zlib-tiled 65536x65536 TIFF": "tiled.tif",
            "a FIFO": "pipe.tif",
        }
        ome_claiming_time_points(folder / files["OME-TIFF claiming 1e9 time points"])
        zlib_tiled_giant(folder / files["zlib-tiled 65536x65536 TIFF"])
        os.mkfifo(folder / files["a FIFO"])
        figures: dict[str, list[tuple[float, float, int, float]]] = {k: [] for k in files}
        for _ in range(RUNS):  # in turn, so that the load falls alike on each
            for what, name in files.items():
                figures[what].append(run(folder, name))
        print(f"{'file':36s} {'size':>10s} {'main':>8s} {'command':>8s} {'peak':>8s}  status")
        for what, name in files.items():
            path = folder / name
            size = "pipe" if what == "a FIFO" else f"{path.stat().st_size:,} B"
            inside = statistics.median(f[0] for f in figures[what])
            wall = statistics.median(f[1] for f in figures[what])
            peak = max(f[3] for f in figures[what])
            status = {f[2] for f in figures[what]}
            print(f"{what:36s} {size:>10s} {inside:7.3f}s {wall:7.2f}s {peak:6.1f}MB  {status}")
        print(
            f"targets: refused within {TARGET_SECONDS:.0f} s (main), peak under "
            f"{TARGET_MB:.0f} MB; medians of {RUNS} runs, peak the largest"
        )


if __name__ == "__main__":
    main()
