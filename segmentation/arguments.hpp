// Argument conversion: binding a call's arguments to the parameters, and
// the settings, with their defaults, into the engine's configuration.
#pragma once

#include "fastmm.hpp"
#include "handles.hpp"

namespace binding {

// The parameters in order. The first eight are `mixture_model`'s, which may
// be given by position; `cancel` is `_segment`'s alone, by keyword.
enum class Param : int {
    im,
    learning_rate,
    var,
    nuc_size,
    cell_size,
    max_iter,
    debug,
    callback,
    cancel,
};
constexpr Py_ssize_t kPositional = 8;
constexpr Py_ssize_t kParams = 9;

// The value of each parameter, borrowed from the call; unset ones are None.
using Arguments = PyObject *[kParams];

// Python truth value: 1, 0, or -1 with an exception set.
int truth(PyObject *obj);
bool to_double(PyObject *obj, double &out);
// Into a C int; out of its range is an OverflowError.
bool to_int32(PyObject *obj, int &out);

// Bind positional and keyword arguments of a call of `fname` to the
// parameters; `cancel` is known only when `takes_cancel`.
bool bind_arguments(const char *fname, PyObject *args, PyObject *kwargs, bool takes_cancel,
                    Arguments &values);

// The defaults, then each setting whose argument is true, in parameter order.
bool read_settings(const Arguments &values, CmmConfig &conf);

}  // namespace binding
