// The extension module segmentation.segmentation: the Python face of the
// engine `cmm`.
//
// Written by hand against the CPython C API. Two small RAII types carry the
// reference and buffer bookkeeping (`Ref` and `BufferView`), so every error
// path below is a plain `return nullptr` with the Python exception set.
//
// The module knows nothing of the model's mathematics: it binds and checks
// arguments, counts the nuclei through scikit-image, hands the engine dense
// buffers and reports the engine's progress to a Python callable.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Build against the NumPy found at build time and refuse its deprecated API.
#define NPY_NO_DEPRECATED_API NPY_API_VERSION
#include <numpy/arrayobject.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "fastmm.hpp"
#include "fmath.hpp"

namespace {

// ---------------------------------------------------------------------------
// RAII helpers

// An owning reference to a Python object. Move-only; the reference is
// dropped when the handle goes out of scope.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Take over a new reference (the result of most C-API calls; may be null).
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Take a reference of our own to a borrowed object.
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    // Hand the reference to the caller (for returning it to Python).
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// A Py_buffer that is released when it goes out of scope. An empty view
// (nothing acquired) has no dimensions and no memory.
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool acquire(PyObject *obj, int flags) noexcept {
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        return held_;
    }
    bool held() const noexcept { return held_; }
    const Py_buffer &operator*() const noexcept { return view_; }
    const Py_buffer *operator->() const noexcept { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Releases the interpreter lock for the lifetime of the object, and takes it
// back on every way out, exceptions included.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;
    ~GilRelease() { PyEval_RestoreThread(state_); }

private:
    PyThreadState *state_;
};

// The exception currently set, held aside so that it can be set again after
// something that clears it (printing it, for instance).
class SavedError {
public:
    SavedError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    SavedError(const SavedError &) = delete;
    SavedError &operator=(const SavedError &) = delete;
    ~SavedError() {
#if PY_VERSION_HEX >= 0x030C0000
        Py_XDECREF(exc_);
#else
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
#endif
    }
    // Set the exception again; the saved copy is kept for another restore.
    void restore() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        Py_XINCREF(exc_);
        PyErr_SetRaisedException(exc_);
#else
        Py_XINCREF(type_);
        Py_XINCREF(value_);
        Py_XINCREF(tb_);
        PyErr_Restore(type_, value_, tb_);
#endif
    }
    // The exception instance (normalised), borrowed.
    PyObject *value() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return exc_;
#else
        PyErr_NormalizeException(&type_, &value_, &tb_);
        if (value_ && tb_) PyException_SetTraceback(value_, tb_);
        return value_;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc_ = nullptr;
#else
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *tb_ = nullptr;
#endif
};

// ---------------------------------------------------------------------------
// Module state. Everything here is created once by the execution step and
// kept until the process ends: it is deliberately never released, since a
// C++ static destructor would run after the interpreter is gone.

std::int64_t g_interpreter_id = -1;  // the one interpreter this module serves
PyObject *g_module = nullptr;        // the initialised module object
PyObject *g_zero = nullptr;          // 0.0, second item of every result
PyObject *g_sigma = nullptr;         // 2, standard deviation of the blur
PyObject *g_threshold = nullptr;     // 110, grey level of the nucleus count
PyObject *g_range = nullptr;         // the built-in range

constexpr const char *kModuleName = "segmentation.segmentation";
constexpr long kBlurSigma = 2;
// Nuclei are the pixels strictly brighter than this, counted as connected
// regions.
constexpr long kNucleusThreshold = 110;

// Look a name up as Python code of this module would: the module namespace
// first, then the built-ins. Module code may rebind or delete the names, so
// they are looked up at every use.
Ref global(PyObject *module, const char *name) {
    PyObject *dict = PyModule_GetDict(module);  // borrowed, never fails for a module
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return Ref();
    PyObject *found = PyDict_GetItemWithError(dict, key.get());
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) return Ref();
    found = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.get());
    if (found) return Ref::borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    return Ref();
}

