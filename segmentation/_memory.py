"""Plan how many frames may be segmented at once in the memory there is.

Linux does not refuse an allocation it cannot back: it hands out the
address space and, once the pages are touched and nothing is left, its
out-of-memory killer ends the process with no message. So the memory is
planned before the first frame starts, from what the engine says a frame
needs and from what the process may still use.

The memory available to the process is the least of

- ``MemAvailable`` of ``/proc/meminfo``: what the kernel can hand out
  without swapping, page cache it can drop included;
- the limit of the process's control group (and of each group above it)
  less what the group uses, reclaimable page cache counted as free;
- the address-space limit (``RLIMIT_AS``) less the process's virtual size.

Each source that cannot be read (another system, no limit set) is left out;
with none, memory sets no limit.
"""

from __future__ import annotations

import dataclasses
import math
import os
import sys
import warnings
from pathlib import Path

__all__ = [
    "Plan",
    "available_memory",
    "check_read",
    "frame_bytes",
    "limit_library_threads",
    "plan_frames",
]

# Bytes the Python side holds per pixel of a frame in flight, besides the
# engine's arrays: the binding's dense copy of the pixels (2) and its label
# buffer (1), and the label array it returns (1).
BINDING_BYTES_PER_PIXEL = 4
# A frame prepared before segmentation (the blur) is held as a new uint16 frame.
PREPARED_BYTES_PER_PIXEL = 2
# With a progress callable the binding hands it a copy of the posteriors,
# three planes of doubles.
CALLBACK_BYTES_PER_PIXEL = 3 * 8
# The Python steps of a frame, beside the engine's arrays: the workers of a
# stack keep those arrays from one frame to the next, so the steps before
# the engine (clipping, the smoothing's and the start's estimates, the
# start's trial fits on a sixteenth of the frame) and after it (the
# refinement of the nuclei, the advice on the labels) run while they are
# held. The refinement is the largest: 22 B/px measured at 1024² (with
# tracemalloc), against 14 for the advice and about as much before the
# engine.
STEPS_BYTES_PER_PIXEL = 22
# With the objects, their step instead: 44 B/px at 1024² with the nuclei and
# cells it returns, which the advice then reads (13 B/px more than those).
OBJECTS_BYTES_PER_PIXEL = 44

# Part of the available memory left unplanned. MemAvailable is an estimate:
# it counts page cache that is slow to reclaim under pressure, the kernel
# keeps watermarks below it, other processes grow meanwhile, and the
# allocator rounds and fragments. A tenth, and at least 256 MiB, keeps the
# machine responsive and away from the killer at a cost of one frame in ten
# at most.
RESERVE_FRACTION = 0.10
RESERVE_MINIMUM = 256 * 2**20

# Under an address-space limit every worker thread also costs what it
# reserves without using: its stack (the stack limit, glibc's default for
# new threads) and the allocator's arena for the thread (64 MiB on 64-bit
# glibc).
THREAD_ARENA_BYTES = 64 * 2**20
DEFAULT_THREAD_STACK = 8 * 2**20

# A frame of this many pixels or more gets, by default, the cores that the
# frames at once leave over: its passes take long enough for threads to pay
# (a later iteration of a 1024 x 1024 frame takes about 40 ms on one core).
LARGE_FRAME_PIXELS = 1_000_000

# A frame of this many pixels or more takes, between its passes, the cores
# of the workers of its run that have no frame left to start, so that the
# last frames of a stack do not keep the others' cores idle. A pass over
# it takes a few milliseconds, far more than waking a thread for it.
GROW_FRAME_PIXELS = 1 << 18

# Values of a cgroup v1 limit at or above this mean "no limit" (the kernel
# writes the largest page-aligned signed 64-bit number).
_UNLIMITED = 2**60


