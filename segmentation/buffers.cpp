// Buffer checks: what the binding accepts of a buffer, with the messages
// it gives for the rest, and dense copies of the pixels.
#include "buffers.hpp"

#include <cstring>

namespace binding {

namespace {

// The element type of a buffer as its struct-module format describes it.
struct ElementFormat {
    char type = 0;  // the type character, 0 when the format has none
    bool big_endian = false;
    bool standard = false;  // standard sizes ('<', '>', '=', '!') instead of native
    bool is_complex = false;
    bool single = true;  // exactly one element of `type`, nothing after it
};

ElementFormat parse_format(const char *fmt) {
    ElementFormat f;
    const char *p = fmt ? fmt : "B";  // a buffer without a format holds bytes
    switch (*p) {
        case '@':
            ++p;
            break;
        case '=':
        case '<':
            f.standard = true;
            ++p;
            break;
        case '>':
        case '!':
            f.standard = true;
            f.big_endian = true;
            ++p;
            break;
        default:
            break;
    }
    if (*p >= '0' && *p <= '9') {
        long count = 0;
        while (*p >= '0' && *p <= '9') count = count * 10 + (*p++ - '0');
        if (count != 1) f.single = false;
    }
    if (*p == 'Z') {
        f.is_complex = true;
        ++p;
    }
    f.type = *p;
    if (*p) ++p;
    if (*p) f.single = false;
    return f;
}

// Size of an unsigned integer type character, 0 for any other character.
std::size_t unsigned_size(char type, bool standard) {
    switch (type) {
        case 'B':
            return 1;
        case 'H':
            return standard ? 2 : sizeof(unsigned short);
        case 'I':
            return standard ? 4 : sizeof(unsigned int);
        case 'L':
            return standard ? 4 : sizeof(unsigned long);
        case 'Q':
            return sizeof(unsigned long long);
        case 'N':
            return standard ? 0 : sizeof(std::size_t);
        default:
            return 0;
    }
}

// The element type in C's words, quoted, for the dtype-mismatch message:
// the type character, then the words for it plain and complex.
struct TypeWords {
    char type;
    const char *plain, *complex;
};
constexpr TypeWords kTypeWords[] = {
    {'c', "'char'", nullptr},
    {'b', "'signed char'", nullptr},
    {'B', "'unsigned char'", nullptr},
    {'?', "'bool'", nullptr},
    {'h', "'short'", nullptr},
    {'H', "'unsigned short'", nullptr},
    {'i', "'int'", nullptr},
    {'I', "'unsigned int'", nullptr},
    {'l', "'long'", nullptr},
    {'L', "'unsigned long'", nullptr},
    {'q', "'long long'", nullptr},
    {'Q', "'unsigned long long'", nullptr},
    {'n', "'Py_ssize_t'", nullptr},
    {'N', "'size_t'", nullptr},
    {'e', "'half'", "'complex half'"},
    {'f', "'float'", "'complex float'"},
    {'d', "'double'", "'complex double'"},
    {'g', "'long double'", "'complex long double'"},
    {'T', "a struct", nullptr},
    {'O', "Python object", nullptr},
    {'P', "a pointer", nullptr},
    {'s', "a string", nullptr},
    {'p', "a string", nullptr},
    {0, "end", nullptr},
};

const char *describe(const ElementFormat &f) {
    for (const TypeWords &w : kTypeWords)
        if (w.type == f.type) return f.is_complex && w.complex ? w.complex : w.plain;
    return "unparseable format string";
}

}  // namespace

// Check a view against a two-dimensional unsigned integer element of
// `itemsize` bytes, in the order: dimensions, element type (byte order
// first), item size, direct access. `c_name` is the C type the caller
// expects, used in the messages.
bool check_view(const Py_buffer &view, std::size_t itemsize, const char *c_name) {
    if (view.ndim != 2) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", 2, view.ndim);
        return false;
    }
    const ElementFormat f = parse_format(view.format);
    if (f.big_endian) {
        PyErr_SetString(PyExc_ValueError,
                        "Big-endian buffer not supported on little-endian compiler");
        return false;
    }
    if (f.is_complex || !f.single || unsigned_size(f.type, f.standard) != itemsize) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     c_name, "'",
                     f.single || f.type == 'T' ? describe(f) : "unparseable format string");
        return false;
    }
    if (static_cast<std::size_t>(view.itemsize) != itemsize) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     static_cast<std::size_t>(view.itemsize), view.itemsize == 1 ? "" : "s", c_name,
                     itemsize, itemsize == 1 ? "" : "s");
        return false;
    }
    if (view.suboffsets) {
        if (!view.strides) {
            PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
            return false;
        }
        for (int d = 0; d < view.ndim; ++d) {
            if (view.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError,
                             "Buffer not compatible with direct access in dimension %d.", d);
                return false;
            }
        }
    }
    return true;
}

