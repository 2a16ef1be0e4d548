"""How well `segment_stack` uses the cores it is given, and where a frame's time goes.

Run from the repository root, with the package installed::

    python benchmarks/bench_stack.py          # 4 frames of 1024² at 1, 2 and all jobs
    python benchmarks/bench_stack.py --full   # 32 frames of 1024² at 1, 2, 4 and all jobs
    python benchmarks/bench_stack.py --full --jobs 15 --kept-only   # one job and 15 alone

On a machine that others share, the process does not get every core it
asks for, so a speed-up alone says little. Each worker thread's scheduler
record (``/proc/thread-self/schedstat``) says how long it waited, ready to
run, for a core; those waits are the cores withheld. The figures are:

- at once: the frames the plan runs at once, no more than its rounds need
  (32 frames at 15 jobs take 3 rounds, and run 11 at once);
- speed-up over one job, and efficiency, speed-up per frame at once;
- cores had: frames at once less the waits for a core per second of the run;
- efficiency per core had: the core-seconds one job needs on a core of
  its own (its time less its own waits) over the core-seconds the run at
  this many jobs was given. This is what the target of 0.9 is about;
- the machine's ceiling: how fast a plain scalar loop runs on a core with
  as many copies at once as frames at once, against one copy alone
  (`machine_ceiling`; measured before each round of runs with --full,
  once by default), and the
  efficiency per core had against it, which is what is ours to mend;
- the memory's ceiling ("stream"): the same for a copy of an array as
  large as a frame's working memory in as many threads at once
  (`stream_ceiling`), for what the frames' sharing of the memory costs;
- the shares of those core-seconds the workers computed, slept inside a
  frame (waiting for the interpreter lock), and were idle outside frames
  (at the end of the stack, when frames take unlike times); the share the
  frames' grown teams computed on the cores of idle workers ("helped",
  the process's CPU time beyond the workers' and the calling thread's:
  their waits for a core are not counted, so the cores had read high and
  the efficiency low by as much); and the efficiency the rounds allow when
  frames take alike;
- CPU time, page faults and system time per frame;
- with kept working memory against fresh memory for every frame
  (``_stack.KEEP_WORKSPACES``), alternating runs; with --full also frames
  whose teams grow onto idle workers' cores against teams fixed at the
  start (``_memory.GROW_FRAME_PIXELS``);
- each frame's time by step (clipping and preparation, the smoothing's and
  the start's estimates, the start (with its trial fits), the engine with
  its binding, the refinement of the nuclei, the advice on the labels), at
  each number of jobs, in milliseconds of the worker's wall
  time and of its CPU time: a step whose wall time grows with the jobs
  beyond its CPU time waits for the interpreter lock or a core;
- the peak memory of the run per frame in flight, beside the plan's
  figure for a frame.

Every figure of time is the median of alternating runs.
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import threading
import time
from collections import defaultdict
from contextlib import contextmanager
from pathlib import Path

import numpy as np
from _common import usable_cores
from peak_memory import reset_peak, status_kib

import segmentation._memory as memory_module
import segmentation._pipeline as pipeline
import segmentation._refine as refine
import segmentation._stack as stack_module
from segmentation import segment_stack
from segmentation import segmentation as native
from segmentation._memory import plan_frames
from segmentation.data import synthetic_cells

TARGET = 0.9


def make_stack(count: int, side: int = 1024) -> np.ndarray:
    """Frames cut from a large synthetic image, then their transposes."""
    source = synthetic_cells((4 * side, 4 * side), seed=4096)[0]
    tiles = [
        source[r : r + side, c : c + side]
        for r in range(0, 4 * side, side)
        for c in range(0, 4 * side, side)
    ]
    tiles += [t.T for t in tiles]
    return np.stack([np.ascontiguousarray(t) for t in tiles[:count]])


def thread_schedstat() -> tuple[float, float]:
    """Seconds this thread has run on a core and waited, ready, for one."""
    try:
        fields = Path("/proc/thread-self/schedstat").read_text().split()
        return int(fields[0]) / 1e9, int(fields[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return time.thread_time(), 0.0


class Record:
    """What the worker threads of one run did, frame by frame and step by step."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.ran = self.waited = 0.0  # seconds, summed over the frames
        self.inside = 0.0  # wall seconds inside frames, summed
        self.spans: dict[int, list[tuple[float, float]]] = defaultdict(list)  # by thread
        self.steps: dict[str, list[float]] = defaultdict(lambda: [0.0, 0.0])  # wall, CPU

    def add(self, start: float, wall: float, ran: float, waited: float) -> None:
        with self.lock:
            self.spans[threading.get_ident()].append((start, start + wall))
            self.inside += wall
            self.ran += ran
            self.waited += waited

    def step(self, name: str, wall: float, cpu: float) -> None:
        with self.lock:
            self.steps[name][0] += wall
            self.steps[name][1] += cpu


