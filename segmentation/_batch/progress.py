"""Progress of the command line: bars on a terminal, plain lines in a log."""

from __future__ import annotations

import sys
import threading
import time
from typing import Callable

import numpy as np

# Without a terminal (a log file, a cluster job) a line goes to standard
# error at most this often, in seconds.
PLAIN_INTERVAL = 10.0
# How often the bar of a single frame reads the engine's iteration count.
COUNTER_INTERVAL = 0.1


class Progress:
    """How far the segmentation of one file has come.

    On a terminal a bar over the frames of a stack, or over the rounds of
    fitting of a single frame; the number of rounds is not known ahead (the
    fit usually converges long before its bound), so that bar counts and
    shows its rate without pretending to know the end. Without a terminal a
    plain line on standard error every `PLAIN_INTERVAL` seconds while the
    work lasts. Nothing with `quiet`.

    Parameters
    ----------
    prog : str
        Name of the program, at the start of plain lines.
    name : str
        What is segmented (the input file).
    frames : int
        Number of frames.
    describe : callable
        `Plan.describe`: adds "N at once: memory" when memory limited it.
    quiet : bool
        Show nothing.
    """

    def __init__(
        self, prog: str, name: str, frames: int, describe: Callable[[str], str], quiet: bool
    ) -> None:
        self.prog, self.name, self.frames = prog, name, frames
        self.describe = describe
        self.quiet = quiet
        self.terminal = not quiet and sys.stderr.isatty()
        self.done = 0
        self.started = time.perf_counter()
        self._bar = None
        self._stop = threading.Event()
        self._ticker: threading.Thread | None = None
        self._rounds = np.zeros(1, np.uint32)

    # The engine's hooks --------------------------------------------------

    @property
    def iteration_counter(self) -> Callable[[int], np.ndarray] | None:
        """For `run_frames`: a bar over the rounds of a single frame on a terminal.

        The engine counts the rounds in a small array that a thread of the
        bar reads every `COUNTER_INTERVAL` seconds: the fit hands over no
        posteriors and keeps running without the interpreter lock.
        """
        if not self.terminal or self.frames != 1:
            return None
        return lambda index: self._rounds

    def _follow_rounds(self) -> None:
        shown = 0
        while True:
            stopping = self._stop.wait(COUNTER_INTERVAL)
            done = int(self._rounds[0])
            if done > shown:
                self._bar.update(done - shown)
                shown = done
            if stopping:
                return

    def frame_done(self, index: int) -> None:
        """For `run_frames`: one more frame finished."""
        self.done += 1
        if self._bar is not None and self.frames != 1:
            self._bar.update()

    # Showing -------------------------------------------------------------

    def line(self) -> str:
        """The plain progress line."""
        elapsed = time.perf_counter() - self.started
        what = self.describe(f"{self.done}/{self.frames} frames")
        return f"{self.prog}: {self.name}: segmenting, {what} done, {elapsed:.0f} s"

    def _tick(self) -> None:
        while not self._stop.wait(PLAIN_INTERVAL):
            print(self.line(), file=sys.stderr, flush=True)

    def __enter__(self) -> Progress:
        self.started = time.perf_counter()
        if self.terminal:
            from tqdm.auto import tqdm  # type: ignore[import-untyped]

            if self.frames == 1:
                desc, unit, total = self.describe(f"{self.name}: rounds"), "round", None
            else:
                desc, unit, total = self.describe(self.name), "frame", self.frames
            self._bar = tqdm(total=total, desc=desc, unit=unit, leave=False)
            if self.frames == 1:
                self._ticker = threading.Thread(target=self._follow_rounds, daemon=True)
                self._ticker.start()
        elif not self.quiet:
            self._ticker = threading.Thread(target=self._tick, daemon=True)
            self._ticker.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        if self._ticker is not None:
            self._ticker.join()
        if self._bar is not None:
            self._bar.close()
