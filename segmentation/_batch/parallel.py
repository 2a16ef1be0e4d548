"""Files of a batch side by side on this machine, as many as the cores and the memory allow.

A plate is mostly single frames, and a frame keeps one core busy, so files
one after another leave the machine idle. Here files run side by side, the
frames at once split between them, and each file waits for its share of the
memory before it starts segmenting: the memory planned for it (its frames in
flight, its labels and objects) and its pixels, held until it is written.

Where the system forks cheaply (Linux) and no other thread runs here, the
files run in worker processes forked from this one; else on threads of this
process. The engine releases the interpreter lock, but reading a file, the
steps around its fit and writing its outputs hold it for tens of
milliseconds a file, so threads stop gaining past about eight files at
once, while processes share no lock. Forked workers start with everything
this process has loaded, and get only the index of each file to run.

A stop (Ctrl-C, SIGTERM) also stops the files running: each is handed a
cancel token (`file_cancel`) that its fit watches, and leaves all its
outputs or none.
"""

from __future__ import annotations

import multiprocessing
import os
import pickle
import queue
import signal
import sys
import threading
import time
import warnings
from collections.abc import Iterator
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from contextlib import contextmanager
from multiprocessing.connection import wait as wait_for
from typing import Any, Callable

import numpy as np

from .._cancel import Cancellation, raise_if_set
from .._io.atomic import _signals_held

__all__ = [
    "Budget",
    "caught_warnings",
    "can_fork",
    "file_bytes",
    "file_cancel",
    "file_share",
    "file_workspaces",
    "holding",
    "run_side_by_side",
]

# What the thread running a file may use: its frames at once, the batch's
# memory budget, the token that stops it, and (in a worker process) its slot.
_local = threading.local()
# The stops a worker process leaves to the batch's process, which tells it.
_STOPS = {getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, n)}


def can_fork() -> bool:
    """Whether files may run in worker processes forked from this one.

    Only on Linux (elsewhere forking a process that loaded system
    frameworks is unsafe or slow), and only while no other thread runs
    here: a thread holding a lock at the fork would leave it held for ever
    in the worker.
    """
    return sys.platform.startswith("linux") and threading.active_count() == 1


class Budget:
    """Bytes of memory shared by the files in flight; each waits for its part.

    A file that needs more than the whole budget runs when it is alone, so
    that every file runs (its own plan then lowers its frames at once, or
    refuses it with a MemoryError, as in a serial batch). With `processes`
    the batch's process alone keeps the count: a worker process asks for
    its part over its pipe and waits for the grant. No lock or condition is
    shared with the workers, so that one dying (a crash, the OOM killer),
    even while it waits, leaves nothing for the others to wait on for ever;
    what it held or asked for is given back (`give_back`).
    """

    def __init__(self, total: int | None, *, processes: bool = False) -> None:
        self.total, self.processes = total, processes
        self._changed = threading.Condition()
        # Bytes held, files holding.
        self._state = [0, 0]
        # In the batch's process: what each worker process holds, and the
        # parts asked for and not yet granted, in the order asked.
        self._slots: list[int] | None = None
        self._asks: dict[int, int] = {}

    @property
    def held(self) -> int:
        return int(self._state[0])

    @property
    def holders(self) -> int:
        return int(self._state[1])

    def slots(self, count: int) -> None:
        """Keep what each of `count` worker processes holds; before they are forked."""
        if self.processes:
            self._slots, self._asks = [0] * count, {}

    def _fits(self, count: int) -> bool:
        return not self._state[1] or self._state[0] + count <= self.total

    def _grant(self, slot: int, count: int) -> None:
        self._state[0] += count
        self._state[1] += 1
        self._slots[slot] = count

    def ask(self, slot: int, count: int) -> bool:
        """The worker in `slot` asks for `count` bytes: whether they are granted now."""
        if not self._asks and self._fits(count):
            self._grant(slot, count)
            return True
        self._asks[slot] = count
        return False

    def give_back(self, slot: int) -> list[int]:
        """Release what the worker in `slot` held or asked for; the slots granted in turn."""
        if self._slots is None or self.total is None:
            return []
        self._asks.pop(slot, None)
        if self._slots[slot]:
            self._state[0] -= self._slots[slot]
            self._state[1] -= 1
            self._slots[slot] = 0
        granted = []
        for waiting, count in list(self._asks.items()):
            if self._fits(count):
                del self._asks[waiting]
                self._grant(waiting, count)
                granted.append(waiting)
        return granted

    @contextmanager
    def hold(self, count: int, cancel: Cancellation | None = None) -> Iterator[None]:
        """Hold `count` bytes, once they fit; KeyboardInterrupt if `cancel` is set meanwhile."""
        if self.total is None:
            yield
            return
        connection = getattr(_local, "connection", None)
        if connection is not None:
            with _asked(connection, count, cancel):
                yield
            return
        with self._changed:
            if self._state[1] and self._state[0] + count > self.total:
                # Waiting, this thread keeps no working memory the budget
                # does not count.
                _release_kept()
            while self._state[1] and self._state[0] + count > self.total:
                # Woken when a file ends; now and then to look at the stop.
                self._changed.wait(0.1)
                raise_if_set(cancel)
            self._state[0] += count
            self._state[1] += 1
        try:
            yield
        finally:
            with self._changed:
                self._state[0] -= count
                self._state[1] -= 1
                self._changed.notify_all()


