"""The CSV tables of a run: figures per frame and measurements per cell.

Every row starts with the file it comes from, so that one table can hold
a whole batch. Each row of the figures per frame also records the package
version and every setting of the run that made it, since a batch resumed
later may add rows made with other settings.
"""

from __future__ import annotations

import csv
import hashlib
import json
import math
import os
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .._shared.classes import Classes

if TYPE_CHECKING:
    from .._report import SegmentationReport


class TableError(ValueError):
    """An existing table cannot be added to."""


def _number(value: Any) -> Any:
    if isinstance(value, (float, np.floating)):
        return "nan" if math.isnan(value) else f"{float(value):.6g}"
    if isinstance(value, np.integer):
        return int(value)
    return value


def frame_rows(
    file: str,
    labels: np.ndarray,
    nuclei: np.ndarray | None,
    reports: Sequence[SegmentationReport],
    provenance: dict[str, Any],
) -> list[dict[str, Any]]:
    """Per frame: nuclei found as objects, area fraction of each class, how the fit ended.

    `provenance` (``RunSettings.provenance()``: the version and every
    setting) is appended to every row, a setting that does not apply (None)
    as an empty cell. Without `nuclei` the rows have no ``nuclei`` column.
    """
    record = {"version": provenance["version"]}
    record.update(
        {name: "" if value is None else value for name, value in provenance["settings"].items()}
    )
    rows = []
    for index, frame in enumerate(labels):
        fractions = np.bincount(frame.ravel(), minlength=3)[:3] / frame.size
        report = reports[index]
        row: dict[str, Any] = {"file": file, "frame": index}
        if nuclei is not None:
            row["nuclei"] = int(nuclei[index].max()) if nuclei[index].size else 0
        for name, fraction in zip((c.label for c in Classes), fractions):
            row[f"{name}_fraction"] = f"{fraction:.6f}"
        row.update(
            iterations=report.iterations,
            stop=report.stop,
            log_likelihood=f"{report.log_likelihood:.6f}",
            interaction_strength=f"{report.interaction_strength:.6f}",
            # What the fit started from; the record's "start" is what was asked.
            start_used=report.start,
            # The Gaussian a noisy frame was smoothed by, 0 for none; the
            # record's "smooth" is whether smoothing was allowed.
            smoothing=f"{report.smoothing:g}",
        )
        row.update(record)
        rows.append(row)
    return rows


def _area_unit(unit: str | None) -> str:
    return f"{unit}^2" if unit else "unit^2"


def with_positions(rows: list[dict[str, Any]], info: Any) -> list[dict[str, Any]]:
    """`rows` with the place of each one's frame along the input's axes after ``frame``.

    A ``t`` and a ``z`` column for a stack with those axes (another frame
    axis by its letter, lower case), and ``c`` for the channel chosen, so
    that a row can be matched with its frame in the input without undoing
    the flattening. Rows of a single frame in one channel are left as they are.
    """
    if info is None or (not info.frame_axes and info.channel is None):
        return rows
    names = [a.lower() for a in info.frame_axes]
    out = []
    for row in rows:
        place = np.unravel_index(int(row["frame"]), info.frame_shape) if names else ()
        extra: dict[str, Any] = {n: int(i) for n, i in zip(names, place)}
        if info.channel is not None:
            extra["c"] = int(info.channel)
        ordered: dict[str, Any] = {}
        for key, value in row.items():
            ordered[key] = value
            if key == "frame":
                ordered.update(extra)
        out.append(ordered)
    return out


def cell_rows(
    file: str,
    tables: Sequence[dict[str, np.ndarray]],
    pixel_size: tuple[float, float] | None = None,
    unit: str | None = None,
) -> list[dict[str, Any]]:
    """One row per cell of every frame: ``file``, ``frame``, then the measurements' columns.

    `tables` holds the measurements of each frame (``measure``'s tables).
    With a pixel size the three areas are also given in the unit squared
    (``*_area_physical``, with ``area_unit``).
    """
    rows = []
    for index, table in enumerate(tables):
        for position in range(len(table["id"])):
            row: dict[str, Any] = {"file": file, "frame": index}
            for name, column in table.items():
                row[name] = _number(column[position])
            if pixel_size is not None:
                area = pixel_size[0] * pixel_size[1]
                for part in ("nucleus", "cytoplasm", "cell"):
                    row[f"{part}_area_physical"] = _number(
                        float(table[f"{part}_area"][position]) * area
                    )
                row["area_unit"] = _area_unit(unit)
            rows.append(row)
    return rows


