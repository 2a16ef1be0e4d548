"""Worker processes of a batch side by side that die, or outlive their batch.

Each case runs in a process of its own, bounded in time: the faults here
hang a batch, and a test of them must fail instead.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from segmentation._batch import parallel as _parallel
from segmentation._batch.parallel import Budget, file_workspaces, holding, run_side_by_side

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="worker processes: Linux"
)

SLOWDOWN = float(os.environ.get("TEST_SLOWDOWN", "1"))

PRELUDE = """\
import os, signal, sys, time
from segmentation._batch import parallel as P
def wait_for(path):
    deadline = time.monotonic() + 20
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)
"""


def _start(tmp_path, code):
    return subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,  # its workers too are ended if it hangs
    )


def _output(process, seconds=30):
    try:
        stdout, stderr = process.communicate(timeout=seconds * SLOWDOWN)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("the batch hung")
    assert process.returncode == 0, stderr
    return stdout.strip().splitlines()[-1]


def test_a_stop_after_a_worker_died_ends_the_batch(tmp_path):
    process = _start(
        tmp_path,
        """
        def task(name):
            if name == "dies":
                os._exit(3)
            time.sleep(0.5)
            return name
        seen = []
        def on_result(result):
            seen.append(result)
            if len(seen) == 2:
                raise KeyboardInterrupt  # as a Ctrl-C landing here
        try:
            P.run_side_by_side(
                task, [((n,), n) for n in ["dies", "a", "b", "c"]], jobs=2,
                budget=P.Budget(None, processes=True), on_result=on_result,
                lost=lambda name, message: f"lost {name}",
            )
        except KeyboardInterrupt:
            print("stopped", seen)
        """,
    )
    assert _output(process) == "stopped ['lost dies', 'a', 'b']"


def test_a_worker_killed_while_it_waits_for_its_memory_loses_its_file_alone(tmp_path):
    process = _start(
        tmp_path,
        """
        def task(name):
            if name == "b":
                wait_for("a.holds")  # so that b waits for the memory a holds
                open("b.pid", "w").write(str(os.getpid()))
            with P.holding(80):
                if name == "a":
                    open("a.holds", "w").close()
                    wait_for("b.pid")
                    time.sleep(0.3)  # b asks meanwhile
                    os.kill(int(open("b.pid").read()), signal.SIGKILL)
                    time.sleep(0.2)
            return name
        budget = P.Budget(100, processes=True)
        results = P.run_side_by_side(
            task, [(("a",), "a"), (("b",), "b")], jobs=2, budget=budget,
            lost=lambda name, message: f"lost {name}: {message}",
        )
        print(results, budget.held, budget.holders)
        """,
    )
    lost = "lost b: the worker process running it ended (exit status -9)"
    assert _output(process) == f"['a', '{lost}'] 0 0"


def test_a_worker_that_died_between_two_files_costs_no_file(tmp_path):
    process = _start(
        tmp_path,
        """
        def task(name):
            if name == "a":  # its worker dies while its result is taken in
                signal.signal(signal.SIGALRM, lambda *_: os._exit(7))
                signal.setitimer(signal.ITIMER_REAL, 0.05)
            return name
        print(P.run_side_by_side(
            task, [((n,), n) for n in "abcd"], jobs=2, budget=P.Budget(100, processes=True),
            on_result=lambda result: time.sleep(0.3), lost=lambda name, message: f"lost {name}",
        ))
        """,
    )
    assert _output(process) == "['a', 'b', 'c', 'd']"


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_workers_end_once_their_batch_is_gone(tmp_path):
    process = _start(
        tmp_path,
        """
        def task(i):
            open(f"{i}.pid", "w").write(str(os.getpid()))
            time.sleep(1.0)
            return i
        P.run_side_by_side(task, [((i,), i) for i in range(12)], jobs=4,
                           budget=P.Budget(None, processes=True))
        """,
    )
    try:
        deadline = time.monotonic() + 30 * SLOWDOWN
        while len(list(tmp_path.glob("*.pid"))) < 4:
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(0.1)  # the pids written whole
        workers = {int(p.read_text()) for p in tmp_path.glob("*.pid")}
        process.kill()  # as the OOM killer or a job queue would
        process.wait()  # not its pipes, which its workers hold too
        deadline = time.monotonic() + 10 * SLOWDOWN
        while any(_alive(pid) for pid in workers) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not [pid for pid in workers if _alive(pid)]
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class _Kept:
    """Stands for an engine workspace a worker keeps between its files."""

    def release(self):
        pass


def test_a_worker_waiting_for_its_memory_keeps_no_workspaces():
    # Kept before and after the wait for the memory, each file; room for one at a time.
    log = _parallel.multiprocessing.get_context("fork").RawArray("i", 8)

    def task(i):
        pool = file_workspaces(8, 8)
        log[2 * i] = pool.qsize()
        with holding(80):
            log[2 * i + 1] = pool.qsize()
            time.sleep(0.2)
            pool.put(_Kept())  # as a file's frames leave theirs
        return i

    budget = Budget(100, processes=True)
    assert run_side_by_side(task, [((i,), i) for i in range(4)], jobs=2, budget=budget) == [
        0,
        1,
        2,
        3,
    ]
    # Files 2 and 3 each come to a worker that kept its last file's
    # workspace, and wait for the file before: they free it first.
    assert list(log) == [0, 0, 0, 0, 1, 0, 1, 0]
