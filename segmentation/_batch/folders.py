"""The command line's batch mode: folders and patterns in, one output folder and its tables."""

from __future__ import annotations

import glob
import os
import sys
from collections.abc import Mapping
from contextlib import suppress
from dataclasses import replace
from typing import Any

from .._io.atomic import OutputError, OutputSet, remove_stale
from .._io.formats import folder_suffixes, image_suffixes, output_for, written_here
from .._io.tables import (
    TableError,
    kept_rows,
    read_record,
    record_has,
    record_path,
    write_table,
)
from .batch import schedule
from .files import FileResult, Job, Messages, describe_error, labels_of

__all__ = ["UsageError", "batch_outputs", "expand_inputs", "run_folder_batch", "stem_of"]


class UsageError(Exception):
    """A mistake in the command line; exit status 2."""


def _has_pattern(text: str) -> bool:
    return any(c in text for c in "*?[")


def expand_inputs(items: list[str], output_dir: str) -> list[tuple[str, str | None]]:
    """The files of a batch, in order, each with a reason it cannot be used or None.

    A folder gives its image files (not those of its subfolders) and the
    OME-Zarr containers in it; a pattern (``'plate/*.tif'``, quoted so that
    we expand it) gives the files and containers it matches. An OME-Zarr
    container is one image, never a folder of files. Only regular files
    (and containers) are taken from either; a pipe, socket or device named
    alone fails alone when it is read. Files this package
    wrote (labels, objects, overlays), known by the provenance they
    record, are never taken from a folder or a pattern, wherever they are.
    """
    found: list[tuple[str, str | None]] = []
    images, containers = image_suffixes(), folder_suffixes()

    def add(path: str) -> None:
        if not written_here(path):
            found.append((path, None))

    def add_folder(folder: str) -> None:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            lower = name.lower()
            if name.startswith("."):
                continue
            if lower.endswith(containers) and os.path.isdir(path):
                add(path)
            elif lower.endswith(images) and os.path.isfile(path):
                add(path)

    for item in items:
        if os.path.isdir(item) and not item.lower().rstrip("/\\").endswith(containers):
            add_folder(item)
        elif not os.path.lexists(item) and _has_pattern(item):
            matches = sorted(glob.glob(item))
            if not matches:
                found.append((item, f"{item}: no file matches this pattern"))
            for match in matches:
                if os.path.isdir(match):
                    if match.lower().endswith(containers):
                        add(match)
                    else:
                        add_folder(match)
                elif os.path.isfile(match):
                    add(match)
                # A pipe, socket or device matched is no image: opening
                # a pipe would wait for a writer for ever.
        else:
            # Named on its own: taken as given, and refused later if it cannot be read.
            found.append((item.rstrip("/\\") or item, None))
    return found


def _swap(name: str, old: str, new: str) -> str | None:
    """`name` with its last `old` made `new`, or None if it holds no `old`."""
    at = name.rfind(old)
    return None if at < 0 else name[:at] + new + name[at + len(old) :]


def pair_files(
    inputs: list[tuple[str, str | None]], settings: Any
) -> tuple[list[tuple[str, str | None]], dict[str, dict[str, str]]]:
    """The fields of a batch stored a file per channel, paired by a part of their names.

    A file whose name holds ``settings.nuclei_files`` is a field's nuclear
    channel; its other channels are the files named alike with that part
    replaced by ``settings.cells_files`` (the whole cells) and each part of
    ``settings.measure_files`` (channels to measure, named after the part).
    Returns the fields' nuclear files, with a reason for each file that
    cannot be paired (which then fails alone), and each field's other files.
    """
    tag = settings.nuclei_files
    others = {"whole_cell": settings.cells_files} if settings.cells_files else {}
    for part in (settings.measure_files or "").split(","):
        if part:
            others[part.strip(" _-.") or part] = part
    given = {os.path.realpath(path): path for path, problem in inputs if problem is None}
    used: set[str] = set()
    fields: list[tuple[str, str | None]] = []
    channels: dict[str, dict[str, str]] = {}
    for path, problem in inputs:
        folder, name = os.path.split(path)
        if problem is not None or tag not in name:
            continue
        found, missing = {}, []
        for channel, part in others.items():
            partner = os.path.join(folder, _swap(name, tag, part) or name)
            if os.path.realpath(partner) in given or os.path.isfile(partner):
                found[channel] = partner
            else:
                missing.append(os.path.basename(partner))
        used.update(os.path.realpath(p) for p in (path, *found.values()))
        if missing:
            fields.append(
                (path, f"{path}: cannot be paired: no {' nor '.join(missing)} beside it")
            )
            continue
        fields.append((path, None))
        channels[path] = found
    for path, problem in inputs:
        if problem is not None:
            fields.append((path, problem))
        elif os.path.realpath(path) not in used:
            fields.append(
                (path, f"{path}: cannot be paired: its name holds no {tag!r} and no field uses it")
            )
    return fields, channels