def _columns(tables: Iterable[list[dict[str, Any]]]) -> list[str]:
    names: dict[str, None] = {}
    for rows in tables:
        for row in rows:
            names.update(dict.fromkeys(row))
    return list(names)


def write_table(path: str, rows: list[dict[str, Any]], empty: Sequence[str] = ("file",)) -> None:
    """Write `rows` as a CSV (UTF-8); columns in first-seen order, blanks where absent."""
    columns = _columns([rows]) or list(empty)
    with open(path, "w", newline="", encoding="utf-8") as file:
        writer = csv.DictWriter(file, fieldnames=columns, restval="", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def kept_rows(path: str, redone: Iterable[str]) -> list[dict[str, Any]]:
    """The rows of an existing table whose file is not `redone`; [] if there is none.

    Raises
    ------
    TableError
        If the file is not a table with a ``file`` column.
    """
    if not os.path.exists(path):
        return []
    redone = set(redone)
    try:
        # A table re-saved by a spreadsheet starts with a byte-order mark.
        with open(path, newline="", encoding="utf-8-sig") as file:
            reader = csv.DictReader(file)
            if reader.fieldnames is None or "file" not in reader.fieldnames:
                raise TableError(f"{path} exists and is not a table with a file column")
            return [row for row in reader if row.get("file") not in redone]
    except (UnicodeDecodeError, csv.Error) as error:
        raise TableError(f"{path} exists and cannot be read as a table: {error}") from None


# The record of one file's rows ----------------------------------------------
#
# A batch's tables are one file each for every input, so they cannot be
# committed with each input's outputs. Each input's rows go instead into a
# small hidden record beside its labels, renamed into place together with
# them; the tables are made from the records. A batch stopped in any way,
# or a file whose task ran twice, then has one set of rows per file.


def record_path(labels: str) -> str:
    """Where the record of the rows of the file whose labels are `labels` is kept.

    Named by a digest of the labels' name, so that it is short whatever the
    name's length, and hidden, so that no batch takes it for an input.
    """
    folder, name = os.path.split(os.path.abspath(labels))
    digest = hashlib.sha1(name.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return os.path.join(folder, f".rows-{digest}.json")


def _cell(value: Any) -> str:
    # What the csv module would write for it.
    return "" if value is None else str(value)


def as_cells(rows: Iterable[dict[str, Any]]) -> list[dict[str, str]]:
    """Rows with every value as the text a table holds."""
    return [{name: _cell(value) for name, value in row.items()} for row in rows]


def write_record(
    path: str,
    labels: str,
    stats: list[dict[str, Any]],
    cells: list[dict[str, Any]] | None,
) -> None:
    """Write the record of one file: its rows per frame, and per cell when they were made."""
    record = {
        "labels": os.path.basename(labels),
        "stats": as_cells(stats),
        "cells": None if cells is None else as_cells(cells),
    }
    with open(path, "w", encoding="utf-8") as file:
        json.dump(record, file)


def read_record(path: str, labels: str) -> dict[str, Any] | None:
    """The record at `path` of the file whose labels are `labels`; None if there is none.

    A record that cannot be read, or is another file's, is as good as none:
    the rows are then made again.
    """
    try:
        with open(path, encoding="utf-8") as file:
            record = json.load(file)
    except (OSError, ValueError):
        return None
    if (
        not isinstance(record, dict)
        or record.get("labels") != os.path.basename(labels)
        or not isinstance(record.get("stats"), list)
        or not isinstance(record.get("cells"), (list, type(None)))
    ):
        return None
    return record


def record_has(record: dict[str, Any] | None, tables: Iterable[str]) -> bool:
    """Whether `record` holds the rows of each table of `tables` (roles)."""
    if record is None:
        return False
    for role in tables:
        if role == "stats" and any("nuclei" not in row for row in record["stats"]):
            return False
        if role == "measurements" and record["cells"] is None:
            return False
    return True
