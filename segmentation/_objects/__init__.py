"""From classes to objects: nuclei, the cells around them, their measurements and scores.

- :mod:`.objects`: the nuclei and cells of an image of classes.
- :mod:`.measure`: one row of measurements per cell, from a table of columns.
- :mod:`.scores`: agreement of two images of objects.
"""

from .measure import COLUMNS, measure
from .objects import MIN_NUCLEUS_AREA, check_area, objects
from .scores import object_f1

__all__ = ["COLUMNS", "MIN_NUCLEUS_AREA", "check_area", "measure", "object_f1", "objects"]
