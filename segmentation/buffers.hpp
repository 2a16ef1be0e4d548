// Buffer checks: what the binding accepts of a buffer, with the messages
// it gives for the rest, and dense copies of the pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "handles.hpp"

namespace binding {

// Geometry of a two-dimensional view; an empty view (im=None) has no rows
// and no columns.
struct Geometry {
    Py_ssize_t rows = 0, cols = 0;
    Py_ssize_t row_stride = 0, col_stride = 0;  // in bytes
    const char *data = nullptr;
};

// Check a view against a two-dimensional unsigned integer element of
// `itemsize` bytes; `c_name` is the C type expected, for the messages.
bool check_view(const Py_buffer &view, std::size_t itemsize, const char *c_name);

Geometry geometry(const BufferView &view, Py_ssize_t itemsize);

// Whether the pixels lie densely row after row, as the engine reads them.
bool row_major_dense(const Geometry &im);

// The pixels as one dense row-major block, copied from the view's layout
// into `pixels`, which is resized to them (and keeps its memory when it
// already has room).
void dense_pixels(const Geometry &im, std::vector<std::uint16_t> &pixels);

// A fresh view of `obj`, checked as `check_view` does, which must still have
// the shape `before` had; `what` names it in the message.
bool reacquire(BufferView &view, PyObject *obj, int flags, std::size_t itemsize, const char *c_name,
               const Geometry &before, const char *what);

}  // namespace binding