// Call `callable(*args, **kwargs)` where kwargs may be null.
Ref call(PyObject *callable, PyObject *args, PyObject *kwargs = nullptr) {
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

Ref call_one(PyObject *callable, PyObject *arg) {
    return Ref::steal(PyObject_CallOneArg(callable, arg));
}

// ---------------------------------------------------------------------------
// Argument conversions

// Python truth value: 1, 0, or -1 with an exception set.
int truth(PyObject *obj) { return PyObject_IsTrue(obj); }

bool to_double(PyObject *obj, double &out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// Integer conversion into [lo, hi]. Python ints are taken by value; anything
// else goes through its `__int__`, so a float truncates toward zero while a
// str, which has none, is refused.
bool to_integer(PyObject *obj, long lo, long hi, const char *c_type, long &out) {
    Ref converted;
    if (!PyLong_Check(obj)) {
        PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        converted = Ref::steal(nb->nb_int(obj));
        if (!converted) return false;
        if (!PyLong_Check(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(converted.get())->tp_name);
            return false;
        }
        obj = converted.get();
    }
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(obj, &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) return false;
    if (overflow || v < lo || v > hi) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", c_type);
        return false;
    }
    out = v;
    return true;
}

bool to_int32(PyObject *obj, int &out) {
    long v = 0;
    if (!to_integer(obj, INT_MIN, INT_MAX, "int", v)) return false;
    out = static_cast<int>(v);
    return true;
}

bool to_int8(PyObject *obj, signed char &out) {
    long v = 0;
    if (!to_integer(obj, SCHAR_MIN, SCHAR_MAX, "char", v)) return false;
    out = static_cast<signed char>(v);
    return true;
}

// ---------------------------------------------------------------------------
// Buffer checks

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

// The element type in C's words, quoted, for the dtype-mismatch message.
const char *describe(const ElementFormat &f) {
    switch (f.type) {
        case 'c':
            return "'char'";
        case 'b':
            return "'signed char'";
        case 'B':
            return "'unsigned char'";
        case '?':
            return "'bool'";
        case 'h':
            return "'short'";
        case 'H':
            return "'unsigned short'";
        case 'i':
            return "'int'";
        case 'I':
            return "'unsigned int'";
        case 'l':
            return "'long'";
        case 'L':
            return "'unsigned long'";
        case 'q':
            return "'long long'";
        case 'Q':
            return "'unsigned long long'";
        case 'n':
            return "'Py_ssize_t'";
        case 'N':
            return "'size_t'";
        case 'e':
            return f.is_complex ? "'complex half'" : "'half'";
        case 'f':
            return f.is_complex ? "'complex float'" : "'float'";
        case 'd':
            return f.is_complex ? "'complex double'" : "'double'";
        case 'g':
            return f.is_complex ? "'complex long double'" : "'long double'";
        case 'T':
            return "a struct";
        case 'O':
            return "Python object";
        case 'P':
            return "a pointer";
        case 's':
        case 'p':
            return "a string";
        case 0:
            return "end";
        default:
            return "unparseable format string";
    }
}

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

// Geometry of a two-dimensional view; an empty view (im=None) has no rows
// and no columns.
struct Geometry {
    Py_ssize_t rows = 0, cols = 0;
    Py_ssize_t row_stride = 0, col_stride = 0;  // in bytes
    const char *data = nullptr;
};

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

// ---------------------------------------------------------------------------
// Progress bridge

// The engine's progress callback. The engine calls it with the interpreter
// lock held (it is only passed when the lock is kept) and `user_data` is the
// caller's callable, kept alive by the caller's arguments.
//
// The callable gets an array that owns its memory, a copy of the
// posteriors: the engine rewrites and finally frees its own array, and a
// callable may keep what it was given. Its contents are copied back after
// the call, so writes through it still steer the rest of the iteration.
void segment_step_callback(int /*step*/, double *x, int m, int n, int o, void *user_data) noexcept {
    Ref pycb = Ref::borrow(static_cast<PyObject *>(user_data));
    npy_intp dims[3] = {m, n, o};
    // Formed in 64 bits: a large image must not wrap the element count.
    const std::size_t count =
        static_cast<std::size_t>(m) * static_cast<std::size_t>(n) * static_cast<std::size_t>(o);
    const std::size_t nbytes = count * sizeof(double);

    bool failed = true;
    Ref arr = Ref::steal(PyArray_SimpleNew(3, dims, NPY_DOUBLE));
    if (arr) {
        auto *a = reinterpret_cast<PyArrayObject *>(arr.get());
        if (x && nbytes) std::memcpy(PyArray_DATA(a), x, nbytes);
        Ref result = call_one(pycb.get(), arr.get());
        failed = !result;
        // The callable may have reshaped or resized its array; only a buffer
        // that still holds exactly the posteriors is taken back. This touches
        // no Python error state, so it is done on the error path too: writes
        // made before an exception count, as they would on the engine's own
        // memory.
        if (x && nbytes && PyArray_IS_C_CONTIGUOUS(a) &&
            static_cast<std::size_t>(PyArray_NBYTES(a)) == nbytes)
            std::memcpy(x, PyArray_DATA(a), nbytes);
    }
    if (!failed) return;

    // Print the exception with its traceback (recording it as the last
    // exception; SystemExit ends the process here), then report the same
    // exception again as unraisable so that hooks see where it came from.
    // Printing clears the error, hence the saved copy.
    SavedError error;
    error.restore();
    PyErr_PrintEx(1);
    Ref context =
        Ref::steal(PyUnicode_FromString("segmentation.segmentation.segment_step_callback"));
    if (!context) PyErr_Clear();
    error.restore();
    PyErr_WriteUnraisable(context ? context.get() : Py_None);
}

// ---------------------------------------------------------------------------
// mixture_model

constexpr const char *kMixtureModelName = "mixture_model";
constexpr const char *kSegmentName = "_segment";
constexpr Py_ssize_t kMaxArgs = 8;
constexpr const char *kParamNames[kMaxArgs] = {
    "im",        "learning_rate", "var",   "nuc_size",
    "cell_size", "max_iter",      "debug", "intermediate_seg_callback"};

void raise_arg_count(const char *fname, Py_ssize_t given) {
    const bool too_few = given < 1;
    const Py_ssize_t expected = too_few ? 1 : kMaxArgs;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname, too_few ? "at least" : "at most", expected, expected == 1 ? "" : "s",
                 given);
}

