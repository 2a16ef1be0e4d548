// `_bincount` (see counting.hpp).
//
// NumPy's bincount holds the interpreter lock while it counts, and the
// frame steps count a frame's pixels several times (its grey levels, the
// steps between neighbours, the pixels of each region): with frames on
// many threads, the others wait for each of those passes. Here the counting
// runs with the lock released, which it takes back only to hand the counts
// over.
#include "counting.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace binding {

namespace {

// Below this many bins the count alternates between two tables: in a run
// of equal values (the background of a label image) each count would
// otherwise wait for the one before it. Two tables of 2^16 bins still sit
// in the core's own cache.
constexpr std::size_t kTwoTablesUpTo = std::size_t{1} << 16;

struct Tally {
    std::vector<std::int64_t> counts;  // one bin per value up to the largest
    bool negative = false;             // a value below zero was found
};

template <class T>
void count_into(const T *v, std::size_t n, std::size_t bins, Tally &tally) {
    const std::size_t tables = bins <= kTwoTablesUpTo ? 2 : 1;
    std::vector<std::int64_t> t(bins * tables, 0);
    std::size_t i = 0;
    if (tables == 2) {
        std::int64_t *second = t.data() + bins;
        for (; i + 2 <= n; i += 2) {
            ++t[static_cast<std::size_t>(v[i])];
            ++second[static_cast<std::size_t>(v[i + 1])];
        }
    }
    for (; i < n; ++i) ++t[static_cast<std::size_t>(v[i])];
    if (tables == 2)
        for (std::size_t b = 0; b < bins; ++b) t[b] += t[bins + b];
    t.resize(bins);
    tally.counts = std::move(t);
}

// Counts of `n` values: a table of every value a small unsigned type can
// hold, cut after the largest value found; for wider types, a table up to
// the largest value, after a pass that finds it and any negative one.
template <class T>
void count_values(const T *v, std::size_t n, Tally &tally) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) <= 2) {
        count_into(v, n, std::size_t{1} << (8 * sizeof(T)), tally);
        std::size_t bins = tally.counts.size();
        while (bins > 0 && tally.counts[bins - 1] == 0) --bins;
        tally.counts.resize(bins);
    } else {
        if (n == 0) return;
        T low = v[0], high = v[0];
        for (std::size_t i = 1; i < n; ++i) {
            low = v[i] < low ? v[i] : low;
            high = v[i] > high ? v[i] : high;
        }
        if (low < 0) {
            tally.negative = true;
            return;
        }
        if (static_cast<std::uint64_t>(high) >= std::numeric_limits<std::size_t>::max() / 16)
            throw std::bad_alloc();
        count_into(v, n, static_cast<std::size_t>(high) + 1, tally);
    }
}

// Whether a buffer format's byte-order mark (if any) is this machine's.
bool native_order(char mark) {
    const std::uint16_t probe = 1;
    const bool little = *reinterpret_cast<const unsigned char *>(&probe) == 1;
    return mark == '@' || mark == '=' || mark == (little ? '<' : '>') || (!little && mark == '!');
}

// The element type of a native-order buffer format, as one of the types
// counted here; 0 for any other.
char kind_of(const Py_buffer &view) {
    const char *format = view.format ? view.format : "B";
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') {
        if (!native_order(*format)) return 0;
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') return 0;
    switch (format[0]) {
        case 'B':
            return view.itemsize == 1 ? '1' : 0;
        case 'H':
            return view.itemsize == 2 ? '2' : 0;
        case 'i':
        case 'l':
        case 'q':
            return view.itemsize == 4 ? '4' : view.itemsize == 8 ? '8' : 0;
        default:
            return 0;
    }
}

void count_view(const Py_buffer &view, char kind, Tally &tally) {
    const std::size_t n = static_cast<std::size_t>(view.len / view.itemsize);
    switch (kind) {
        case '1':
            return count_values(static_cast<const std::uint8_t *>(view.buf), n, tally);
        case '2':
            return count_values(static_cast<const std::uint16_t *>(view.buf), n, tally);
        case '4':
            return count_values(static_cast<const std::int32_t *>(view.buf), n, tally);
        default:
            return count_values(static_cast<const std::int64_t *>(view.buf), n, tally);
    }
}

// `numpy.zeros(size, dtype="int64")` with the counts at its start.
PyObject *counts_array(const std::vector<std::int64_t> &counts, Py_ssize_t size) {
    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    if (!np) return nullptr;
    Ref array = Ref::steal(PyObject_CallMethod(np.get(), "zeros", "ns", size, "int64"));
    if (!array) return nullptr;
    BufferView out;
    if (!out.acquire(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) return nullptr;
    if (!counts.empty()) std::memcpy(out->buf, counts.data(), counts.size() * sizeof(counts[0]));
    return array.release();
}

PyObject *bincount(PyObject * /*module*/, PyObject *args) {
    PyObject *values = nullptr;
    Py_ssize_t minlength = 0;
    if (!PyArg_ParseTuple(args, "O|n:_bincount", &values, &minlength)) return nullptr;
    if (minlength < 0) {
        PyErr_SetString(PyExc_ValueError, "'minlength' must not be negative");
        return nullptr;
    }
    BufferView view;
    if (!view.acquire(values, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return nullptr;
    const char kind = kind_of(*view);
    if (!kind) {
        PyErr_Format(PyExc_TypeError,
                     "_bincount counts native uint8, uint16, int32 or int64 values, got format "
                     "'%s' of %zd bytes",
                     view->format ? view->format : "B", view->itemsize);
        return nullptr;
    }
    if (reinterpret_cast<std::uintptr_t>(view->buf) % static_cast<std::uintptr_t>(view->itemsize)) {
        PyErr_SetString(PyExc_ValueError, "_bincount counts aligned values only");
        return nullptr;
    }
    Tally tally;
    try {
        GilRelease unlocked;
        count_view(*view, kind, tally);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (const std::length_error &) {
        return PyErr_NoMemory();
    }
    if (tally.negative) {
        PyErr_SetString(PyExc_ValueError, "'list' argument must have no negative elements");
        return nullptr;
    }
    const auto bins = static_cast<Py_ssize_t>(tally.counts.size());
    return counts_array(tally.counts, bins > minlength ? bins : minlength);
}

PyMethodDef bincount_def = {
    "_bincount", bincount, METH_VARARGS,
    "_bincount(values, minlength=0, /) -> ndarray of int64\n\nAs numpy.bincount(values.ravel(), "
    "minlength=minlength) for a C-contiguous array of native uint8, uint16, int32 or int64, "
    "counted without the interpreter lock."};

}  // namespace

int add_counting_functions(PyObject *module, PyObject *module_name) {
    return add_function(module, &bincount_def, module_name);
}

}  // namespace binding