@contextmanager
def recorded(record: Record, steps: bool):
    """Wrap the worker's frame (and, with `steps`, each step) to fill `record`."""
    patched = []

    def patch(module, name, wrapper):
        patched.append((module, name, getattr(module, name)))
        setattr(module, name, wrapper(getattr(module, name)))

    def frame_wrapper(real):
        def frame(*args, **kwargs):
            wall, (ran, waited) = time.perf_counter(), thread_schedstat()
            try:
                return real(*args, **kwargs)
            finally:
                ran_after, waited_after = thread_schedstat()
                record.add(
                    wall, time.perf_counter() - wall, ran_after - ran, waited_after - waited
                )

        return frame

    inside = threading.local()  # a step within a step (the start's trial fits) is the outer's

    def step_wrapper(name):
        def wrap(real):
            def step(*args, **kwargs):
                if getattr(inside, "step", False):
                    return real(*args, **kwargs)
                inside.step = True
                wall, cpu = time.perf_counter(), time.thread_time()
                try:
                    return real(*args, **kwargs)
                finally:
                    inside.step = False
                    record.step(name, time.perf_counter() - wall, time.thread_time() - cpu)

            return step

        return wrap

    patch(stack_module, "segment_frame", frame_wrapper)
    if steps:
        patch(pipeline, "prepare", step_wrapper("clip, prepare"))
        patch(pipeline, "smoothing", step_wrapper("smoothing, estimates"))
        patch(pipeline, "starting_values", step_wrapper("start"))
        patch(native, "_segment", step_wrapper("engine"))
        patch(refine, "refine_with_patches", step_wrapper("refine nuclei"))
        patch(pipeline, "advise", step_wrapper("advice"))
    try:
        yield
    finally:
        for module, name, real in reversed(patched):
            setattr(module, name, real)


# The runs compared: kept working memory and growing teams (the defaults),
# fresh memory for every frame, and teams fixed at the frame's start.
KEPT, FRESH, FIXED = "kept", "fresh", "fixed teams"


def one_run(stack: np.ndarray, jobs: int, variant: str = KEPT, steps: bool = False) -> dict:
    record = Record()
    grow = memory_module.GROW_FRAME_PIXELS
    stack_module.KEEP_WORKSPACES = variant != FRESH
    if variant == FIXED:
        memory_module.GROW_FRAME_PIXELS = 1 << 62
    try:
        with recorded(record, steps):
            usage = resource.getrusage(resource.RUSAGE_SELF)
            start, main = time.perf_counter(), time.thread_time()
            segment_stack(stack, jobs=jobs)
            wall = time.perf_counter() - start
            main = time.thread_time() - main
            after = resource.getrusage(resource.RUSAGE_SELF)
    finally:
        stack_module.KEEP_WORKSPACES = True
        memory_module.GROW_FRAME_PIXELS = grow
    frames = len(stack)
    return {
        "wall": wall,
        "inside": record.inside,
        # Idle between two frames of one worker: the round trip through the
        # calling thread that hands it the next frame.
        "between": sum(
            later[0] - earlier[1]
            for spans in record.spans.values()
            for earlier, later in zip(sorted(spans), sorted(spans)[1:])
        ),
        "ran": record.ran,
        "waited": record.waited,
        "main": main,
        "cpu": (after.ru_utime + after.ru_stime - usage.ru_utime - usage.ru_stime) / frames,
        "system": (after.ru_stime - usage.ru_stime) / frames,
        "faults": (after.ru_minflt - usage.ru_minflt) / frames,
        "steps": {name: (w / frames, c / frames) for name, (w, c) in record.steps.items()},
    }