// Bind positional and keyword arguments to the eight parameters. The
// values are borrowed from `args` and `kwargs`; unset ones are None.
bool bind_arguments(const char *fname, PyObject *args, PyObject *kwargs,
                    PyObject *(&values)[kMaxArgs]) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > kMaxArgs) {
        raise_arg_count(fname, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < kMaxArgs; ++i)
        values[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : Py_None;

    const bool have_kwargs = kwargs && PyDict_GET_SIZE(kwargs) > 0;
    if (nargs == 0) {
        PyObject *im = have_kwargs ? PyDict_GetItemString(kwargs, kParamNames[0]) : nullptr;
        if (!im) {
            raise_arg_count(fname, nargs);
            return false;
        }
    }
    if (!have_kwargs) return true;

    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            return false;
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < kMaxArgs; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, kParamNames[i]) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                         key);
            return false;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         fname, key);
            return false;
        }
        values[index] = value;
    }
    return true;
}

// Apply the optional settings to `conf`, each only when its argument is
// true, in parameter order; the first failure ends it.
bool apply_options(PyObject *const (&values)[kMaxArgs], CmmConfig &conf) {
    const auto when_true = [&values](int i, auto convert) {
        const int set = truth(values[i]);
        return set == 0 || (set > 0 && convert(values[i]));
    };
    return when_true(1, [&](PyObject *o) { return to_double(o, conf.learning_rate); }) &&
           when_true(2, [&](PyObject *o) { return to_double(o, conf.var); }) &&
           when_true(3, [&](PyObject *o) { return to_int32(o, conf.m_nuc_size); }) &&
           when_true(4, [&](PyObject *o) { return to_int32(o, conf.m_cell_size); }) &&
           when_true(5, [&](PyObject *o) { return to_int8(o, conf.max_iterations); }) &&
           when_true(6, [&](PyObject *) { return conf.debug = true; });
}