Geometry geometry(const BufferView &view, Py_ssize_t itemsize) {
    Geometry g;
    if (!view.held()) return g;
    g.rows = view->shape[0];
    g.cols = view->shape[1];
    g.col_stride = view->strides ? view->strides[1] : itemsize;
    g.row_stride = view->strides ? view->strides[0] : itemsize * g.cols;
    g.data = static_cast<const char *>(view->buf);
    return g;
}

// Whether the pixels lie densely row after row, as the engine reads them.
bool row_major_dense(const Geometry &im) {
    constexpr Py_ssize_t item = sizeof(std::uint16_t);
    return (im.cols <= 1 || im.col_stride == item) &&
           (im.rows <= 1 || im.row_stride == item * im.cols);
}

// The pixels as the engine reads them: one dense row-major block, copied
// under the interpreter lock from whatever layout the view has (a window,
// every other row, a reversed axis, a broadcast, an unaligned buffer).
//
// The engine always gets such a copy, never the caller's memory. A held
// view does not pin an array's memory: NumPy's `resize(refcheck=False)`
// frees it even while its buffer is exported, and Python code runs during
// the call (a progress callable) and beside it (other threads while the
// lock is released), and the engine reads the pixels throughout its run.
// The copy costs 2 bytes a pixel against the engine's 72.
void dense_pixels(const Geometry &im, std::vector<std::uint16_t> &pixels) {
    constexpr Py_ssize_t item = sizeof(std::uint16_t);
    pixels.resize(static_cast<std::size_t>(im.rows) * static_cast<std::size_t>(im.cols));
    std::uint16_t *out = pixels.data();
    const bool rows_dense = im.cols <= 1 || im.col_stride == item;
    for (Py_ssize_t i = 0; i < im.rows; ++i) {
        const char *row = im.data + i * im.row_stride;
        if (rows_dense) {
            std::memcpy(out, row, static_cast<std::size_t>(im.cols) * item);
            out += im.cols;
        } else {
            for (Py_ssize_t j = 0; j < im.cols; ++j)
                std::memcpy(out++, row + j * im.col_stride, item);
        }
    }
}

// A fresh view of an array the call looked at before running Python code,
// which must still have the shape it had then.
bool reacquire(BufferView &view, PyObject *obj, int flags, std::size_t itemsize, const char *c_name,
               const Geometry &before, const char *what) {
    if (!view.acquire(obj, flags)) return false;
    if (!check_view(*view, itemsize, c_name)) return false;
    const Geometry now = geometry(view, static_cast<Py_ssize_t>(itemsize));
    if (now.rows != before.rows || now.cols != before.cols) {
        PyErr_Format(PyExc_ValueError,
                     "The %s changed shape during the call, from (%zd, %zd) to (%zd, %zd)", what,
                     before.rows, before.cols, now.rows, now.cols);
        return false;
    }
    return true;
}

}  // namespace binding
