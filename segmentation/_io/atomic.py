"""All or nothing: the outputs of a run appear together, or none of them does."""

from __future__ import annotations

import hashlib
import os
import shutil
import signal
import tempfile
from collections.abc import Iterable, Iterator, Mapping
from contextlib import contextmanager, suppress
from typing import Union

try:
    import fcntl
except ImportError:  # Windows: an open file cannot be removed there anyway
    fcntl = None  # type: ignore[assignment]

PathLike = Union[str, "os.PathLike[str]"]


class OutputError(ValueError):
    """An output cannot be written: found before any work is done."""


class WriteError(OSError):
    """Writing the outputs failed; none of them was left behind."""


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


# A temporary is named `.part-DIGEST-RANDOM.SUFFIX`: the digest of its
# output's name tells a run its own temporaries without the name itself,
# which may be as long as a name can be.
_PREFIX = ".part-"


def _digest(name: str) -> str:
    return hashlib.sha1(name.encode("utf-8", "surrogateescape")).hexdigest()[:10]


def _suffix(name: str) -> str:
    """The endings writers choose a format by (``.ome.tif``, ``.png``), when short."""
    lower = name.lower()
    for double in (".ome.tiff", ".ome.tif", ".ome.zarr"):
        if lower.endswith(double):
            return name[-len(double) :]
    suffix = os.path.splitext(name)[1]
    return suffix if len(suffix) <= 16 else ""


_STOPS = tuple(getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, n))


@contextmanager
def _signals_held() -> Iterator[None]:
    """Hold Ctrl-C and the other stops until the block is done.

    A temporary made but not yet recorded, or outputs half renamed, would
    be left behind by a stop in between; held, the stop is raised as soon
    as the block ends, where the usual clean-up runs.
    """
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _lock(fd: int) -> bool:
    """Hold `fd`'s file for this process while it lives; False if another holds it."""
    if fcntl is None:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    except OSError:
        return True  # a file system without locks: nothing to tell
    return True


def _make_temporary(final: str) -> tuple[str, int]:
    """An empty hidden file beside `final` with its suffix, and the open, locked handle of it.

    The lock lasts while the run holds the handle; a temporary that no one
    holds is stale (`remove_stale`).
    """
    directory, name = os.path.split(final)
    fd, temporary = tempfile.mkstemp(
        prefix=f"{_PREFIX}{_digest(name)}-", suffix=_suffix(name), dir=directory
    )
    _lock(fd)
    # mkstemp makes private files; the result should look like any other.
    os.chmod(temporary, 0o666 & ~_umask())
    return temporary, fd


def make_temporary_folder(final: str) -> tuple[str, int]:
    """An empty hidden folder beside `final`, named as the files' temporaries are, locked.

    For outputs that are folders (an OME-Zarr label image), written inside
    it and renamed onto `final` by their writer; the lock lasts while the
    returned handle is open, as a file's does.
    """
    directory, name = os.path.split(os.path.abspath(final))
    with _signals_held():
        temporary = tempfile.mkdtemp(
            prefix=f"{_PREFIX}{_digest(name)}-", suffix=_suffix(name), dir=directory
        )
        fd = os.open(temporary, os.O_RDONLY)
        _lock(fd)
    return temporary, fd


def release(fd: int | None) -> None:
    """Close the handle of a temporary folder, which ends its lock."""
    if fd is not None:
        with suppress(OSError):
            os.close(fd)


def remove_stale(finals: Iterable[PathLike]) -> None:
    """Remove the temporaries of `finals` that a stopped run left and no running one holds.

    A run killed outright (``kill -9``, a lost cluster worker, a power cut)
    cannot remove its own. A live run holds a lock on each of its
    temporaries; those are left alone. One look at each folder.
    """
    by_folder: dict[str, set[str]] = {}
    for final in finals:
        directory, name = os.path.split(os.path.abspath(os.fspath(final)))
        by_folder.setdefault(directory, set()).add(name)
    for directory, names in by_folder.items():
        try:
            entries = [e for e in os.listdir(directory) if e.startswith(_PREFIX)]
        except OSError:
            continue
        if not entries:
            continue
        ours = {f"{_PREFIX}{_digest(name)}-" for name in names}
        for entry in entries:
            digest = entry[: len(_PREFIX) + 11] in ours
            # Also the names of earlier versions, which ended in the output's.
            if digest or any(entry.endswith(f"-{name}") for name in names):
                _remove_if_free(os.path.join(directory, entry), digest)