// The number of nuclei: 8-connected regions strictly above the threshold,
// through `label(np.greater(im, 110), return_num=True)[1]`.
bool count_nuclei(PyObject *module, PyObject *im, int &nuc_num) {
    Ref np = global(module, "np");
    if (!np) return false;
    Ref greater = Ref::steal(PyObject_GetAttrString(np.get(), "greater"));
    if (!greater) return false;
    Ref mask = Ref::steal(PyObject_CallFunctionObjArgs(greater.get(), im, g_threshold, nullptr));
    if (!mask) return false;
    Ref label = global(module, "label");
    if (!label) return false;
    Ref args = Ref::steal(PyTuple_Pack(1, mask.get()));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "return_num", Py_True) < 0)
        return false;
    Ref labelled = call(label.get(), args.get(), kwargs.get());
    if (!labelled) return false;
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return false;
    Ref count = Ref::steal(PyObject_GetItem(labelled.get(), one.get()));
    if (!count) return false;
    return to_int32(count.get(), nuc_num);
}

// `np.empty_like(im, dtype=np.uint8)`, required to be an ndarray. With
// `c_order` the call also passes order="C".
Ref allocate_labels(PyObject *module, PyObject *im, bool c_order) {
    Ref np = global(module, "np");
    if (!np) return Ref();
    Ref empty_like = Ref::steal(PyObject_GetAttrString(np.get(), "empty_like"));
    if (!empty_like) return Ref();
    Ref np2 = global(module, "np");  // the expression names `np` twice
    if (!np2) return Ref();
    Ref uint8 = Ref::steal(PyObject_GetAttrString(np2.get(), "uint8"));
    if (!uint8) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, im));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "dtype", uint8.get()) < 0)
        return Ref();
    if (c_order) {
        Ref order = Ref::steal(PyUnicode_FromString("C"));
        if (!order || PyDict_SetItemString(kwargs.get(), "order", order.get()) < 0) return Ref();
    }
    Ref segmented = call(empty_like.get(), args.get(), kwargs.get());
    if (!segmented) return Ref();
    if (!PyArray_Check(segmented.get())) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                     Py_TYPE(segmented.get())->tp_name, PyArray_Type.tp_name);
        return Ref();
    }
    return segmented;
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
// lock is released). The copy costs 2 bytes a pixel against the engine's
// 120.
std::vector<std::uint16_t> dense_pixels(const Geometry &im) {
    constexpr Py_ssize_t item = sizeof(std::uint16_t);
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(im.rows) *
                                      static_cast<std::size_t>(im.cols));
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
    return pixels;
}

