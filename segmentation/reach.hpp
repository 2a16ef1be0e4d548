// `_rim_reaches`: how far the cytoplasm of a few patches reaches beyond their
// nuclei, measured without the interpreter lock.
#pragma once

#include "handles.hpp"

namespace binding {

// Adds `_rim_reaches` to `module`.
int add_reach_functions(PyObject *module, PyObject *module_name);

}  // namespace binding
