"""Helpers that every layer of the package may use: they import nothing of it.

- :mod:`.classes`: the three classes, their names and colours.
- :mod:`.optional`: the optional extras (dask, zarr) and what to install.
- :mod:`.environment`: the package's version and the cores this process may use.
- :mod:`.messages`: errors as the one line a user sees.
"""