def stem_of(path: str) -> str:
    """The name of an input without its folder and suffix (``.ome.tif`` as one)."""
    name = os.path.basename(path)
    lower = name.lower()
    for double in (".ome.tiff", ".ome.tif"):
        if lower.endswith(double):
            return name[: -len(double)]
    return os.path.splitext(name)[0]


def batch_outputs(source: str, output_dir: str, roles: tuple[str, ...]) -> dict[str, str]:
    """The outputs of one input of a batch by role, in the output folder, named after it.

    The labels always, then those of `roles` (``"overlay"``, ``"objects"``).
    """
    stem = stem_of(source)
    ome = source.lower().endswith((".ome.tif", ".ome.tiff"))
    labels = "_labels.ome.tif" if ome else output_for("labels").batch_name
    outputs = {"labels": os.path.join(output_dir, stem + labels)}
    for role in roles:
        outputs[role] = os.path.join(output_dir, stem + output_for(role).batch_name)
    return outputs


def write_tables(
    tables: Mapping[str, str], work: list[Job], messages: Messages, quiet: bool = False
) -> bool:
    """Make the batch's tables from the records of its files; False if a file has no rows.

    Each file of `work` whose record is on disk gives its rows, in the
    order of `work`; the rows of other files the tables held are kept, and
    those of a file of `work` without a record too (a run before records
    were kept). A file whose outputs exist but whose rows are in neither is
    named.
    """
    if not tables:
        return True
    records = {}
    for job in work:
        record = read_record(job.journal, labels_of(job)) if job.journal else None
        if record is not None:
            records[job.source] = record
    complete = True
    flags = {output_for(role).flag: path for role, path in tables.items()}
    with OutputSet(flags, force=True) as outputs:
        for role, path in tables.items():
            key = "stats" if role == "stats" else "cells"
            kept = kept_rows(path, [s for s, r in records.items() if record_has(r, [role])])
            held = {row.get("file") for row in kept}
            rows = list(kept)
            for job in work:
                record = records.get(job.source)
                if record_has(record, [role]):
                    rows += record[key]
                elif (
                    not quiet
                    and job.source not in held
                    and all(os.path.lexists(p) for p in job.outputs.values())
                ):
                    _error(messages, f"{job.source}: its rows are missing from {path}")
                    complete = False
            write_table(outputs.path(path), rows)
    # Every row is in the tables now.
    for job in work:
        if job.source in records and job.journal is not None:
            with suppress(OSError):
                os.unlink(job.journal)
    if not quiet:
        for path in tables.values():
            messages.say(f"wrote {path}")
    return complete


def _redo_without_rows(work: list[Job], tables: Mapping[str, str]) -> list[Job]:
    """The jobs, those whose outputs exist but whose rows are in no table to be redone.

    The tables of a batch may be asked for only on a rerun, or lack the
    rows of files done before; the rows of the fit come from the fit, so
    such files are segmented again.
    """
    held = {
        role: {row.get("file") for row in kept_rows(path, ())} for role, path in tables.items()
    }
    checked = []
    for job in work:
        if all(os.path.lexists(p) for p in job.outputs.values()):
            record = read_record(job.journal, labels_of(job)) if job.journal else None
            missing = [
                role
                for role in tables
                if job.source not in held[role] and not record_has(record, [role])
            ]
            if missing:
                job = replace(job, redo=True)
        checked.append(job)
    return checked


def _error(messages: Messages, text: str) -> None:
    print(f"{messages.prog}: error: {text}", file=sys.stderr, flush=True)


def _stopped_line(
    work: list[Job], results: Mapping[str, FileResult], refused: int, total: int
) -> str:
    """The end line of a stopped batch: what was done, what was stopped, what never started."""
    count = {"done": 0, "added": 0, "skipped": 0, "failed": refused, "stopped": 0}
    for job in work:
        if job.source in results:
            count[results[job.source].status] += 1
    waiting = len(work) - sum(1 for job in work if job.source in results)
    return (
        f"stopped: {count['done']} done, "
        + (f"{count['added']} added, " if count["added"] else "")
        + f"{count['stopped']} stopped with nothing written, {waiting} not started, "
        f"{count['skipped']} skipped, {count['failed']} failed, of {total} "
        f"file{'s' * (total != 1)}; a rerun does the rest"
    )