// Run the engine over its own copies of the pixels and the labels. Touches
// no Python object itself, so it may run without the interpreter lock.
void run_engine(const std::vector<std::uint16_t> &pixels, std::vector<std::uint8_t> &labels,
                const Geometry &im, int nuc_num, const CmmConfig &conf, cbfunc callback,
                void *user_data, CmmReport &report) {
    cmm_run(pixels.data(), labels.data(), static_cast<std::uint32_t>(im.rows),
            static_cast<std::uint32_t>(im.cols), nuc_num, conf, callback, user_data, nullptr,
            nullptr, &report);
    // The progress line goes through C's stdio; flush it so that it keeps
    // its place among the caller's own output.
    if (conf.debug) std::fflush(stdout);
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

// One segmentation, shared by `mixture_model` and `_segment`: binds and
// checks the arguments under the name `fname`, runs the engine and returns
// the label array, with the engine's report in `report`.
Ref segment_frame(const char *fname, PyObject *module, PyObject *args, PyObject *kwargs,
                  CmmReport &report) {
    PyObject *values[kMaxArgs];
    if (!bind_arguments(fname, args, kwargs, values)) return Ref();
    PyObject *const im = values[0];

    BufferView im_view;
    if (im != Py_None) {
        if (!im_view.acquire(im, PyBUF_RECORDS_RO)) return Ref();
        if (!check_view(*im_view, sizeof(std::uint16_t), "const unsigned short")) return Ref();
        // The engine takes the sizes as 32-bit counts and reports them to the
        // progress callable as C ints.
        if (im_view->shape[0] > INT_MAX || im_view->shape[1] > INT_MAX) {
            PyErr_Format(PyExc_ValueError,
                         "Image of %zd x %zd pixels is too large (at most %d rows and columns)",
                         im_view->shape[0], im_view->shape[1], INT_MAX);
            return Ref();
        }
    }

    CmmConfig conf{};
    conf.learning_rate = 1e-6;
    conf.var = 1e8;
    conf.m_nuc_size = 210;
    conf.m_cell_size = 1900;
    conf.max_iterations = 100;
    conf.debug = false;
    if (!apply_options(values, conf)) return Ref();

    int nuc_num = 0;
    if (!count_nuclei(module, im, nuc_num)) return Ref();

    // NumPy's layout rule for `empty_like` follows the image's strides, so a
    // strided image with column-major-like strides (a zero row stride, a
    // window of a Fortran array) would get a column-major label array and be
    // refused below. Such images are copied for the engine anyway, so their
    // labels are asked for in C order. A Fortran-contiguous image keeps the
    // plain rule and is refused: the engine cannot take it as it is.
    const Geometry g_im = geometry(im_view, sizeof(std::uint16_t));
    const bool strided =
        im_view.held() && !row_major_dense(g_im) && !PyBuffer_IsContiguous(&*im_view, 'F');
    Ref segmented = allocate_labels(module, im, strided);
    if (!segmented) return Ref();
    BufferView out_view;
    if (!out_view.acquire(segmented.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE))
        return Ref();
    if (!check_view(*out_view, sizeof(std::uint8_t), "uint8_t")) return Ref();

    // A reference of our own: the engine holds the callable as an untyped
    // pointer for the whole run, whatever becomes of the keyword dictionary.
    const Ref callable = Ref::borrow(values[7]);
    const int watched = truth(callable.get());
    if (watched < 0) return Ref();

    const Geometry g_out = geometry(out_view, sizeof(std::uint8_t));
    for (const Geometry *g : {&g_im, &g_out}) {
        if (g->rows < 1 || g->cols < 1) {
            PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)",
                         g->cols < 1 ? 1 : 0);
            return Ref();
        }
    }
    // The engine writes one label per pixel of the image.
    if (g_out.rows != g_im.rows || g_out.cols != g_im.cols) {
        PyErr_Format(PyExc_ValueError,
                     "Label array of shape (%zd, %zd) does not match image of shape (%zd, %zd)",
                     g_out.rows, g_out.cols, g_im.rows, g_im.cols);
        return Ref();
    }

    // Option conversions, the nucleus count, `empty_like` and the truth test
    // of the callable all ran Python code since the image was first looked
    // at, and may have moved its memory (see `dense_pixels`). The pixels are
    // copied through a view taken now, with no Python code in between.
    std::vector<std::uint16_t> pixels;
    {
        BufferView now;
        if (!reacquire(now, im, PyBUF_RECORDS_RO, sizeof(std::uint16_t), "const unsigned short",
                       g_im, "image"))
            return Ref();
        pixels = dense_pixels(geometry(now, sizeof(std::uint16_t)));
    }
    // The engine's std::bad_alloc and any other C++ exception are turned
    // into Python exceptions by `mixture_model`, after the lock is back.
    std::vector<std::uint8_t> labels(pixels.size());
    if (watched) {
        // The bridge calls Python, so the lock stays with this thread.
        run_engine(pixels, labels, g_im, nuc_num, conf, segment_step_callback, callable.get(),
                   report);
    } else {
        // Without a callable the engine calls no Python and touches no
        // Python object: let other threads run meanwhile.
        GilRelease unlocked;
        run_engine(pixels, labels, g_im, nuc_num, conf, nullptr, nullptr, report);
    }

    // The labels go into the label array through a view taken now: the
    // callable, or another thread while the lock was released, may have
    // moved its memory too.
    BufferView result;
    if (!reacquire(result, segmented.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE,
                   sizeof(std::uint8_t), "uint8_t", g_out, "label array"))
        return Ref();
    std::memcpy(result->buf, labels.data(), labels.size());
    return segmented;
}

