"""Files of a batch side by side on this machine, as many as the cores and the memory allow.

A plate is mostly single frames, and a frame keeps one core busy, so files
one after another leave the machine idle. Here files run on threads of
this process (the engine releases the interpreter lock), the frames at
once split between them, and each file waits for its share of the memory
before it starts segmenting: the memory planned for it (its frames in
flight, its labels and objects) and its pixels, held until it is written.
"""

from __future__ import annotations

import threading
import warnings
from collections.abc import Iterator
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from contextlib import contextmanager
from typing import Any, Callable

import numpy as np

__all__ = ["Budget", "caught_warnings", "file_bytes", "file_share", "holding", "run_side_by_side"]

# What the thread running a file may use: its frames at once and the
# batch's memory budget.
_local = threading.local()


class Budget:
    """Bytes of memory shared by the files in flight; each waits for its part.

    A file that needs more than the whole budget runs when it is alone, so
    that every file runs (its own plan then lowers its frames at once, or
    refuses it with a MemoryError, as in a serial batch).
    """

    def __init__(self, total: int | None) -> None:
        self.total, self.held, self.holders = total, 0, 0
        self._changed = threading.Condition()

    @contextmanager
    def hold(self, count: int) -> Iterator[None]:
        if self.total is None:
            yield
            return
        with self._changed:
            while self.holders and self.held + count > self.total:
                self._changed.wait()
            self.held += count
            self.holders += 1
        try:
            yield
        finally:
            with self._changed:
                self.held -= count
                self.holders -= 1
                self._changed.notify_all()


def file_share() -> int | None:
    """Frames at once for the file on this thread, or None outside a parallel batch."""
    return getattr(_local, "share", None)


@contextmanager
def holding(count: int) -> Iterator[None]:
    """Hold `count` bytes of the batch's budget while the file is segmented and written."""
    budget = getattr(_local, "budget", None)
    if budget is None:
        yield
        return
    with budget.hold(count):
        yield


@contextmanager
def caught_warnings() -> Iterator[list]:
    """Every warning raised inside, recorded in the list it gives, none shown.

    As ``warnings.catch_warnings(record=True)`` with the filter "always",
    but safe on the threads of a parallel batch: that one swaps the
    module's global state, which threads entering and leaving it at
    different times would leave wrong. There the batch's thread sends each
    warning to the list of the thread that raised it.
    """
    if getattr(_local, "budget", None) is None:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            yield seen
        return
    outer, seen = getattr(_local, "caught", None), []
    _local.caught = seen
    try:
        yield seen
    finally:
        _local.caught = outer


@contextmanager
def _warnings_by_thread() -> Iterator[None]:
    """Warnings of a thread inside `caught_warnings` go to its list; others as before."""
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        previous = warnings.showwarning

        def show(message, category, filename, lineno, file=None, line=None):
            seen = getattr(_local, "caught", None)
            if seen is None:
                previous(message, category, filename, lineno, file, line)
            else:
                seen.append(
                    warnings.WarningMessage(message, category, filename, lineno, file, line)
                )

        warnings.showwarning = show
        yield


def file_bytes(images: Any, frames_at_once: int, *, prepared: bool, objects: bool) -> int:
    """Memory a file holds while it is segmented and written, besides what is planned.

    Its pixels (none for frames read one at a time), its labels (and
    objects), and the frames in flight.
    """
    from .._memory import frame_bytes

    count, rows, columns = (int(n) for n in images.shape)
    held = images.dtype.itemsize if isinstance(images, np.ndarray) else 0
    per_pixel = held + 1 + (8 if objects else 0)
    in_flight = min(count, frames_at_once) * frame_bytes(rows, columns, prepared=prepared)
    return count * rows * columns * per_pixel + in_flight


def run_side_by_side(
    function: Callable[..., Any],
    tasks: list[tuple[tuple[Any, ...], Any]],
    *,
    jobs: int,
    budget: Budget,
    on_result: Callable[[Any], None] | None = None,
) -> list[Any]:
    """``function(*arguments)`` for each task, `jobs` frames at once over the files.

    As many files run at once as `jobs` (and the number of files) allow,
    each with ``jobs // files at once`` frames at once. `on_result` is
    called on this thread with each result as it arrives; the results come
    back in the order of `tasks`. On an interrupt no file starts, the
    running ones end (each writes all its outputs or none) and the
    interrupt goes on.
    """
    at_once = max(1, min(jobs, len(tasks)))
    share = max(1, jobs // at_once)
    results: list[Any] = [None] * len(tasks)

    def one(arguments: tuple[Any, ...]) -> Any:
        _local.share, _local.budget = share, budget
        try:
            return function(*arguments)
        finally:
            _local.share = _local.budget = None

    pool = ThreadPoolExecutor(max_workers=at_once, thread_name_prefix="segment-file")
    pending: dict[Any, int] = {}
    started = 0
    with _warnings_by_thread():
        try:
            # No more files are started than run at once, so that a stop
            # leaves no queue to drain.
            while started < len(tasks) or pending:
                while started < len(tasks) and len(pending) < at_once:
                    pending[pool.submit(one, tasks[started][0])] = started
                    started += 1
                finished, _ = wait(list(pending), return_when=FIRST_COMPLETED)
                for future in finished:
                    index = pending.pop(future)
                    results[index] = future.result()
                    if on_result is not None:
                        on_result(results[index])
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    return results