@dataclasses.dataclass(frozen=True)
class Plan:
    """How a stack's frames are run.

    Attributes
    ----------
    frames_at_once : int
        Frames segmented at the same time, at least 1.
    bytes_per_frame : int
        Memory one frame in flight needs: the engine's working arrays and
        the arrays the Python side holds for it (and, under an
        address-space limit, what its worker thread reserves).
    fixed_bytes : int
        Memory needed once for the whole stack (its labels).
    available : int or None
        Memory available to the process when planned; None if unknown.
    limited_by_memory : bool
        Whether memory, not the number of jobs or frames, set
        `frames_at_once`.
    threads_per_frame : int
        Threads that share the fit of each frame, at least 1 (counted in
        `bytes_per_frame`).
    grow_to : int
        Most threads a frame's fit may grow to, between its passes, on the
        cores of workers that have no frame left to start (the row buffers
        of as many are counted in `bytes_per_frame`); `threads_per_frame`
        when frames do not grow.
    """

    frames_at_once: int
    bytes_per_frame: int
    fixed_bytes: int
    available: int | None
    limited_by_memory: bool
    threads_per_frame: int = 1
    grow_to: int = 1

    def describe(self, what: str) -> str:
        """`what`, followed by the frames at once when memory limited them.

        For progress bars and reports: ``"frames (2 at once: memory)"``.
        """
        if not self.limited_by_memory:
            return what
        return f"{what} ({self.frames_at_once} at once: memory)"


def format_bytes(count: float) -> str:
    """A size for a message: ``7.9 GB``, ``520 MB``, ``12 kB``."""
    if count >= 1e9:
        return f"{count / 1e9:.1f} GB"
    if count >= 1e6:
        return f"{count / 1e6:.0f} MB"
    return f"{max(count, 0) / 1e3:.0f} kB"


# ---- the sources -------------------------------------------------------------


def _read(path: Path) -> str | None:
    try:
        return path.read_text()
    except (OSError, UnicodeDecodeError):
        return None


def _int(text: str | None) -> int | None:
    if text is None:
        return None
    try:
        return int(text.strip())
    except ValueError:
        return None


def _stat_field(text: str | None, name: str) -> int:
    """A field of a cgroup ``memory.stat`` file, 0 if absent."""
    for line in (text or "").splitlines():
        key, _, value = line.partition(" ")
        if key == name:
            return _int(value) or 0
    return 0


def meminfo_available(path: str | os.PathLike = "/proc/meminfo") -> int | None:
    """``MemAvailable`` of a meminfo file in bytes, None if it has none."""
    for line in (_read(Path(path)) or "").splitlines():
        if line.startswith("MemAvailable:"):
            fields = line.split()
            if len(fields) >= 2 and fields[1].isdigit():
                unit = fields[2].lower() if len(fields) > 2 else "b"
                return int(fields[1]) * (1024 if unit == "kb" else 1)
    return None


