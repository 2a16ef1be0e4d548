// `_rim_reaches` (see reach.hpp).
//
// The advice on a frame measures a few patches by two distance transforms
// each. Done by SciPy, every transform hands the interpreter lock over and
// takes it back a dozen times, and with frames on many threads each take
// waits for the others' Python steps. Here the patches' boxes and all their
// distances come from one pass with the lock released.
#include "reach.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "distance.hpp"

namespace binding {

namespace {

// On false a ValueError is already set, so the caller only has to return nullptr. The reads of
// shape[1] in rim_reaches rely on this check having passed.
bool two_d(const Py_buffer &view, const char *name) {
    if (view.ndim != 2) {
        PyErr_Format(PyExc_ValueError, "_rim_reaches: %s must be 2-D, got %d dimensions", name,
                     view.ndim);
        return false;
    }
    return true;
}

// Works in three stages: arguments are checked and copied with the lock held, one scan of the
// window collects a box per patch and each box is measured with the lock released, then the list
// is built with the lock held again. The results follow the order of `chosen`.
PyObject *rim_reaches(PyObject * /*module*/, PyObject *args) {
    PyObject *numbers_obj = nullptr, *nucleus_obj = nullptr, *chosen_obj = nullptr;
    Py_ssize_t top = 0, left = 0, height = 0, width = 0;
    if (!PyArg_ParseTuple(args, "OO(nnnn)O:_rim_reaches", &numbers_obj, &nucleus_obj, &top, &left,
                          &height, &width, &chosen_obj))
        return nullptr;
    // Both views stay held until the function returns, which keeps the raw pointers taken from
    // them below valid while the lock is released.
    BufferView numbers, nucleus;
    if (!numbers.acquire(numbers_obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) ||
        !nucleus.acquire(nucleus_obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return nullptr;
    if (!two_d(*numbers, "numbers") || !two_d(*nucleus, "nucleus")) return nullptr;
    // In the buffer protocol a null format means unsigned bytes.
    const char *nf = numbers->format ? numbers->format : "B";
    const char *cf = nucleus->format ? nucleus->format : "B";
    // The comparison used as an index skips one native-order prefix: for "=i" it is 1 and the "i"
    // is tested, for "i" it is 0. A format such as "<i" is refused. "l" passes only where a long
    // has 4 bytes.
    if (numbers->itemsize != 4 || std::strchr("il", nf[nf[0] == '=' || nf[0] == '@']) == nullptr ||
        nucleus->itemsize != 1 || std::strchr("?B", cf[0]) == nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "_rim_reaches takes int32 numbers and a bool nucleus mask");
        return nullptr;
    }
    const Py_ssize_t rows = numbers->shape[0], cols = numbers->shape[1];
    if (nucleus->shape[0] != rows || nucleus->shape[1] != cols) {
        PyErr_SetString(PyExc_ValueError, "_rim_reaches: numbers and nucleus differ in shape");
        return nullptr;
    }
    // Subtracting instead of adding top and height keeps huge arguments from overflowing. With 10
    // rows and a height of 4, top 6 passes and 7 is refused; a height above the row count makes
    // the difference negative, so any top is refused.
    if (top < 0 || left < 0 || height < 0 || width < 0 || top > rows - height ||
        left > cols - width) {
        PyErr_SetString(PyExc_ValueError, "_rim_reaches: the window lies outside the arrays");
        return nullptr;
    }
    Ref chosen = Ref::steal(PySequence_Fast(chosen_obj, "_rim_reaches: chosen must be a sequence"));
    if (!chosen) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(chosen.get());
    std::vector<std::int32_t> wanted;
    try {
        wanted.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        const long value = PyLong_AsLong(PySequence_Fast_GET_ITEM(chosen.get(), i));
        // A result of -1 may be a real value or a failed conversion; a real -1 goes on to the
        // range check.
        if (value == -1 && PyErr_Occurred()) return nullptr;
        // Zero is refused because the scan skips pixels of 0 or less, and the upper bound makes
        // the narrowing cast below lossless.
        if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) {
            PyErr_SetString(PyExc_ValueError, "_rim_reaches: patch numbers must be positive");
            return nullptr;
        }
        wanted.push_back(static_cast<std::int32_t>(value));
    }
    const auto *n = static_cast<const std::int32_t *>(numbers->buf);
    const auto *core = static_cast<const std::uint8_t *>(nucleus->buf);
    const auto stride = static_cast<std::size_t>(cols);
    std::vector<double> ratios(wanted.size());
    // Python exceptions may not be set without the lock, so an absent patch is only noted here and
    // raised afterwards.
    bool missing = false;
    try {
        // Declared inside the try block so that unwinding takes the lock back before a handler
        // calls PyErr_NoMemory.
        GilRelease unlocked;
        std::int32_t largest = 0;
        for (std::int32_t w : wanted) largest = w > largest ? w : largest;
        // Slot of each patch number asked for, -1 for the others.
        std::vector<std::int32_t> slot(static_cast<std::size_t>(largest) + 1, -1);
        // For chosen numbers 5 and 2, slot[5] becomes 0 and slot[2] becomes 1, and the other four
        // entries stay -1.
        for (std::size_t k = 0; k < wanted.size(); ++k)
            slot[static_cast<std::size_t>(wanted[k])] = static_cast<std::int32_t>(k);
        const auto t = static_cast<std::size_t>(top), l = static_cast<std::size_t>(left);
        const auto h = static_cast<std::size_t>(height), wd = static_cast<std::size_t>(width);
        // Each box starts inside out, so the first pixel found sets all four bounds. Bottom and
        // right are exclusive.
        std::vector<distance::Box> boxes(wanted.size(), distance::Box{h, 0, wd, 0});
        for (std::size_t r = 0; r < h; ++r) {
            const std::int32_t *row = n + (t + r) * stride + l;
            for (std::size_t c = 0; c < wd; ++c) {
                const std::int32_t v = row[c];
                // The range tests must come before the lookup, since v indexes a table that ends
                // at `largest`.
                if (v <= 0 || v > largest || slot[static_cast<std::size_t>(v)] < 0) continue;
                distance::Box &b =
                    boxes[static_cast<std::size_t>(slot[static_cast<std::size_t>(v)])];
                // Pixels in window rows 2 and 4 give top 2 and bottom 5.
                b.top = r < b.top ? r : b.top;
                b.bottom = r + 1 > b.bottom ? r + 1 : b.bottom;
                b.left = c < b.left ? c : b.left;
                b.right = c + 1 > b.right ? c + 1 : b.right;
            }
        }
        for (std::size_t k = 0; k < wanted.size() && !missing; ++k) {
            distance::Box b = boxes[k];
            // Any pixel found makes bottom at least 1, so 0 means the patch never appeared.
            if (b.bottom == 0) {
                missing = true;
                break;
            }
            // One pixel more on every side, within the window, in the
            // arrays' own coordinates.
            b = {t + (b.top ? b.top - 1 : 0), t + (b.bottom < h ? b.bottom + 1 : h),
                 l + (b.left ? b.left - 1 : 0), l + (b.right < wd ? b.right + 1 : wd)};
            // The box is in whole-array coordinates because n and core point at the arrays' first
            // pixels. With the window at row 10, box rows 2 to 5 arrive here as 11 to 16, if the
            // window goes on below them.
            const distance::Reach reach = distance::reach(n, core, stride, b, wanted[k]);
            ratios[k] = reach.beyond / reach.inner;
        }
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (const std::length_error &) {
        return PyErr_NoMemory();
    }
    if (missing) {
        PyErr_SetString(PyExc_ValueError, "_rim_reaches: a patch asked for is not in the window");
        return nullptr;
    }
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ratios.size())));
    if (!out) return nullptr;
    for (std::size_t k = 0; k < ratios.size(); ++k) {
        PyObject *value = PyFloat_FromDouble(ratios[k]);
        if (!value) return nullptr;
        // The list takes over the reference to value, so it is not released here.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), value);
    }
    return out.release();
}

// A CPython function object points at its PyMethodDef instead of copying it, so this must outlive
// the function.
PyMethodDef rim_reaches_def = {
    "_rim_reaches", rim_reaches, METH_VARARGS,
    "_rim_reaches(numbers, nucleus, window, chosen, /) -> list of float\n\nFor each patch "
    "number of `chosen`, inside the window (top, left, height, width) of the int32 patch "
    "numbers and the bool nucleus mask: within the patch's bounding box in the window, one "
    "pixel wider on each side, the largest distance of a patch pixel from the patch's nucleus "
    "pixels over the largest distance of a nucleus pixel from the others; computed without "
    "the interpreter lock."};

}  // namespace

// A negative result makes segmentation_exec fail, and with it the import.
int add_reach_functions(PyObject *module, PyObject *module_name) {
    return add_function(module, &rim_reaches_def, module_name);
}

}  // namespace binding
