// Views of the arrays the module's functions take, and the guard that keeps
// C++ exceptions out of the interpreter: shared by the engine's bindings and
// the objects' passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include "handles.hpp"

namespace binding {

// The type character of a buffer's format past its byte order, when that
// order is the machine's own ('@', '=', or '<' / '>' naming it, as NumPy
// writes for arrays read from files that state their byte order); the
// format as it is otherwise, which no type check below accepts.
inline const char *native_type(const char *format) {
    const std::uint16_t probe = 1;
    const bool little = *reinterpret_cast<const unsigned char *>(&probe) == 1;
    if (*format == '@' || *format == '=' || *format == (little ? '<' : '>')) ++format;
    return format;
}

// A C-contiguous two-dimensional view of `obj` whose elements have `itemsize`
// bytes and one of the type characters `types` (native order); `what` names
// it in the message.
inline bool open_plane(BufferView &view, PyObject *obj, int flags, const char *types,
                       std::size_t itemsize, const char *what) {
    if (!view.acquire(obj, flags | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
    const char *format = view->format ? view->format : "B";
    format = native_type(format);
    if (view->ndim != 2 || static_cast<std::size_t>(view->itemsize) != itemsize || !*format ||
        format[1] || !std::strchr(types, *format)) {
        PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous 2-D array of %zu-byte '%s' items",
                     what, itemsize, types);
        return false;
    }
    return true;
}

// A C-contiguous one-dimensional view of `obj` of `length` elements (any,
// if `length` is -1) of `itemsize` bytes and one of the type characters
// `types`; `what` names it in the message.
inline bool open_line(BufferView &view, PyObject *obj, int flags, const char *types,
                      std::size_t itemsize, Py_ssize_t length, const char *what) {
    if (!view.acquire(obj, flags | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return false;
    const char *format = native_type(view->format ? view->format : "B");
    if (view->ndim != 1 || static_cast<std::size_t>(view->itemsize) != itemsize || !*format ||
        format[1] || !std::strchr(types, *format) || (length >= 0 && view->shape[0] != length)) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be a C-contiguous 1-D array of %zu-byte '%s' items, of the "
                     "length the others give",
                     what, itemsize, types);
        return false;
    }
    return true;
}

// Nothing C++ may cross into the interpreter.
template <PyObject *(*Impl)(PyObject *, PyObject *, PyObject *)>
PyObject *guarded(PyObject *module, PyObject *args, PyObject *kwargs) {
    try {
        return Impl(module, args, kwargs);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in the segmentation engine");
        return nullptr;
    }
}

}  // namespace binding
