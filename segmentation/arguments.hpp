// Argument conversion: binding a call's arguments to the parameters, and
// the settings, with their defaults, into the engine's configuration.
#pragma once

#include "fastmm.hpp"
#include "handles.hpp"

namespace binding {

// The parameters in order. The first eight are `mixture_model`'s, which may
// be given by position; `cancel`, `start`, `progress`, `workspace`,
// `threads` and `spare` are `_segment`'s alone, by keyword.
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
    start,
    progress,
    workspace,
    threads,
    spare,
};
constexpr Py_ssize_t kPositional = 8;
constexpr Py_ssize_t kParams = 14;

// The value of each parameter, borrowed from the call; unset ones are None.
using Arguments = PyObject *[kParams];

// Python truth value: 1, 0, or -1 with an exception set.
int truth(PyObject *obj);
bool to_double(PyObject *obj, double &out);
// Into a C int; out of its range is an OverflowError.
bool to_int32(PyObject *obj, int &out);

// Bind positional and keyword arguments of a call of `fname` to the
// parameters; the private ones (from `cancel` on) are known only when
// `takes_private`.
bool bind_arguments(const char *fname, PyObject *args, PyObject *kwargs, bool takes_private,
                    Arguments &values);

// The defaults, then each setting whose argument is true, in parameter order.
bool read_settings(const Arguments &values, CmmConfig &conf);

// `start`: None (false is returned in `given`), or 13 real numbers, flat
// or as three sequences of 5, 5 and 3: the locations, the squared scales
// and the fractions of `CmmStart`. Every number must be finite, the scales
// positive, the fractions positive with a sum within 1e-6 of 1. A
// TypeError or ValueError otherwise.
bool read_start(PyObject *obj, CmmStart &start, bool &given);

}  // namespace binding
