"""The CSV tables of a run: figures per frame and measurements per cell.

Every row starts with the file it comes from, so that one table can hold
a whole batch. Each row of the figures per frame also records the package
version and every setting of the run that made it, since a batch resumed
later may add rows made with other settings.
"""

from __future__ import annotations

import csv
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
        )
        row.update(record)
        rows.append(row)
    return rows


def _area_unit(unit: str | None) -> str:
    return f"{unit}^2" if unit else "unit^2"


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
        with open(path, newline="", encoding="utf-8") as file:
            reader = csv.DictReader(file)
            if reader.fieldnames is None or "file" not in reader.fieldnames:
                raise TableError(f"{path} exists and is not a table with a file column")
            return [row for row in reader if row.get("file") not in redone]
    except (UnicodeDecodeError, csv.Error) as error:
        raise TableError(f"{path} exists and cannot be read as a table: {error}") from None