// A RuntimeWarning when the labels cannot be trusted: some final
// posteriors are NaN, or the frame was constant. False when the warning
// was turned into an exception (it is then set).
bool warn_if_unreliable(const CmmReport &report, Py_ssize_t pixels) {
    if (report.stop == CmmStop::constant)
        return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                "the image is constant: no iteration ran and all of its %zd "
                                "pixels (100%%) are labelled 0 (background)",
                                pixels) == 0;
    if (report.nan_pixels == 0) return true;
    // A share below a tenth of a percent (one hot pixel) keeps two digits.
    char share[32];
    const double percent =
        100.0 * static_cast<double>(report.nan_pixels) / static_cast<double>(pixels);
    std::snprintf(share, sizeof share, percent >= 0.1 ? "%.1f" : "%.2g", percent);
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "the fit broke down in iteration %d: the posteriors of %s%% of the "
                            "pixels are NaN, and their labels are not reliable",
                            report.iterations, share) == 0;
}

Py_ssize_t pixel_count(PyObject *labels) {
    return PyArray_SIZE(reinterpret_cast<PyArrayObject *>(labels));
}

const char *stop_name(CmmStop stop) {
    switch (stop) {
        case CmmStop::converged:
            return "converged";
        case CmmStop::iteration_limit:
            return "iteration_limit";
        case CmmStop::breakdown:
            return "breakdown";
        case CmmStop::constant:
            return "constant";
    }
    return "unknown";
}

// The report as a dict, for the Python layer to wrap.
Ref report_dict(const CmmReport &r) {
    return Ref::steal(Py_BuildValue(
        "{s:i,s:s,s:d,s:d,s:K,s:d}", "iterations", r.iterations, "stop", stop_name(r.stop),
        "log_likelihood", r.log_likelihood, "interaction_strength", r.interaction_strength,
        "nan_pixels", static_cast<unsigned long long>(r.nan_pixels), "seconds", r.seconds));
}

PyObject *mixture_model_impl(PyObject *module, PyObject *args, PyObject *kwargs) {
    CmmReport report{};
    Ref segmented = segment_frame(kMixtureModelName, module, args, kwargs, report);
    if (!segmented) return nullptr;
    if (!warn_if_unreliable(report, pixel_count(segmented.get()))) return nullptr;
    return PyTuple_Pack(2, segmented.get(), g_zero);
}

// `_segment(...)`: `mixture_model`'s arguments; returns (labels, report
// dict) and warns of nothing, leaving that to the caller.
PyObject *segment_impl(PyObject *module, PyObject *args, PyObject *kwargs) {
    CmmReport report{};
    Ref segmented = segment_frame(kSegmentName, module, args, kwargs, report);
    if (!segmented) return nullptr;
    Ref info = report_dict(report);
    if (!info) return nullptr;
    return PyTuple_Pack(2, segmented.get(), info.get());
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

PyObject *mixture_model(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<mixture_model_impl>(module, args, kwargs);
}

PyObject *segment_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<segment_impl>(module, args, kwargs);
}

// ---------------------------------------------------------------------------
// blur_frame, blur_channel

// `gaussian(fr, sigma=2, preserve_range=True).astype(np.uint16)`
PyObject *blur_frame(PyObject *module, PyObject *fr) {
    Ref gaussian = global(module, "gaussian");
    if (!gaussian) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, fr));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "sigma", g_sigma) < 0 ||
        PyDict_SetItemString(kwargs.get(), "preserve_range", Py_True) < 0)
        return nullptr;
    Ref blurred = call(gaussian.get(), args.get(), kwargs.get());
    if (!blurred) return nullptr;
    Ref astype = Ref::steal(PyObject_GetAttrString(blurred.get(), "astype"));
    if (!astype) return nullptr;
    Ref np = global(module, "np");
    if (!np) return nullptr;
    Ref uint16 = Ref::steal(PyObject_GetAttrString(np.get(), "uint16"));
    if (!uint16) return nullptr;
    return call_one(astype.get(), uint16.get()).release();
}