def _remove_if_free(path: str, ours: bool) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
    except OSError:
        return  # a link, or gone already
    try:
        if not _lock(fd):
            return
        if os.path.isfile(path):
            os.unlink(path)
        elif ours and os.path.isdir(path):
            # Only folders named by the digest are locked while written;
            # an earlier version's could be in use.
            shutil.rmtree(path, ignore_errors=True)
    except OSError:
        pass
    finally:
        os.close(fd)


class OutputSet:
    """The outputs of one run, written to temporaries and renamed together.

    Parameters
    ----------
    outputs : mapping of str to path, or iterable of paths
        The files to write; a mapping names each one's role in messages
        (e.g. ``{'OUTPUT': 'labels.tif', '--overlay': 'check.png'}``).
    force : bool
        Allow replacing files that exist.
    inputs : iterable of paths
        Files that no output may replace.
    replace : iterable of paths
        Outputs that may be replaced even without `force`.
    sweep : bool
        Remove the stale temporaries of the outputs first (`remove_stale`);
        False where the caller has already done so for a whole batch.

    Raises
    ------
    OutputError
        At construction, before any work: an output's folder is missing or
        not writable, an output is a folder, exists without `force`, is an
        input, or two outputs are the same file.

    Examples
    --------
    >>> with OutputSet({"OUTPUT": "labels.tif"}, force=True) as outputs:  # doctest: +SKIP
    ...     write_labels(outputs.path("labels.tif"), labels, info)

    Leaving the block normally renames every temporary onto its output; an
    exception (Ctrl-C included) removes them all and leaves no output. An
    OSError while writing comes out as `WriteError` naming the output, never
    the temporary.
    """

    def __init__(
        self,
        outputs: Mapping[str, PathLike] | Iterable[PathLike],
        *,
        force: bool = False,
        inputs: Iterable[PathLike] = (),
        replace: Iterable[PathLike] = (),
        sweep: bool = True,
    ) -> None:
        if isinstance(outputs, Mapping):
            named = [(str(role), os.fspath(p)) for role, p in outputs.items()]
        else:
            named = [("", os.fspath(p)) for p in outputs]
        self.force = force
        # Outputs that may be replaced without `force` (records of a run).
        self._replaceable = {os.path.abspath(os.fspath(p)) for p in replace}
        self._roles: dict[str, str] = {}  # absolute output path -> role
        self._temporaries: dict[str, str] = {}  # absolute output path -> live temporary
        self._locks: dict[str, int] = {}  # absolute output path -> handle holding its lock
        self._issued: dict[str, str] = {}  # every temporary handed out, for messages
        self._shown: dict[str, str] = {}  # absolute output path -> path as given
        if sweep:
            remove_stale(path for _, path in named)
        protected = {os.path.realpath(os.fspath(p)) for p in inputs}
        seen: dict[str, str] = {}
        for role, path in named:
            self._check(role, path, seen, protected)
            final = os.path.abspath(path)
            self._roles[final] = role
            self._shown[final] = path

    def _may_replace(self, final: str) -> bool:
        return self.force or final in self._replaceable

    @staticmethod
    def _label(role: str, path: str) -> str:
        return f"{role} {path}" if role else path

    def _check(self, role: str, path: str, seen: dict[str, str], protected: set[str]) -> None:
        label = self._label(role, path)
        real = os.path.realpath(path)
        if real in seen:
            raise OutputError(f"{seen[real]} and {label} are the same file")
        seen[real] = label
        if real in protected:
            raise OutputError(f"{label} would overwrite the input")
        directory = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(directory):
            raise OutputError(f"{label}: folder {directory} does not exist")
        if os.path.isdir(path):
            raise OutputError(f"{label} is a folder")
        if os.path.lexists(path) and not self._may_replace(os.path.abspath(path)):
            raise OutputError(f"{path} exists; use --force to overwrite it")
        # Writable is known only by writing: permissions, read-only mounts
        # and quotas all say no here rather than after the work.
        try:
            with _signals_held():
                temporary, fd = _make_temporary(os.path.abspath(path))
                os.unlink(temporary)
                os.close(fd)
        except OSError as error:
            reason = error.strerror or type(error).__name__
            raise OutputError(f"{label}: cannot write in folder {directory}: {reason}") from None

    # The transaction ---------------------------------------------------

    def __enter__(self) -> OutputSet:
        return self

    def __exit__(self, kind, error, traceback) -> None:
        if kind is None:
            self.commit()
            return
        self.rollback()
        translated = self._translated(error)
        if translated is not None:
            raise translated from None

    def path(self, output: PathLike) -> str:
        """The temporary to write `output` to; the same one when asked again."""
        final = os.path.abspath(os.fspath(output))
        if final not in self._roles:
            raise KeyError(f"{os.fspath(output)} is not one of the outputs")
        if final not in self._temporaries:
            try:
                with _signals_held():
                    self._temporaries[final], self._locks[final] = _make_temporary(final)
                    self._issued[final] = self._temporaries[final]
            except OSError as error:
                raise WriteError(
                    f"{self._shown[final]}: cannot write it: {error.strerror or error}"
                ) from None
        return self._temporaries[final]

    def commit(self) -> None:
        """Rename every temporary onto its output, or leave none of them.

        Outputs never asked for with `path` are not written. A rename that
        fails removes the outputs this set created; files it replaced
        (with `force`) cannot be brought back.
        """
        try:
            for final, temporary in self._temporaries.items():
                with open(temporary, "rb+") as file:
                    os.fsync(file.fileno())
                if not self._may_replace(final) and os.path.lexists(final):
                    raise WriteError(f"{self._shown[final]} appeared while the run went on")
        except BaseException as error:
            self.rollback()
            translated = self._translated(error)
            if translated is not None:
                raise translated from None
            raise
        created, done = [], []
        failure = None
        # A stop that comes while the files are renamed is raised once they
        # all are (or none), as the block ends.
        with _signals_held():
            try:
                for final, temporary in self._temporaries.items():
                    existed = os.path.lexists(final)
                    os.replace(temporary, final)
                    done.append(final)
                    if not existed:
                        created.append(final)
            except Exception as error:
                for final in created:
                    with suppress(OSError):
                        os.unlink(final)
                for final in done:
                    del self._temporaries[final]
                self.rollback()
                failure = error
            else:
                self._temporaries.clear()
                self._release()
        if failure is not None:
            translated = self._translated(failure)
            if translated is not None:
                raise translated from None
            raise failure
        for directory in {os.path.dirname(final) for final in done}:
            _sync_folder(directory)

    def rollback(self) -> None:
        """Remove every temporary; no output is written."""
        with _signals_held():
            for temporary in self._temporaries.values():
                with suppress(OSError):
                    os.unlink(temporary)
            self._temporaries.clear()
            self._release()

    def _release(self) -> None:
        for fd in self._locks.values():
            with suppress(OSError):
                os.close(fd)
        self._locks.clear()

    # Messages ----------------------------------------------------------

    def _translated(self, error: BaseException) -> WriteError | None:
        """A WriteError naming the output for an error that names a temporary."""
        if isinstance(error, WriteError) or not isinstance(error, Exception):
            return None
        if isinstance(error, OSError) and error.filename is not None:
            absolute = os.path.abspath(os.fspath(error.filename))
            for final, temporary in self._issued.items():
                if absolute in (final, temporary):
                    reason = error.strerror or type(error).__name__
                    return WriteError(f"{self._shown[final]}: cannot write it: {reason}")
        if (
            isinstance(error, OSError)
            and error.filename is None
            and error.strerror
            and self._issued
        ):
            # A write to an open file (a full disk) names no file: the
            # output being written is the last one handed out.
            final = list(self._issued)[-1]
            return WriteError(f"{self._shown[final]}: cannot write it: {error.strerror}")
        text = " ".join(str(error).split()) or type(error).__name__
        found = False
        for final, temporary in self._issued.items():
            for name, shown in (
                (temporary, self._shown[final]),
                (os.path.basename(temporary), os.path.basename(final)),
            ):
                if name in text:
                    text, found = text.replace(name, shown), True
        return WriteError(text) if found else None


def _sync_folder(directory: str) -> None:
    """Make the renames durable; not every system can open a folder."""
    with suppress(OSError):
        fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
