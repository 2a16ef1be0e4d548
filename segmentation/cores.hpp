// The Python type `_SpareCores`: the cores a run of many frames has no frame
// for, which the engine's teams of the frames still running may take.
#pragma once

#include "handles.hpp"
#include "team.hpp"

namespace binding {

// `obj`: None (no spare cores: `spare` is left null) or a `_SpareCores`,
// whose pool `spare` then points to while `held` keeps the object alive.
// False with TypeError set otherwise.
bool open_spare(PyObject *obj, Ref &held, fastmm::SpareCores *&spare);

// Creates the type and adds it to `module` as `_SpareCores`.
int add_spare_cores_type(PyObject *module);

}  // namespace binding