// `for frame in range(channel.shape[0]): channel[frame] = blur_frame(channel[frame])`
PyObject *blur_channel(PyObject *module, PyObject *channel) {
    Ref shape = Ref::steal(PyObject_GetAttrString(channel, "shape"));
    if (!shape) return nullptr;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    Ref frames = Ref::steal(PyObject_GetItem(shape.get(), zero.get()));
    if (!frames) return nullptr;
    Ref indices = call_one(g_range, frames.get());
    if (!indices) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(indices.get()));
    if (!it) return nullptr;
    while (Ref frame = Ref::steal(PyIter_Next(it.get()))) {
        Ref blur = global(module, "blur_frame");
        if (!blur) return nullptr;
        Ref fr = Ref::steal(PyObject_GetItem(channel, frame.get()));
        if (!fr) return nullptr;
        Ref blurred = call_one(blur.get(), fr.get());
        if (!blurred) return nullptr;
        if (PyObject_SetItem(channel, frame.get(), blurred.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// _working_bytes

// `_working_bytes(rows, cols)`: the engine's working memory for one frame,
// so that callers can plan before they allocate.
PyObject *working_bytes(PyObject * /*module*/, PyObject *args) {
    Py_ssize_t rows = 0, cols = 0;
    if (!PyArg_ParseTuple(args, "nn:_working_bytes", &rows, &cols)) return nullptr;
    if (rows < 0 || cols < 0 || rows > UINT32_MAX || cols > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError, "rows and cols must be between 0 and %lu, got %zd and %zd",
                     static_cast<unsigned long>(UINT32_MAX), rows, cols);
        return nullptr;
    }
    return PyLong_FromSize_t(
        cmm_working_bytes(static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols)));
}

// ---------------------------------------------------------------------------
// Module start-up

constexpr const char kMixtureModelDoc[] =
    " Segment im using mixture model implemented in C++\n"
    "\n"
    "    :param im: image to segment\n"
    "    :param learning_rate: cmm learning rate, default: 1e-6\n"
    "    :param var: cmm variance, default: 1e8\n"
    "    :param nuc_size: estimated average size of nucleus, default: 210\n"
    "    :param cell_size: estimated average cell size, default: 1900\n"
    "    :param max_iter: stop segmentation after this many iterations, default: 100\n"
    "    :param debug: be verbose, default: False\n"
    "    :param intermediate_seg_callback: receive segmentation progress at every iteration\n"
    "    :type im: np.ndarray\n"
    "    :type learning_rate: int\n"
    "    :type var: int\n"
    "    :type nuc_size: int\n"
    "    :type cell_size: int\n"
    "    :type max_iter: int\n"
    "    :type debug: bool\n"
    "    :type intermediate_seg_callback: function\n"
    "    :return: segmented image\n"
    "    ";

PyMethodDef blur_frame_def = {"blur_frame", blur_frame, METH_O, nullptr};
PyMethodDef working_bytes_def = {"_working_bytes", working_bytes, METH_VARARGS, nullptr};
PyMethodDef blur_channel_def = {"blur_channel", blur_channel, METH_O, nullptr};
PyMethodDef mixture_model_def = {
    "mixture_model", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(mixture_model)),
    METH_VARARGS | METH_KEYWORDS, kMixtureModelDoc};
