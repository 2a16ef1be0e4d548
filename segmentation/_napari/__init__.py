"""The napari plugin: a "Segment cells" widget, the synthetic sample and a
label writer, declared in ``napari.yaml``.

Nothing here is imported by the rest of the package; napari loads these
modules through the manifest when the ``napari`` extra is installed.
"""