@contextmanager
def _asked(connection: Any, count: int, cancel: Cancellation | None) -> Iterator[None]:
    """In a worker process: `count` bytes asked of the batch's process, held once granted."""
    try:
        connection.send_bytes(_ASK + count.to_bytes(8, "little"))
        granted = connection.recv_bytes() == _GRANT
        if not granted:
            # Waiting, this worker keeps no working memory the budget does
            # not count.
            _release_kept()
        while not granted:
            if connection.poll(0.05):
                granted = connection.recv_bytes() == _GRANT
            elif cancel is not None and cancel.is_set():
                # A grant sent meanwhile is given back with this.
                connection.send_bytes(_FREED)
                raise KeyboardInterrupt
    except (EOFError, OSError):
        # The batch's process is gone: stop, as for its stop.
        raise KeyboardInterrupt from None
    try:
        yield
    finally:
        try:
            connection.send_bytes(_FREED)
        except OSError:
            pass


def _release_kept() -> None:
    """Free the engine workspaces this batch worker keeps between its files."""
    kept = getattr(_local, "workspaces", None)
    if kept is not None:
        pool = kept[1]
        while not pool.empty():
            pool.get_nowait().release()


# A worker process's messages about the budget, and the batch's answers; the
# result of a file is a pickle, which starts otherwise.
_ASK, _FREED, _GRANT, _QUEUED = b"a", b"f", b"g", b"q"


def file_share() -> int | None:
    """Frames at once for the file on this thread, or None outside a parallel batch."""
    return getattr(_local, "share", None)


def file_workspaces(rows: int, columns: int) -> queue.SimpleQueue[Any] | None:
    """The engine workspaces this batch worker keeps for frames of `rows` x `columns`.

    None outside a batch of files side by side. A worker's files of one
    frame size reuse the working memory of the one before, which the
    engine would otherwise map and fault in afresh for every file; a file
    of another size first frees what was kept, so that between files a
    worker holds no more than its next file needs.
    """
    kept = getattr(_local, "workspaces", None)
    if kept is None:
        return None
    shape, pool = kept
    if shape != (rows, columns):
        while not pool.empty():
            pool.get_nowait().release()
        _local.workspaces = kept = ((rows, columns), pool)
    return kept[1]


def file_cancel() -> Cancellation | None:
    """The token that stops the file on this thread, or None outside a parallel batch."""
    return getattr(_local, "cancel", None)


