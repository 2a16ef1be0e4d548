"""The napari widget on a large frame: how soon Cancel stops it, how soon a closed viewer exits.

Run from the repository root, with the package and its napari extra installed::

    python benchmarks/bench_napari.py            # Cancel at 0.5 s into a run, 3 times
    python benchmarks/bench_napari.py --close    # and one close of each kind
    python benchmarks/bench_napari.py --full     # Cancel at 0.1 to 3 s; three closes of each kind

Without a display a virtual X server is started (``Xvfb``, as the tests do).

Cancel: a shown viewer runs the "Segment cells" widget on a 4096 x 4096
synthetic frame (127 iterations at most) and presses Cancel at a given time
into the run; the figure is the time from Cancel to the widget's worker
being done, median of 3, beside its target of 0.3 s.

Close: a child process opens a viewer with the widget and the same frame,
starts a run, and closes the viewer 3.5 s later; the figure is the time
from the close to the end of the child process, against the same child
closing its viewer with no run. napari and the interpreter take their own
time to shut down, so the difference of the two is the run's share; the
target, 1 s from the close to the exit, is for the whole.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time

from _common import REPO

sys.path.insert(0, str(REPO / "tests"))
from virtual_display import ensure_display  # noqa: E402

SIZE = 4096
CANCEL_TARGET = 0.3
EXIT_TARGET = 1.0

# The child of a close: it prints the moment it closes its viewer.
_CHILD = """
import sys, time
import napari
from qtpy.QtCore import QTimer
from segmentation.data import synthetic_cells

run = sys.argv[1] == "run"
viewer = napari.Viewer(show=True)
_, widget = viewer.window.add_plugin_dock_widget("segmentation", "Segment cells")
layer = viewer.add_image(synthetic_cells(({size}, {size}), seed=5)[0], name="big")
widget._max_iter.value = 127
widget._image.value = layer


def close():
    if run and widget.worker is None:
        print("not running", flush=True)
    print("closed", time.monotonic(), flush=True)
    viewer.close()


def go():
    if run:
        widget.start()
    QTimer.singleShot(3500, close)


QTimer.singleShot(500, go)
napari.run()
"""


def cancel_latencies(times: list[float], repeats: int) -> dict[float, list[float]]:
    """Seconds from Cancel to the worker's end, for Cancel at each of `times` into a run."""
    import napari
    from qtpy.QtWidgets import QApplication

    from segmentation.data import synthetic_cells

    viewer = napari.Viewer(show=True)
    _, widget = viewer.window.add_plugin_dock_widget("segmentation", "Segment cells")
    layer = viewer.add_image(synthetic_cells((SIZE, SIZE), seed=5)[0], name="big")
    widget._max_iter.value = 127
    widget._image.value = layer

    def pump(until: float) -> None:
        while time.monotonic() < until:
            QApplication.processEvents()
            time.sleep(0.002)

    found: dict[float, list[float]] = {}
    for at in times:
        for _ in range(repeats):
            widget.start()
            pump(time.monotonic() + at)
            pressed = time.monotonic()
            widget.cancel()
            while widget.worker is not None:
                QApplication.processEvents()
                time.sleep(0.002)
            found.setdefault(at, []).append(time.monotonic() - pressed)
            if [x.name for x in viewer.layers] != ["big"]:
                raise SystemExit("a cancelled run added a layer")
    viewer.close()
    return found


def close_to_exit(kind: str) -> float:
    """Seconds from the close of a viewer to the end of its process."""
    child = subprocess.Popen(
        [sys.executable, "-c", _CHILD.format(size=SIZE), kind],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    closed = None
    assert child.stdout is not None
    for line in child.stdout:
        if line.startswith("not running"):
            raise SystemExit("the run ended before the close: nothing measured")
        if line.startswith("closed"):
            closed = float(line.split()[1])
    child.wait()
    ended = time.monotonic()
    if closed is None or child.returncode != 0:
        raise SystemExit(f"the viewer's process failed (exit status {child.returncode})")
    return ended - closed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--close", action="store_true", help="also the close of a viewer")
    parser.add_argument("--full", action="store_true", help="more Cancel times, more closes")
    args = parser.parse_args()
    why_not = ensure_display()
    if why_not is not None:
        raise SystemExit(f"no display for Qt: {why_not}")

    times = [0.1, 0.3, 0.5, 1.0, 2.0, 3.0] if args.full else [0.5]
    print(f"Cancel during a {SIZE} x {SIZE} run (median of 3; target {CANCEL_TARGET} s)")
    for at, seconds in cancel_latencies(times, 3).items():
        runs = ", ".join(f"{s:.2f}" for s in seconds)
        print(f"  at {at:.1f} s: stopped {statistics.median(seconds):.2f} s later ({runs})")

    if not (args.close or args.full):
        return
    closes = 3 if args.full else 1
    print(f"\nClose of the viewer, {SIZE} x {SIZE} frame (target {EXIT_TARGET} s to the exit)")
    kinds = {"idle": "no run", "run": "during a run"}
    seconds: dict[str, list[float]] = {kind: [] for kind in kinds}
    for _ in range(closes):  # alternating, against the machine's other work
        for kind in kinds:
            seconds[kind].append(close_to_exit(kind))
    for kind, label in kinds.items():
        runs = ", ".join(f"{s:.2f}" for s in seconds[kind])
        print(f"  {label}: exit {statistics.median(seconds[kind]):.2f} s after the close ({runs})")


if __name__ == "__main__":
    main()