# Rounds of the spin (`spin`): about a quarter of a second of one core.
SPIN_ROUNDS = 1_500_000


def spin(start, results) -> None:
    """A plain scalar loop once all its copies are ready; puts its seconds on a core."""
    start.wait()
    ran, _ = thread_schedstat()
    x = 1
    for _ in range(SPIN_ROUNDS):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    results.put(thread_schedstat()[0] - ran)


def machine_ceiling(counts: list[int], repeats: int = 5) -> dict[int, float]:
    """How fast a core runs with n busy at once, against one alone: the machine's own ceiling.

    The same scalar loop in n processes at once (nothing of ours shared
    between them), timed by its time on a core: that time grows with the
    cores busy beside it (the clock, shared caches, the host's other
    guests) whatever the program. The figure for n is the median time on a
    core of the loop alone over its median with n at once. The time spent
    waiting for a core is left out, as it is of the cores had.
    """
    import multiprocessing

    # Forked: the loop needs nothing of the parent's, and a spawned process
    # would import this script, and the package, again.
    context = multiprocessing.get_context("fork")
    on_core: dict[int, list[float]] = defaultdict(list)
    for _ in range(repeats):
        for n in counts:
            start, results = context.Barrier(n), context.Queue()
            copies = [context.Process(target=spin, args=(start, results)) for _ in range(n)]
            for copy in copies:
                copy.start()
            on_core[n] += [results.get() for _ in copies]
            for copy in copies:
                copy.join()
    alone = statistics.median(on_core[1])
    return {n: alone / statistics.median(on_core[n]) for n in counts}


# Bytes each copy of the stream (`stream_ceiling`) copies at a time: as
# much as a 1024² frame's working memory, far beyond the shared cache.
STREAM_BYTES = 96 << 20


