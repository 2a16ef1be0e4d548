"""Reading and writing files. Nothing here segments: the compute layer is never imported.

- :mod:`.frames`: what every reader gives (frames and `ImageInfo`).
- :mod:`.read`, :mod:`.vendor`: TIFF, PNG and vendors' formats.
- :mod:`.zarr`: OME-Zarr images in, NGFF label images out.
- :mod:`.tiff`: label and object TIFFs that keep the input's axes and pixel size.
- :mod:`.tables`: the CSV tables.
- :mod:`.overlay`: pictures of the labels over the image.
- :mod:`.atomic`: outputs that appear together or not at all.
- :mod:`.formats`: the registries of inputs and outputs.
"""