@contextmanager
def holding(count: int) -> Iterator[None]:
    """Hold `count` bytes of the batch's budget while the file is segmented and written."""
    budget = getattr(_local, "budget", None)
    if budget is None:
        yield
        return
    with budget.hold(count, file_cancel()):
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
    stopped: Callable[[Any], Any] | None = None,
    lost: Callable[[Any, str], Any] | None = None,
) -> list[Any]:
    """``function(*arguments)`` for each ``(arguments, what)`` of `tasks`, `jobs` frames at once.

    As many files run at once as `jobs` (and the number of files) allow,
    each with ``jobs // files at once`` frames at once: in worker processes
    when `budget` is shared with processes (see `can_fork`), else on
    threads. `on_result` is called on this thread with each result as it
    arrives; the results come back in the order of `tasks`.

    On an interrupt (KeyboardInterrupt here) no task starts, and those
    running are stopped through their `file_cancel` token: each either
    ends, and its result is kept, or raises KeyboardInterrupt, and its
    result is ``stopped(what)`` (None, and not passed on, without
    `stopped`). They go to `on_result` before the interrupt goes on. A
    worker process that dies gives ``lost(what, message)`` (without
    `lost`, a RuntimeError).
    """
    at_once = max(1, min(jobs, len(tasks)))
    share = max(1, jobs // at_once)
    results: list[Any] = [None] * len(tasks)

    def record(index: int, result: Any) -> None:
        results[index] = result
        if on_result is not None:
            on_result(result)

    with _warnings_by_thread():
        if budget.processes and at_once > 1:
            _in_processes(function, tasks, at_once, share, budget, record, stopped, lost)
        else:
            _on_threads(function, tasks, at_once, share, budget, record, stopped)
    return results


def _on_threads(function, tasks, at_once, share, budget, record, stopped) -> None:
    """The tasks on `at_once` threads of this process."""
    stop = Cancellation()

    def one(arguments: tuple[Any, ...]) -> Any:
        _local.share, _local.budget, _local.cancel = share, budget, stop.child()
        if getattr(_local, "workspaces", None) is None:
            # Kept by the thread across its files, freed with the thread.
            _local.workspaces = (None, queue.SimpleQueue())
        try:
            return function(*arguments)
        finally:
            _local.share = _local.budget = _local.cancel = None

    pool = ThreadPoolExecutor(max_workers=at_once, thread_name_prefix="segment-file")
    pending: dict[Any, int] = {}
    started = 0
    try:
        # No more files are started than run at once, so that a stop
        # leaves no queue to drain.
        while started < len(tasks) or pending:
            while started < len(tasks) and len(pending) < at_once:
                pending[pool.submit(one, tasks[started][0])] = started
                started += 1
            finished, _ = wait(list(pending), return_when=FIRST_COMPLETED)
            with _signals_held():
                for future in finished:
                    record(pending.pop(future), future.result())
    except BaseException:
        # The files running stop within a pass of their fits.
        stop.set()
        finished, _ = wait(list(pending))
        for future in finished:
            index = pending.pop(future)
            error = future.exception()
            if error is None:
                record(index, future.result())
            elif isinstance(error, KeyboardInterrupt) and stopped is not None:
                record(index, stopped(tasks[index][1]))
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _in_processes(function, tasks, at_once, share, budget, record, stopped, lost) -> None:
    """The tasks in `at_once` worker processes forked from this one, each told an index."""
    context = multiprocessing.get_context("fork")
    # A flag the workers look at, not an Event: a process that dies asleep
    # on an Event leaves its shared count of sleepers wrong, and the next
    # set() then waits for it for ever.
    stop = context.RawValue("b", 0)
    budget.slots(at_once)
    workers: dict[int, tuple[Any, Any]] = {}
    running: dict[int, int] = {}  # slot -> index of its task
    # Results read while the workers were still being forked, taken in
    # once they all are: slot -> reply (None for a worker that died).
    early: dict[int, Any] = {}
    # Workers told to end, having no file left to run.
    ended: set[int] = set()

    def start(slot: int) -> None:
        mine, theirs = context.Pipe()
        # The worker closes these at once: the ends of this process to its
        # own and the other workers' pipes, which would otherwise never read
        # end-of-file once this process is gone.
        ours = [mine, *(connection for _, connection in workers.values())]
        # A stop that lands between the fork and the worker's own handlers
        # would end it with a traceback: held back until then.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
        try:
            process = context.Process(
                target=_worker,
                args=(slot, theirs, ours, function, tasks, share, budget, stop, os.getpid()),
                name=f"segment-file-{slot}",
                daemon=True,
            )
            process.start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        theirs.close()
        workers[slot] = (process, mine)

    def tell(slot: int, message: bytes) -> None:
        try:
            workers[slot][1].send_bytes(message)
        except OSError:
            pass  # it died: its end is seen while waiting

    def give_back(slot: int) -> None:
        for granted in budget.give_back(slot):
            tell(granted, _GRANT)

    def drop(slot: int) -> Any:
        process, connection = workers.pop(slot)
        process.join()
        connection.close()
        give_back(slot)
        return f"the worker process running it ended (exit status {process.exitcode})"

    def hand(slot: int, index: int) -> None:
        """Send `index` to the worker in `slot`, on a new worker if that one has died."""
        for _ in range(2):
            fresh = slot not in workers
            if fresh:
                start(slot)
            try:
                workers[slot][1].send_bytes(index.to_bytes(8, "little"))
                running[slot] = index
                return
            except OSError:
                # It died since its last file; the file never started.
                message = drop(slot)
                if fresh:
                    break
        if lost is None:
            raise RuntimeError(message)
        record(index, lost(tasks[index][1], message))

    def finish(slot: int, stopping: bool, *, results: bool = True) -> None:
        process, connection = workers[slot]
        reply = early.pop(slot) if slot in early else _receive(connection)
        while reply is not None and reply[0] == "budget":
            asked = reply[1]
            if asked[:1] == _ASK:
                granted = budget.ask(slot, int.from_bytes(asked[1:9], "little"))
                tell(slot, _GRANT if granted else _QUEUED)
            else:
                give_back(slot)
            if not connection.poll():
                return  # the file goes on
            reply = _receive(connection)
        if not results:
            early[slot] = reply
            return
        index = running.pop(slot)
        if reply is None:
            # The worker died with its file (a crash, or killed).
            message = drop(slot)
            if lost is None:
                raise RuntimeError(message)
            record(index, lost(tasks[index][1], message))
            return
        kind, value = reply
        if kind == "done":
            record(index, value)
        elif kind == "stopped" and stopping:
            if stopped is not None:
                record(index, stopped(tasks[index][1]))
        elif kind == "stopped":
            raise KeyboardInterrupt
        elif not stopping:
            raise value

    def waiting() -> list[Any]:
        ends = [w for s in running for w in (workers[s][1], workers[s][0].sentinel)]
        return wait_for(ends, timeout=0 if early else None)

    def ready(slot: int, seen: list[Any]) -> bool:
        process, connection = workers[slot]
        return slot in early or connection in seen or process.sentinel in seen

    def serve() -> None:
        # Between two forks: the workers already started ask for their
        # part of the budget as soon as they have read their first file,
        # and would otherwise wait until every worker is forked. Their
        # results wait, so that every file of the first round starts.
        seen = wait_for([workers[s][1] for s in running if s not in early], timeout=0)
        for slot in [s for s in running if s not in early and workers[s][1] in seen]:
            finish(slot, stopping=False, results=False)

    started = 0
    try:
        try:
            while started < len(tasks) or running:
                # A stop is taken while waiting, never while a file is
                # handed out or its result taken in.
                with _signals_held():
                    for slot in range(at_once):
                        if started < len(tasks) and slot not in running:
                            started += 1
                            hand(slot, started - 1)
                            serve()
                if not running:
                    continue
                seen = waiting()
                with _signals_held():
                    for slot in [s for s in running if ready(s, seen)]:
                        finish(slot, stopping=False)
                        if started == len(tasks) and slot in workers and slot not in running:
                            # Nothing left to hand out: it ends now, while
                            # the others finish, rather than after them.
                            tell(slot, b"")
                            ended.add(slot)
        except BaseException:
            # The files running stop within a pass of their fits; a second
            # interrupt while they do ends their workers at once (their
            # temporaries are then removed by the next run).
            stop.value = 1
            try:
                while running:
                    seen = waiting()
                    with _signals_held():
                        for slot in [s for s in running if ready(s, seen)]:
                            finish(slot, stopping=True)
            except KeyboardInterrupt:
                for slot in running:
                    workers[slot][0].kill()
            raise
    finally:
        for slot, (_, connection) in workers.items():
            if slot not in ended:
                try:
                    connection.send_bytes(b"")
                except OSError:
                    pass
            connection.close()
        for process, _ in workers.values():
            process.join(timeout=5)
            if process.is_alive():
                process.kill()
                process.join()


def _receive(connection: Any) -> tuple[str, Any] | None:
    """The reply a worker sent, or None if it died without one.

    ``("budget", message)`` for a message about its part of the budget.
    """
    try:
        if connection.poll():
            data = connection.recv_bytes()
            if data[:1] in (_ASK, _FREED):
                return ("budget", data)
            return pickle.loads(data)
    except (EOFError, OSError):
        return None
    except Exception as error:  # a reply that cannot be unpickled here
        return ("error", RuntimeError(f"{type(error).__name__}: {error}"))
    return None


def _worker(slot, connection, ours, function, tasks, share, budget, stop, parent) -> None:
    """A worker process: run the tasks it is told, one at a time, until told nothing.

    Stops are the batch's: a Ctrl-C at the terminal reaches every process
    of the group, and the batch's process tells the workers through
    `stop`, which a thread here turns into a set token for the running
    file. A worker whose batch process died stops its file the same way,
    and then ends: its pipe reads end-of-file.
    """
    for number in _STOPS:
        signal.signal(number, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOPS)
    for other in ours:
        other.close()
    _local.share, _local.budget, _local.connection = share, budget, connection
    _local.workspaces = (None, queue.SimpleQueue())
    stopping = Cancellation()

    def watch() -> None:
        while not stop.value and os.getppid() == parent:
            time.sleep(0.05)
        stopping.set()

    threading.Thread(target=watch, name="segment-file-stop", daemon=True).start()
    with _warnings_by_thread():
        while True:
            try:
                told = connection.recv_bytes()
            except (EOFError, OSError):
                return
            if not told:
                return
            if told == _GRANT:
                continue  # for a part given back unused, on a stop
            index = int.from_bytes(told, "little")
            _local.cancel = stopping.child()
            try:
                reply: tuple[str, Any] = ("done", function(*tasks[index][0]))
            except KeyboardInterrupt:
                reply = ("stopped", None)
            except BaseException as error:
                reply = ("error", error)
            _local.cancel = None
            try:
                data = pickle.dumps(reply, pickle.HIGHEST_PROTOCOL)
            except Exception as error:  # a result or error that cannot be pickled
                failed = RuntimeError(f"{type(error).__name__}: {error}")
                data = pickle.dumps(("error", failed), pickle.HIGHEST_PROTOCOL)
            try:
                connection.send_bytes(data)
            except (OSError, EOFError):
                return