def stream_ceiling(counts: list[int], repeats: int = 3) -> dict[int, float]:
    """How fast memory streams with n copies at once, against one alone: the memory's ceiling.

    A frame's working memory is far beyond the shared cache, so every pass
    of the engine streams it from memory, and frames at once share the
    memory's bandwidth (with whatever else runs on the machine). The same
    copy of a large array in n threads at once (NumPy copies with the lock
    released), timed by its time on a core, as `machine_ceiling` is: a
    ceiling for work that does nothing but stream, which the engine's
    passes, with their arithmetic, stay above.
    """
    n_max = max(counts)
    sources = [np.ones(STREAM_BYTES // 8) for _ in range(n_max)]
    targets = [np.empty_like(source) for source in sources]
    on_core: dict[int, list[float]] = defaultdict(list)

    def stream(k: int, start: threading.Barrier, out: list[float]) -> None:
        start.wait()
        ran, _ = thread_schedstat()
        for _ in range(4):
            np.copyto(targets[k], sources[k])
        out.append(thread_schedstat()[0] - ran)

    for _ in range(repeats):
        for n in counts:
            start, out = threading.Barrier(n), []
            copies = [threading.Thread(target=stream, args=(k, start, out)) for k in range(n)]
            for copy in copies:
                copy.start()
            for copy in copies:
                copy.join()
            on_core[n] += out
    alone = statistics.median(on_core[1])
    return {n: alone / statistics.median(on_core[n]) for n in counts}


def median(runs: list[dict], key: str) -> float:
    return statistics.median(run[key] for run in runs)


def peak_per_frame(stack: np.ndarray, jobs: int, keep: bool) -> tuple[float, float] | None:
    """Peak extra resident bytes per pixel of each frame in flight, and the plan's figure.

    The high-water mark of a process whose threads fault pages in is
    counted a little late, so fresh memory's figure may read low.
    """
    plan = plan_frames(*stack.shape[1:], jobs, frames=len(stack))
    pixels = stack.shape[1] * stack.shape[2]
    stack_module.KEEP_WORKSPACES = keep
    try:
        before = reset_peak()
        segment_stack(stack, jobs=jobs)
        peak = status_kib("VmHWM") * 1024 - before - plan.fixed_bytes
    except OSError:
        return None
    finally:
        stack_module.KEEP_WORKSPACES = True
    at_once = min(plan.frames_at_once, len(stack))
    return peak / at_once / pixels, plan.bytes_per_frame / pixels


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--full", action="store_true", help="32 frames, and 4 jobs too")
    parser.add_argument("--frames", type=int, help="frames in the stack (4; 32 with --full)")
    parser.add_argument("--repeats", type=int, default=2, help="alternating runs of each (2)")
    parser.add_argument(
        "--jobs", type=int, nargs="+", help="the numbers of jobs beside one (2 [4] and all)"
    )
    parser.add_argument(
        "--kept-only", action="store_true", help="no runs with fresh memory for every frame"
    )
    args = parser.parse_args()
    cores = usable_cores()
    frames = args.frames or (32 if args.full else 4)
    counts = sorted({1, 2, cores} | ({4} if args.full and cores >= 4 else set()))
    if args.jobs:
        counts = sorted({1, *args.jobs})
    at_once = {j: plan_frames(1024, 1024, j, frames=frames).frames_at_once for j in counts}
    stack = make_stack(frames)
    print(f"segment_stack of {frames} frames of 1024², defaults; {cores} usable cores")
    print(f"load average before: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    segment_stack(stack[:2], jobs=2)  # loads what the first call loads

    variants = [KEPT] + ([] if args.kept_only else [FRESH]) + ([FIXED] if args.full else [])
    runs: dict[tuple[int, str], list[dict]] = defaultdict(list)
    ceilings: list[dict[int, float]] = []
    streams: list[dict[int, float]] = []
    for repeat in range(args.repeats):
        # Before each round of runs with --full; once, and shorter, by default.
        if args.full or not repeat:
            ceilings.append(machine_ceiling(sorted(set(at_once.values())), 5 if args.full else 3))
            streams.append(stream_ceiling(sorted(set(at_once.values()))))
        for jobs in counts:
            for variant in variants:
                runs[jobs, variant].append(one_run(stack, jobs, variant))
    steps = {jobs: one_run(stack, jobs, steps=True)["steps"] for jobs in counts}
    ceiling = {n: statistics.median(c[n] for c in ceilings) for n in ceilings[0]}
    streaming = {n: statistics.median(c[n] for c in streams) for n in streams[0]}
    load_after = os.getloadavg()

    one = runs[1, KEPT]
    alone = median(one, "wall") - median(one, "waited")  # one job on a core of its own
    print()
    print("shares of the core-seconds had: computing, asleep inside frames (the lock), idle")
    print("between two frames of a worker, idle at the ends of the run")
    print(
        f"{'jobs':>4} {'at once':>7} {'seconds':>8} {'speed-up':>8} {'effic.':>6} "
        f"{'cores had':>9} {'per core had':>12} {'comp.':>5} {'lock':>5} {'betw.':>5} "
        f"{'ends':>5} {'helped':>6} {'rounds cap':>10} {'ceiling':>7} {'against it':>10} "
        f"{'stream':>6} "
        f"{'CPU ms/fr':>9} {'faults/fr':>9} {'sys ms/fr':>9}"
    )
    per_core: dict[int, float] = {}
    for jobs in counts:
        r = runs[jobs, KEPT]
        wall, waited, ran = median(r, "wall"), median(r, "waited"), median(r, "ran")
        helped = max(median(r, "cpu") * frames - ran - median(r, "main"), 0.0)
        inside = median(r, "inside")
        # The plan runs no more frames at once than its rounds need.
        workers = plan_frames(*stack.shape[1:], jobs, frames=frames).frames_at_once
        given = workers * wall - waited
        asleep = inside - ran - waited
        per_core[jobs] = alone / given
        rounds = -(-frames // workers)
        print(
            f"{jobs:4d} {workers:7d} {wall:8.2f} {median(one, 'wall') / wall:7.2f}x "
            f"{median(one, 'wall') / wall / workers:6.2f} {given / wall:9.2f} "
            f"{per_core[jobs]:12.2f} {ran / given:5.2f} {asleep / given:5.2f} "
            f"{median(r, 'between') / given:5.2f} "
            f"{(workers * wall - inside - median(r, 'between')) / given:5.2f} "
            f"{helped / given:6.2f} "
            f"{frames / (workers * rounds):10.2f} {ceiling[workers]:7.2f} "
            f"{per_core[jobs] / ceiling[workers]:10.2f} {streaming[workers]:6.2f} "
            f"{median(r, 'cpu') * 1e3:9.0f} "
            f"{median(r, 'faults'):9.0f} {median(r, 'system') * 1e3:9.1f}"
        )

    if FIXED in variants:
        print("\nteams that grow onto idle workers' cores against teams fixed at the start")
        for jobs in counts[1:]:
            grown, fixed = median(runs[jobs, KEPT], "wall"), median(runs[jobs, FIXED], "wall")
            print(
                f"{jobs:4d} jobs: {grown:6.2f} s growing, {fixed:6.2f} s fixed "
                f"({grown / fixed:.2f}x); efficiency per core had with fixed teams "
                f"{alone / (at_once[jobs] * fixed - median(runs[jobs, FIXED], 'waited')):.2f}"
            )

    print("\nkept working memory against fresh memory for every frame (time per frame)")
    for jobs in () if args.kept_only else counts:
        kept, fresh = median(runs[jobs, KEPT], "wall"), median(runs[jobs, FRESH], "wall")
        print(
            f"{jobs:4d} jobs: {kept / frames * 1e3:6.0f} ms kept, {fresh / frames * 1e3:6.0f} ms "
            f"fresh ({kept / fresh:.2f}x); faults {median(runs[jobs, KEPT], 'faults'):.0f} "
            f"against {median(runs[jobs, FRESH], 'faults'):.0f} a frame, system time "
            f"{median(runs[jobs, KEPT], 'system') * 1e3:.1f} against "
            f"{median(runs[jobs, FRESH], 'system') * 1e3:.1f} ms"
        )

    print("\neach frame by step, worker wall / CPU time in ms")
    names = list(steps[1])
    print(f"{'step':22s}" + "".join(f"{f'{jobs} job(s)':>16}" for jobs in steps))
    for name in names:
        cells = (steps[jobs].get(name, (0.0, 0.0)) for jobs in steps)
        print(f"{name:22s}" + "".join(f"{w * 1e3:8.1f} /{c * 1e3:6.1f}" for w, c in cells))

    peak = peak_per_frame(stack[:4], 2, True)
    peak_fresh = None if args.kept_only else peak_per_frame(stack[:4], 2, False)
    print(f"\nload average after: {' '.join(f'{x:.1f}' for x in load_after)}")
    print("\nfigure                                          measured   target")
    for jobs in counts[1:]:
        print(
            f"efficiency per core had, {jobs:2d} jobs              {per_core[jobs]:8.2f}   "
            f">= {TARGET}  (against the machine's ceiling of {ceiling[at_once[jobs]]:.2f} "
            f"at {at_once[jobs]} at once: {per_core[jobs] / ceiling[at_once[jobs]]:.2f})"
        )
    if peak is not None:
        fresh = f"; fresh memory: {peak_fresh[0]:.1f}" if peak_fresh is not None else ""
        print(
            f"peak per frame in flight (2 jobs), B/px          {peak[0]:8.1f}   "
            f"<= {peak[1]:.1f} (the plan's{fresh})"
        )


if __name__ == "__main__":
    main()
