// `_bincount`: counts of whole numbers, as NumPy's bincount gives them,
// made without the interpreter lock.
#pragma once

#include "handles.hpp"

namespace binding {

// Adds `_bincount` to `module`.
int add_counting_functions(PyObject *module, PyObject *module_name);

}  // namespace binding