def run_folder_batch(
    items: list[str],
    output_dir: str,
    settings: Any,
    *,
    roles: tuple[str, ...],
    tables: Mapping[str, str],
    force: bool = False,
    messages: Messages,
    cluster: Mapping[str, Any] | None = None,
) -> int:
    """Segment every input into `output_dir`, going on after a failed file; the exit status.

    `roles` are the outputs of each file besides its labels, `tables` the
    tables of the whole batch by role (``{"stats": "DIR/stats.csv"}``).
    With `cluster` (``{"scheduler": ADDRESS}`` or ``{"workers": N}``) each
    file is one task on a dask.distributed cluster, run by the same
    function as here; the workers read and write the files themselves.
    """
    if not os.path.isdir(output_dir):
        try:
            os.makedirs(output_dir, exist_ok=True)
        except OSError as error:
            raise UsageError(
                f"-o {output_dir}: cannot make the folder: {error.strerror}"
            ) from None
    flags = {output_for(role).flag: path for role, path in tables.items()}
    try:
        # The tables take the rows of files done before, so replacing them is no loss.
        OutputSet(flags, force=True)
        for path in tables.values():
            kept_rows(path, ())
    except (OutputError, TableError) as error:
        raise UsageError(str(error)) from None

    inputs = expand_inputs(items, output_dir)
    if not inputs:
        raise UsageError("no input files")
    channels: dict[str, dict[str, str]] = {}
    if settings.nuclei_files:
        inputs, channels = pair_files(inputs, settings)
    done: list[str] = []
    added: list[str] = []
    skipped: list[str] = []
    failed: list[str] = []
    work: list[Job] = []
    claimed: dict[str, str] = {}
    # An image of the user's may be named as another's output would be
    # (a.tif and a_labels.tif in the output folder): never written over.
    sources = {os.path.realpath(source) for source, problem in inputs if problem is None}
    for source, problem in inputs:
        if problem is not None:
            _error(messages, problem)
            failed.append(source)
            continue
        outputs = batch_outputs(source, output_dir, roles)
        first = claimed.setdefault(os.path.realpath(outputs["labels"]), source)
        if first != source:
            _error(
                messages, f"{source}: its outputs would be those of {first}; rename one of them"
            )
            failed.append(source)
            continue
        taken = [p for p in outputs.values() if os.path.realpath(p) in sources]
        if taken:
            _error(
                messages,
                f"{source}: its output {taken[0]} is an input of the batch; "
                "rename one of them or write to another folder",
            )
            failed.append(source)
            continue
        work.append(
            Job(
                source,
                outputs,
                channels=channels.get(source, {}),
                journal=record_path(outputs["labels"]) if tables else None,
                swept=True,
            )
        )
    if tables and not force:
        work = _redo_without_rows(work, tables)
    # Skipped files open no outputs, so their leftovers go here, in one look.
    remove_stale(
        [
            *(p for job in work for p in job.outputs.values()),
            *(job.journal for job in work if job.journal),
        ]
    )

    results: dict[str, FileResult] = {}

    def report(result: FileResult) -> None:
        # Lines a worker kept are printed here; a warning the same for
        # every file (memory, say) once.
        results[result.input] = result
        for line in result.said:
            messages.say(line)
        for line in result.warnings:
            messages.once(line)
        if result.status == "failed":
            _error(messages, str(result.message))

    try:
        schedule(
            work,
            settings,
            force=force,
            tables=tuple(tables),
            messages=messages,
            cluster=cluster,
            on_result=report,
        )
    except KeyboardInterrupt:
        # The files done so far are in the tables, as a rerun would put them.
        try:
            write_tables(tables, work, messages, quiet=True)
        except (OSError, TableError):
            pass
        messages.say(_stopped_line(work, results, len(failed), len(inputs)))
        raise
    for job in work:  # in the order of the inputs, however the files finished
        result = results[job.source]
        by_status = {"done": done, "added": added, "skipped": skipped, "failed": failed}
        by_status[result.status].append(job.source)

    status = 1 if failed else 0
    if tables:
        try:
            if not write_tables(tables, work, messages):
                status = 1
        except (OSError, TableError) as error:
            _error(messages, describe_error(error))
            status = 1
    total = len(inputs)
    messages.say(
        f"{len(done)} done, "
        + (f"{len(added)} added (missing outputs made), " if added else "")
        + f"{len(skipped)} skipped (outputs exist; --force redoes them), "
        f"{len(failed)} failed, of {total} file{'s' * (total != 1)}"
    )
    return status
