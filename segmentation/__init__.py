"""Segment fluorescence images of cells into background, cytoplasm and nucleus."""