// Private: the package's `segment` and `segment_stack` call it for the
// engine's report of each fit.
PyMethodDef segment_def = {
    kSegmentName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(segment_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_segment(im, ...) -> (labels, report)\n\nAs mixture_model, without its warnings; report is "
    "a dict of how the fit ended."};

PyObject *segmentation_create(PyObject *spec, PyModuleDef * /*def*/) {
    // The module state above is per process, so one interpreter only.
    const std::int64_t id = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (g_interpreter_id == -1) {
        g_interpreter_id = id;
    } else if (g_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_module) return Ref::borrow(g_module).release();
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

// Import `name` from `module_name`, as `from module_name import name`.
Ref import_from(const char *module_name, const char *name) {
    Ref fromlist = Ref::steal(Py_BuildValue("(s)", name));
    if (!fromlist) return Ref();
    Ref module =
        Ref::steal(PyImport_ImportModuleLevel(module_name, nullptr, nullptr, fromlist.get(), 0));
    if (!module) return Ref();
    Ref value = Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %s from %s", name, module_name);
    }
    return value;
}

// NumPy's C interface. An ordinary exception from its import becomes an
// ImportError, with the original as its context.
bool import_numpy_api() {
    if (_import_array() >= 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    SavedError cause;
    PyObject *cause_value = cause.value();
    Py_XINCREF(cause_value);
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    SavedError replaced;
    PyObject *value = replaced.value();
    if (value && cause_value)
        PyException_SetContext(value, cause_value);  // steals
    else
        Py_XDECREF(cause_value);
    replaced.restore();
    return false;
}

int add_function(PyObject *module, PyMethodDef *def, PyObject *module_name) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name));
    if (!fn) return -1;
    return PyModule_AddObject(module, def->ml_name, fn.get()) < 0 ? -1 : (fn.release(), 0);
}

// Replace a module-lifetime static (a retried import after a failed one
// creates it again).
void keep(PyObject *&slot, Ref value) {
    PyObject *old = slot;
    slot = value.release();
    Py_XDECREF(old);
}

int segmentation_exec(PyObject *module) {
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'segmentation' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    // A failure anywhere below leaves nothing of this module reachable: the
    // import machinery drops the module object and a later import starts
    // again from here.
    keep(g_zero, Ref::steal(PyFloat_FromDouble(0.0)));
    keep(g_sigma, Ref::steal(PyLong_FromLong(kBlurSigma)));
    keep(g_threshold, Ref::steal(PyLong_FromLong(kNucleusThreshold)));
    if (!g_zero || !g_sigma || !g_threshold) return -1;
    keep(g_range, Ref::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "range")));
    if (!g_range) {
        PyErr_SetString(PyExc_RuntimeError, "the built-in range is missing");
        return -1;
    }

    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    if (!np || PyModule_AddObject(module, "np", np.get()) < 0) return -1;
    np.release();
    Ref gaussian = import_from("skimage.filters", "gaussian");
    if (!gaussian || PyModule_AddObject(module, "gaussian", gaussian.get()) < 0) return -1;
    gaussian.release();
    Ref label = import_from("skimage.measure", "label");
    if (!label || PyModule_AddObject(module, "label", label.get()) < 0) return -1;
    label.release();

    if (!import_numpy_api()) return -1;

    Ref module_name = Ref::steal(PyUnicode_FromString(kModuleName));
    if (!module_name) return -1;
    if (add_function(module, &blur_frame_def, module_name.get()) < 0 ||
        add_function(module, &blur_channel_def, module_name.get()) < 0 ||
        add_function(module, &mixture_model_def, module_name.get()) < 0 ||
        add_function(module, &segment_def, module_name.get()) < 0 ||
        add_function(module, &working_bytes_def, module_name.get()) < 0)
        return -1;

    Ref test = Ref::steal(PyDict_New());
    if (!test || PyModule_AddObject(module, "__test__", test.get()) < 0) return -1;
    test.release();

    g_module = Ref::borrow(module).release();
    return 0;
}

PyModuleDef_Slot segmentation_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(segmentation_create)},
    {Py_mod_exec, reinterpret_cast<void *>(segmentation_exec)},
    {0, nullptr},
};

PyModuleDef segmentation_def = {
    PyModuleDef_HEAD_INIT,
    "segmentation",      // m_name
    nullptr,             // m_doc
    0,                   // m_size: no per-module state
    nullptr,             // m_methods: the exec step creates the functions
    segmentation_slots,  // m_slots
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

}  // namespace

// The import system calls this on the thread that has just loaded the
// library, before the module object exists. Doing the process-wide numeric
// set-up here rather than in a static initialiser keeps it on that thread
// and out of any static-initialisation order, and repeating it on a later
// import is harmless: the tables are built once and the mode is idempotent.
PyMODINIT_FUNC PyInit_segmentation(void) {
    fmath::set_flush_denormals();
    return PyModuleDef_Init(&segmentation_def);
}
