"""Files in, files out: one file's work, batches here or on a cluster, OME-Zarr in place.

- :mod:`.files`: one file: read, segment, write every output or none.
- :mod:`.batch`: `run_batch`, one task per file, and the scheduling behind it.
- :mod:`.cluster`: running tasks on a dask.distributed cluster.
- :mod:`.folders`: the command line's batch mode over folders and patterns.
- :mod:`.zarr`: `segment_zarr`, labels written into an OME-Zarr image.
- :mod:`.progress`: progress of the command line.
"""