def _own_cgroups(proc_cgroup: str | os.PathLike) -> tuple[str | None, str | None]:
    """The process's cgroup v2 path and its v1 memory controller path."""
    v2 = v1 = None
    for line in (_read(Path(proc_cgroup)) or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        hierarchy, controllers, path = parts
        if hierarchy == "0" and controllers == "":
            v2 = path
        elif "memory" in controllers.split(","):
            v1 = path
    return v2, v1


def _levels(root: Path, path: str) -> list[Path]:
    """The cgroup directory of `path` under `root` and every one above it.

    Inside a container the path the kernel gives may not exist under the
    mount, which then shows the container's own group: its root is used.
    """
    parts = [part for part in path.split("/") if part]
    levels = [root.joinpath(*parts[:depth]) for depth in range(len(parts), -1, -1)]
    found = [level for level in levels if level.is_dir()]
    return found or [root]


def cgroup_available(
    proc_cgroup: str | os.PathLike = "/proc/self/cgroup",
    mount: str | os.PathLike = "/sys/fs/cgroup",
) -> int | None:
    """What the process's control groups still allow, None if unlimited.

    Cgroup v2: the least, over the group and its ancestors that set one, of
    ``memory.max`` less ``memory.current``. Cgroup v1: the memory
    controller's ``memory.limit_in_bytes`` less ``memory.usage_in_bytes``,
    likewise over the group and those above it.
    Inactive file cache (``memory.stat``) is counted as free, since the
    kernel drops it before it reaches the limit.
    """
    v2, v1 = _own_cgroups(proc_cgroup)
    mount = Path(mount)
    # A hybrid system mounts the unified hierarchy beside the v1 controllers.
    unified = mount if (mount / "cgroup.controllers").is_file() else mount / "unified"
    least: int | None = None
    if v2 is not None:
        for level in _levels(unified, v2):
            limit = _read(level / "memory.max")
            if limit is None or limit.strip() == "max":
                continue
            limit_bytes, used = _int(limit), _int(_read(level / "memory.current"))
            if limit_bytes is None or used is None:
                continue
            cache = _stat_field(_read(level / "memory.stat"), "inactive_file")
            free = max(limit_bytes - used + cache, 0)
            least = free if least is None else min(least, free)
    if v1 is not None:
        for level in _levels(mount / "memory", v1):
            limit_bytes = _int(_read(level / "memory.limit_in_bytes"))
            used = _int(_read(level / "memory.usage_in_bytes"))
            if limit_bytes is None or used is None or limit_bytes >= _UNLIMITED:
                continue
            cache = _stat_field(_read(level / "memory.stat"), "total_inactive_file")
            free = max(limit_bytes - used + cache, 0)
            least = free if least is None else min(least, free)
    return least


def address_space_available(statm: str | os.PathLike = "/proc/self/statm") -> int | None:
    """``RLIMIT_AS`` less the process's virtual size, None if unlimited."""
    try:
        import resource
    except ImportError:  # not on Windows
        return None
    soft, _hard = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY or soft < 0:
        return None
    text = _read(Path(statm))
    pages = _int(text.split()[0]) if text and text.split() else None
    if pages is None:
        return None
    return max(soft - pages * os.sysconf("SC_PAGE_SIZE"), 0)


def thread_reservation() -> int:
    """Address space a worker thread reserves, if the address space is limited; else 0."""
    try:
        import resource
    except ImportError:
        return 0
    if resource.getrlimit(resource.RLIMIT_AS)[0] == resource.RLIM_INFINITY:
        return 0
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    if stack == resource.RLIM_INFINITY or stack <= 0:
        stack = DEFAULT_THREAD_STACK
    return stack + THREAD_ARENA_BYTES


def stack_reservation() -> int:
    """Address space an engine thread reserves, if the address space is limited; else 0.

    The engine's threads allocate nothing, so they get no allocator arena:
    only their stack counts.
    """
    reservation = thread_reservation()
    return reservation - THREAD_ARENA_BYTES if reservation else 0


def frame_threads(pixels: int, at_once: int, frames: int, cores: int) -> int:
    """Threads for each of `at_once` frames of `pixels` by default: the cores left over.

    Only a run of fewer frames than cores shares them out; a frame under
    `LARGE_FRAME_PIXELS` gets one.
    """
    if pixels < LARGE_FRAME_PIXELS or frames >= cores or at_once >= cores:
        return 1
    return max(cores // max(at_once, 1), 1)


# What the numerical libraries read, when they are loaded, for the size of
# the thread pool they start; OMP_NUM_THREADS is left alone, as the
# engine's vector loops are OpenMP's.
_POOL_VARIABLES = (
    "OPENBLAS_NUM_THREADS",
    "MKL_NUM_THREADS",
    "BLIS_NUM_THREADS",
    "VECLIB_MAXIMUM_THREADS",
)
# The share of the usable address space the pools may take.
POOL_SHARE = 4


def limit_library_threads() -> None:
    """Size the BLAS thread pools to the address space there is, before NumPy loads them.

    OpenBLAS starts a thread per core as soon as NumPy or SciPy is imported,
    and each reserves its stack and an allocation arena. Under a tight
    address-space limit those reservations fail, and OpenBLAS then waits
    for ever or the import breaks. The package does no linear algebra
    that the pools would speed (the engine runs its own threads), so fewer
    changes no result. Nothing changes without an address-space limit,
    when the pools fit in a quarter of it, when the caller chose a size,
    or once NumPy is loaded.
    """
    if "numpy" in sys.modules:
        return
    reservation = thread_reservation()
    available = address_space_available()
    if not reservation or available is None:
        return
    from ._shared.environment import usable_cores

    allowed = max(1, usable(available) // POOL_SHARE // reservation)
    if allowed >= usable_cores():
        return
    for name in _POOL_VARIABLES:
        os.environ.setdefault(name, str(allowed))


def available_memory() -> int | None:
    """Bytes of memory this process may still use; None if nothing limits it.

    The least of the sources this system offers (see the module's notes).
    Tests replace this function to plan against a memory of their choice.
    """
    sources = (meminfo_available(), cgroup_available(), address_space_available())
    known = [source for source in sources if source is not None]
    return min(known) if known else None


# ---- the plan ---------------------------------------------------------------


def frame_bytes(
    rows: int,
    cols: int,
    *,
    prepared: bool = False,
    callback: bool = False,
    threads: int = 1,
    objects: bool = False,
) -> int:
    """Memory one frame of `rows` x `cols` needs while it is segmented.

    The engine's working arrays on `threads` threads, as the engine states
    them, and the arrays the Python side holds for the frame: the binding's
    copies, a prepared (blurred) frame with `prepared`, the posteriors
    handed to a progress callable with `callback`, and the largest of the
    frame's Python steps (the objects' with `objects`), which a worker of a
    stack runs while it keeps the engine's arrays for its next frame. Under
    an address-space limit, also the stacks of the engine's threads beyond
    the first.
    """
    from .segmentation import _working_bytes

    per_pixel = BINDING_BYTES_PER_PIXEL
    per_pixel += PREPARED_BYTES_PER_PIXEL if prepared else 0
    per_pixel += CALLBACK_BYTES_PER_PIXEL if callback else 0
    per_pixel += OBJECTS_BYTES_PER_PIXEL if objects else STEPS_BYTES_PER_PIXEL
    extra = (threads - 1) * stack_reservation()
    return _working_bytes(rows, cols, min(threads, 4096)) + per_pixel * rows * cols + extra


def usable(available: int) -> int:
    """The part of `available` that is planned, after the reserve."""
    return max(available - max(int(available * RESERVE_FRACTION), RESERVE_MINIMUM), 0)


def plan_frames(
    rows: int,
    cols: int,
    jobs: int,
    *,
    frames: int = 1,
    jobs_given: bool = False,
    prepared: bool = False,
    callback: bool = False,
    threads: int | None = None,
    objects: bool = False,
) -> Plan:
    """Choose how many frames of `rows` x `cols` to segment at once, and their threads.

    As many as `jobs` and `frames` allow, fewer if the memory available to
    the process (less a reserve of a tenth, at least 256 MiB) cannot hold
    that many frames in flight beside the stack's labels; at least one.
    Frames run in rounds, so no more run at once than the rounds need: 32
    frames at 15 jobs take 3 rounds either way, and run as 11 at once,
    which leaves 4 cores free (and the memory bandwidth they would share)
    at no cost in time when the frames take alike.
    Each frame then gets `threads`, or by default (None) the usable cores
    that the frames at once leave over if it is large and there are fewer
    frames than cores (`frame_threads`), fewer if memory cannot hold their
    buffers.

    Parameters
    ----------
    rows, cols : int
        Size of each frame.
    jobs : int
        Most frames to run at once.
    frames : int, optional
        Frames in the stack; the labels of all of them are held to the end.
    jobs_given : bool, optional
        Whether the caller chose `jobs`. Lowering a chosen number warns.
    prepared, callback, objects : bool, optional
        Whether frames are prepared first, report to a progress callable,
        or have their objects found (see `frame_bytes`).
    threads : int, optional
        Threads for each frame; None to choose.

    Returns
    -------
    Plan

    Raises
    ------
    MemoryError
        If not even one frame fits, before anything is allocated.

    Warns
    -----
    RuntimeWarning
        If `jobs_given` and memory allows fewer frames at once than `jobs`.
    """
    wanted = _even(max(min(jobs, frames), 1), frames)
    per_frame = frame_bytes(rows, cols, prepared=prepared, callback=callback, objects=objects)
    per_frame += thread_reservation()
    fixed = frames * rows * cols if frames > 1 else 0  # the stack's labels
    available = available_memory() if frames > 0 else None
    if available is None:
        plan = Plan(wanted, per_frame, fixed, available, False)
        return _with_threads(plan, rows, cols, frames, threads)

    room = usable(available) - fixed
    fit = room // per_frame if room > 0 else 0
    if fit < 1:
        labels = (
            f" beside {format_bytes(fixed)} for the labels of {frames} frames" if fixed else ""
        )
        raise MemoryError(
            f"a {rows}x{cols} frame needs {format_bytes(per_frame)} of working memory{labels}, "
            f"but only {format_bytes(usable(available))} is available "
            f"({format_bytes(available)} free, less a reserve)"
        )
    at_once = min(wanted, fit)
    limited = at_once < wanted
    if limited:
        # As many rounds as `fit` at once would take, and a lower peak (16
        # frames that fit 10 at once run as 8 and 8, not as 10 and 6).
        at_once = _even(at_once, frames)
    if limited and jobs_given:
        warnings.warn(
            f"jobs={jobs} lowered to {at_once}: {jobs} frames of {rows}x{cols} at once would need "
            f"{format_bytes(math.ceil(min(jobs, frames) * per_frame + fixed))}, "
            f"but only {format_bytes(usable(available))} is available",
            RuntimeWarning,
            stacklevel=3,
        )
    plan = Plan(at_once, per_frame, fixed, available, limited)
    return _with_threads(plan, rows, cols, frames, threads, room)


def _with_threads(
    plan: Plan, rows: int, cols: int, frames: int, threads: int | None, room: int | None = None
) -> Plan:
    """`plan` with the threads of each frame, as many as `room` holds for all frames at once."""
    from ._shared.environment import usable_cores

    at_once = plan.frames_at_once
    wanted = threads or frame_threads(rows * cols, at_once, frames, usable_cores())
    one = frame_bytes(rows, cols, threads=1)
    while wanted > 1:
        extra = frame_bytes(rows, cols, threads=wanted) - one
        if room is None or at_once * (plan.bytes_per_frame + extra) <= room:
            break
        wanted -= 1
    extra = frame_bytes(rows, cols, threads=wanted) - one
    plan = dataclasses.replace(
        plan,
        bytes_per_frame=plan.bytes_per_frame + extra,
        threads_per_frame=wanted,
        grow_to=wanted,
    )
    return _with_growth(plan, rows, cols, room)


def _with_growth(plan: Plan, rows: int, cols: int, room: int | None) -> Plan:
    """`plan` whose frames grow onto the cores of idle workers, where that is worth it.

    The cores are those of the frames at once, so the run never has more
    threads busy than the plan's; under an address-space limit, where every
    thread's stack counts, frames do not grow. Nor do they when `room`
    cannot hold the row buffers of the grown threads.
    """
    cores = plan.frames_at_once * plan.threads_per_frame
    if (
        plan.frames_at_once < 2
        or rows * cols < GROW_FRAME_PIXELS
        or stack_reservation()
        or cores <= plan.threads_per_frame
    ):
        return plan
    extra = frame_bytes(rows, cols, threads=cores) - frame_bytes(
        rows, cols, threads=plan.threads_per_frame
    )
    if room is not None and plan.frames_at_once * (plan.bytes_per_frame + extra) > room:
        return plan
    return dataclasses.replace(plan, bytes_per_frame=plan.bytes_per_frame + extra, grow_to=cores)


def _even(at_once: int, frames: int) -> int:
    """The fewest frames at once that take the rounds `at_once` at a time would."""
    if frames <= at_once:
        return at_once
    return -(-frames // -(-frames // at_once))


def check_read(
    path: str,
    frames: int,
    rows: int,
    cols: int,
    itemsize: int = 2,
    *,
    channels: int = 1,
    segment: bool = True,
) -> None:
    """Refuse, from its header, an image whose frames cannot be held and segmented.

    The frames as stored (every channel) and as uint16, their labels and
    one frame in the engine, against the memory available, before any pixel
    is decoded. A frame that cannot be segmented at all is refused as
    `plan_frames` refuses it.

    Raises
    ------
    MemoryError
    """
    frames, rows, cols = (max(int(n), 0) for n in (frames, rows, cols))
    pixels = frames * rows * cols
    if not pixels:
        return
    if segment:
        plan_frames(rows, cols, 1, frames=frames)
        needed = pixels * (itemsize * max(channels, 1) + 2 + 1) + frame_bytes(rows, cols)
    else:
        needed = pixels * itemsize
    available = available_memory()
    if available is None or needed <= usable(available):
        return
    raise MemoryError(
        f"{path}: its {frames} frame{'s' * (frames != 1)} of {rows}x{cols} would need "
        f"{format_bytes(needed)} to be read and segmented, but only "
        f"{format_bytes(usable(available))} is available"
    )
