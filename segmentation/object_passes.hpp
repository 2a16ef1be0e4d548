// The objects' passes over whole frames (numbering regions, filling holes,
// smoothing, window maxima, boxes, distances, rim sums, histograms, rays,
// renumbering), each one call with the interpreter lock released.
#pragma once

#include "handles.hpp"

namespace binding {

// Adds the objects' private functions (`_label`, `_fill_holes`, ...) to
// `module`.
int add_object_functions(PyObject *module, PyObject *module_name);

}  // namespace binding
