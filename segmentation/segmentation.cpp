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

#include <chrono>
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

#include "arguments.hpp"
#include "buffers.hpp"
#include "cores.hpp"
#include "counting.hpp"
#include "fastmm.hpp"
#include "flood.hpp"
#include "fmath.hpp"
#include "handles.hpp"
#include "object_passes.hpp"
#include "reach.hpp"
#include "reconstruct.hpp"
#include "views.hpp"
#include "workspace.hpp"

namespace {

using namespace binding;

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

// How often a running fit looks at the signals Python has recorded.
constexpr std::chrono::milliseconds kSignalInterval{50};

// Lets a signal reach a running fit. Python's own C-level handler only
// records a signal; its Python-level handler (KeyboardInterrupt for SIGINT
// by default) runs when the interpreter next calls `PyErr_CheckSignals`,
// which does nothing off the main thread. The engine's poll, at each of
// its looks, calls it at most every `kSignalInterval`, taking the lock back
// for the moment when it was released. Whatever the handler raises stays
// set and is what the call raises; a handler that does not raise lets the
// fit go on, as it would let Python code go on.
struct SignalWatch {
    PyThreadState *released = nullptr;  // this thread's state while the lock is released
    std::chrono::steady_clock::time_point next{};
    bool raised = false;
};

bool poll_signals(void *data) noexcept {
    auto &w = *static_cast<SignalWatch *>(data);
    const auto now = std::chrono::steady_clock::now();
    if (now < w.next) return false;
    w.next = now + kSignalInterval;
    if (w.released) PyEval_RestoreThread(w.released);
    w.raised = PyErr_CheckSignals() < 0;
    if (w.released) w.released = PyEval_SaveThread();
    return w.raised;
}

// Python runs its signal handlers on the main thread alone
// (`PyErr_CheckSignals` does nothing on any other), so only there is a look
// worth taking the lock back for. On another thread (a frame of a stack) it
// would only wait for the lock, which the other frames' Python steps hold
// much of the time, and the main thread stops such frames itself.
bool on_main_thread(bool &main) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    if (!threading) return false;
    Ref thread = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!thread) return false;
    Ref ident = Ref::steal(PyObject_GetAttrString(thread.get(), "ident"));
    if (!ident) return false;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    main = id == PyThread_get_thread_ident();
    return true;
}

// What one segmentation works with, gathered step by step.
struct Frame {
    Arguments values;
    BufferView im_view, out_view, cancel_view, progress_view;
    Geometry im, out;
    CmmConfig conf{};
    CmmStart start{};
    bool started = false;  // `start` was given
    int nuc_num = 0;
    Ref labels;    // the label array handed back
    Ref callable;  // held for the whole run, whatever becomes of the keywords
    WorkspaceUse workspace;
    bool watched = false;
    unsigned threads = 1;
    Ref spare_held;  // the `_SpareCores` given, held for the run
    fastmm::SpareCores *spare = nullptr;
    PyObject *image() const { return values[static_cast<int>(Param::im)]; }
};

// The image's view, checked; an image of None has none (no rows, no columns).
bool open_image(Frame &f) {
    PyObject *im = f.image();
    if (im != Py_None) {
        if (!f.im_view.acquire(im, PyBUF_RECORDS_RO)) return false;
        if (!check_view(*f.im_view, sizeof(std::uint16_t), "const unsigned short")) return false;
        // The engine takes the sizes as 32-bit counts and reports them to the
        // progress callable as C ints.
        if (f.im_view->shape[0] > INT_MAX || f.im_view->shape[1] > INT_MAX) {
            PyErr_Format(PyExc_ValueError,
                         "Image of %zd x %zd pixels is too large (at most %d rows and columns)",
                         f.im_view->shape[0], f.im_view->shape[1], INT_MAX);
            return false;
        }
    }
    f.im = geometry(f.im_view, sizeof(std::uint16_t));
    return true;
}

// The label array and its view.
bool open_labels(PyObject *module, Frame &f) {
    // NumPy's layout rule for `empty_like` follows the image's strides, so a
    // strided image with column-major-like strides (a zero row stride, a
    // window of a Fortran array) would get a column-major label array and be
    // refused below. Such images are copied for the engine anyway, so their
    // labels are asked for in C order. A Fortran-contiguous image keeps the
    // plain rule and is refused: the engine cannot take it as it is.
    const bool strided =
        f.im_view.held() && !row_major_dense(f.im) && !PyBuffer_IsContiguous(&*f.im_view, 'F');
    f.labels = allocate_labels(module, f.image(), strided);
    if (!f.labels) return false;
    if (!f.out_view.acquire(f.labels.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE))
        return false;
    if (!check_view(*f.out_view, sizeof(std::uint8_t), "uint8_t")) return false;
    f.out = geometry(f.out_view, sizeof(std::uint8_t));
    return true;
}

bool open_callable(Frame &f) {
    f.callable = Ref::borrow(f.values[static_cast<int>(Param::callback)]);
    const int watched = truth(f.callable.get());
    f.watched = watched > 0;
    return watched >= 0;
}

// Both arrays have pixels, and one label per pixel of the image.
bool check_shapes(const Frame &f) {
    for (const Geometry *g : {&f.im, &f.out}) {
        if (g->rows < 1 || g->cols < 1) {
            PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)",
                         g->cols < 1 ? 1 : 0);
            return false;
        }
    }
    if (f.out.rows != f.im.rows || f.out.cols != f.im.cols) {
        PyErr_Format(PyExc_ValueError,
                     "Label array of shape (%zd, %zd) does not match image of shape (%zd, %zd)",
                     f.out.rows, f.out.cols, f.im.rows, f.im.cols);
        return false;
    }
    return true;
}

// `cancel`: None, or a writable buffer whose first byte stops the fit once
// it is not zero. Its view is held for the run, so a bytearray cannot be
// resized meanwhile.
bool open_cancel(Frame &f) {
    PyObject *cancel = f.values[static_cast<int>(Param::cancel)];
    if (cancel == Py_None) return true;
    if (!f.cancel_view.acquire(cancel, PyBUF_WRITABLE)) return false;
    if (f.cancel_view->len < 1) {
        PyErr_SetString(PyExc_ValueError, "cancel must hold at least one byte");
        return false;
    }
    return true;
}

// `progress`: None, or a writable buffer of at least 4 bytes, aligned to 4,
// whose first 4 hold the number of iterations finished as a native uint32,
// stored by the engine as it goes; another thread may read it meanwhile.
// Its view is held for the run, so its memory cannot move.
bool open_progress(Frame &f) {
    PyObject *progress = f.values[static_cast<int>(Param::progress)];
    if (progress == Py_None) return true;
    if (!f.progress_view.acquire(progress, PyBUF_WRITABLE)) return false;
    if (f.progress_view->len < 4 ||
        reinterpret_cast<std::uintptr_t>(f.progress_view->buf) % alignof(std::uint32_t) != 0) {
        PyErr_SetString(PyExc_ValueError,
                        "progress must be a writable buffer of at least 4 bytes, aligned to 4");
        return false;
    }
    return true;
}

// `threads`: None for one, or a whole number from 1 up: the threads the
// engine's passes share.
bool open_threads(Frame &f) {
    PyObject *threads = f.values[static_cast<int>(Param::threads)];
    if (threads == Py_None) return true;
    if (PyBool_Check(threads) || !PyLong_Check(threads)) {
        PyErr_Format(PyExc_TypeError, "threads must be a whole number, got %.200s",
                     Py_TYPE(threads)->tp_name);
        return false;
    }
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(threads, &overflow);
    if (n == -1 && !overflow && PyErr_Occurred()) return false;
    if (overflow < 0 || (!overflow && n < 1)) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, got %S", threads);
        return false;
    }
    // More threads than a frame has blocks of rows go unused, so any number
    // past a long's range is as good as the cap.
    f.threads = overflow || n > 4096 ? 4096u : static_cast<unsigned>(n);
    return true;
}

// `workspace`: None, or a `_Workspace` that this run then holds alone.
bool open_workspace(Frame &f) {
    return f.workspace.acquire(f.values[static_cast<int>(Param::workspace)]);
}

// Runs the engine over its own copies of the pixels and the labels (in the
// workspace, when there is one), then writes the labels into the label
// array. A fit stopped through `cancel`
// raises KeyboardInterrupt, one stopped by a signal what its handler raised;
// the label array is then not written.
bool run(Frame &f, CmmReport &report) {
    // Option conversions, the nucleus count, `empty_like` and the truth test
    // of the callable all ran Python code since the image was first looked
    // at, and may have moved its memory (see `dense_pixels`). The pixels are
    // copied through a view taken now, with no Python code in between.
    bool main_thread = false;
    if (!on_main_thread(main_thread)) return false;
    Kept *kept = f.workspace.kept();
    std::vector<std::uint16_t> own_pixels;
    std::vector<std::uint8_t> own_labels;
    std::vector<std::uint16_t> &pixels = kept ? kept->pixels : own_pixels;
    std::vector<std::uint8_t> &labels = kept ? kept->labels : own_labels;
    {
        BufferView now;
        if (!reacquire(now, f.image(), PyBUF_RECORDS_RO, sizeof(std::uint16_t),
                       "const unsigned short", f.im, "image"))
            return false;
        dense_pixels(geometry(now, sizeof(std::uint16_t)), pixels);
    }
    labels.resize(pixels.size());
    SignalWatch signals;
    const CmmControl control{
        f.cancel_view.held() ? static_cast<const unsigned char *>(f.cancel_view->buf) : nullptr,
        main_thread ? poll_signals : nullptr,
        &signals,
        f.progress_view.held() ? static_cast<std::uint32_t *>(f.progress_view->buf) : nullptr,
        f.threads,
        f.spare};
    const auto engine = [&](cbfunc callback, void *user_data) {
        // The fit runs with subnormals flushed on whichever thread calls it,
        // and the caller's thread gets its own mode back afterwards.
        const fmath::FlushDenormals mode;
        cmm_run(pixels.data(), labels.data(), static_cast<std::uint32_t>(f.im.rows),
                static_cast<std::uint32_t>(f.im.cols), f.nuc_num, f.conf, callback, user_data,
                f.started ? &f.start : nullptr, &control, &report, kept ? &kept->engine : nullptr);
    };
    // The engine's std::bad_alloc and any other C++ exception are turned
    // into Python exceptions by `guarded`, after the lock is back.
    try {
        if (f.watched) {
            // The bridge calls Python, so the lock stays with this thread.
            engine(segment_step_callback, f.callable.get());
        } else {
            // Without a callable the engine calls no Python and touches no
            // Python object: let other threads run meanwhile.
            GilRelease unlocked;
            signals.released = unlocked.state();
            engine(nullptr, nullptr);
        }
    } catch (const CmmCancelled &) {
        if (!signals.raised) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return false;
    }
    // The progress line goes through C's stdio; flush it so that it keeps
    // its place among the caller's own output.
    if (f.conf.debug) std::fflush(stdout);

    // The labels go into the label array through a view taken now: the
    // callable, or another thread while the lock was released, may have
    // moved its memory too.
    BufferView result;
    if (!reacquire(result, f.labels.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE,
                   sizeof(std::uint8_t), "uint8_t", f.out, "label array"))
        return false;
    std::memcpy(result->buf, labels.data(), labels.size());
    return true;
}

// One segmentation, shared by `mixture_model` and `_segment`: binds and
// checks the arguments under the name `fname`, runs the engine and returns
// the label array, with the engine's report in `report`.
Ref segment_call(const char *fname, bool takes_private, PyObject *module, PyObject *args,
                 PyObject *kwargs, CmmReport &report) {
    Frame f;
    if (!bind_arguments(fname, args, kwargs, takes_private, f.values) || !open_image(f) ||
        !read_settings(f.values, f.conf) ||
        !read_start(f.values[static_cast<int>(Param::start)], f.start, f.started))
        return Ref();
    // A given start carries its own fractions: the nuclei need no count.
    if ((!f.started && !count_nuclei(module, f.image(), f.nuc_num)) || !open_labels(module, f) ||
        !open_callable(f) || !check_shapes(f) || !open_cancel(f) || !open_progress(f) ||
        !open_workspace(f) || !open_threads(f) ||
        !open_spare(f.values[static_cast<int>(Param::spare)], f.spare_held, f.spare) ||
        !run(f, report))
        return Ref();
    return std::move(f.labels);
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
    Ref segmented = segment_call(kMixtureModelName, false, module, args, kwargs, report);
    if (!segmented) return nullptr;
    if (!warn_if_unreliable(report, pixel_count(segmented.get()))) return nullptr;
    return PyTuple_Pack(2, segmented.get(), g_zero);
}

// `_segment(...)`: `mixture_model`'s arguments; returns (labels, report
// dict) and warns of nothing, leaving that to the caller.
PyObject *segment_impl(PyObject *module, PyObject *args, PyObject *kwargs) {
    CmmReport report{};
    Ref segmented = segment_call(kSegmentName, true, module, args, kwargs, report);
    if (!segmented) return nullptr;
    Ref info = report_dict(report);
    if (!info) return nullptr;
    return PyTuple_Pack(2, segmented.get(), info.get());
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

// `_working_bytes(rows, cols, threads=1)`: the engine's working memory for
// one frame run on `threads` threads, so that callers can plan before they
// allocate.
PyObject *working_bytes(PyObject * /*module*/, PyObject *args) {
    Py_ssize_t rows = 0, cols = 0, threads = 1;
    if (!PyArg_ParseTuple(args, "nn|n:_working_bytes", &rows, &cols, &threads)) return nullptr;
    if (threads < 1 || threads > 4096) {
        PyErr_Format(PyExc_ValueError, "threads must be between 1 and 4096, got %zd", threads);
        return nullptr;
    }
    if (rows < 0 || cols < 0 || rows > UINT32_MAX || cols > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError, "rows and cols must be between 0 and %lu, got %zd and %zd",
                     static_cast<unsigned long>(UINT32_MAX), rows, cols);
        return nullptr;
    }
    return PyLong_FromSize_t(cmm_working_bytes(static_cast<std::uint32_t>(rows),
                                               static_cast<std::uint32_t>(cols),
                                               static_cast<unsigned>(threads)));
}

// ---------------------------------------------------------------------------
// _flood

// `_flood(elevation, labels, mask, connectivity)`: grows the seeds of
// `labels` (int32, changed in place) over `mask` (bool), lowest
// `elevation` (float64) first, with 4 (connectivity 1) or 8 (2) neighbours.
PyObject *flood_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *elevation = nullptr, *labels = nullptr, *mask = nullptr;
    int connectivity = 1;
    if (!PyArg_ParseTuple(args, "OOOi:_flood", &elevation, &labels, &mask, &connectivity))
        return nullptr;
    if (connectivity != 1 && connectivity != 2) {
        PyErr_Format(PyExc_ValueError, "connectivity must be 1 or 2, got %d", connectivity);
        return nullptr;
    }
    BufferView height, seeds, open;
    if (!open_plane(height, elevation, PyBUF_RECORDS_RO, "d", sizeof(double), "elevation") ||
        !open_plane(seeds, labels, PyBUF_WRITABLE, "il", sizeof(std::int32_t), "labels") ||
        !open_plane(open, mask, PyBUF_RECORDS_RO, "?B", sizeof(std::uint8_t), "mask"))
        return nullptr;
    for (const BufferView *v : {&seeds, &open}) {
        if ((*v)->shape[0] != height->shape[0] || (*v)->shape[1] != height->shape[1]) {
            PyErr_SetString(PyExc_ValueError, "elevation, labels and mask must have one shape");
            return nullptr;
        }
    }
    {
        GilRelease unlocked;
        flood::grow(
            static_cast<const double *>(height->buf), static_cast<const std::uint8_t *>(open->buf),
            static_cast<std::int32_t *>(seeds->buf), static_cast<std::size_t>(height->shape[0]),
            static_cast<std::size_t>(height->shape[1]),
            connectivity == 1 ? flood::Neighbours::four : flood::Neighbours::eight);
    }
    Py_RETURN_NONE;
}

PyObject *flood_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<flood_impl>(module, args, kwargs);
}

// ---------------------------------------------------------------------------
// _reconstruct

// `_reconstruct(level, mask)`: raises `level` (float64, at most `mask`
// everywhere, changed in place) to its grey reconstruction by dilation under
// `mask` (float64), 8-connected.
PyObject *reconstruct_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *level = nullptr, *mask = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_reconstruct", &level, &mask)) return nullptr;
    BufferView rising, ceiling;
    if (!open_plane(rising, level, PyBUF_WRITABLE, "d", sizeof(double), "level") ||
        !open_plane(ceiling, mask, PyBUF_RECORDS_RO, "d", sizeof(double), "mask"))
        return nullptr;
    if (rising->shape[0] != ceiling->shape[0] || rising->shape[1] != ceiling->shape[1]) {
        PyErr_SetString(PyExc_ValueError, "level and mask must have one shape");
        return nullptr;
    }
    {
        GilRelease unlocked;
        reconstruct::dilate(
            static_cast<double *>(rising->buf), static_cast<const double *>(ceiling->buf),
            static_cast<std::size_t>(rising->shape[0]), static_cast<std::size_t>(rising->shape[1]));
    }
    Py_RETURN_NONE;
}

PyObject *reconstruct_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<reconstruct_impl>(module, args, kwargs);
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
// Private: the objects' watershed.
PyMethodDef flood_def = {
    "_flood", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(flood_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_flood(elevation, labels, mask, connectivity) -> None\n\nGrows the seeds of labels "
    "(int32, in place) over mask (bool), lowest elevation (float64) first, with 4 "
    "(connectivity 1) or 8 (2) neighbours."};
// Private: the shape cut's reconstruction of its distance maps.
PyMethodDef reconstruct_def = {
    "_reconstruct",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(reconstruct_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_reconstruct(level, mask) -> None\n\nRaises level (float64, at most mask, in place) to "
    "its grey reconstruction by dilation under mask (float64), 8-connected."};
PyMethodDef blur_channel_def = {"blur_channel", blur_channel, METH_O, nullptr};
PyMethodDef mixture_model_def = {
    "mixture_model", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(mixture_model)),
    METH_VARARGS | METH_KEYWORDS, kMixtureModelDoc};
// Private: the package's `segment` and `segment_stack` call it for the
// engine's report of each fit.
PyMethodDef segment_def = {
    kSegmentName, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(segment_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_segment(im, ..., cancel=None, start=None, progress=None, workspace=None, threads=None, "
    "spare=None) -> (labels, "
    "report)\n\nAs "
    "mixture_model, "
    "without its warnings; report is a dict of how the fit ended. cancel: a writable buffer "
    "whose first byte stops the fit once set. start: 13 numbers (5 locations, 5 squared "
    "scales, 3 fractions) on the normalised scale, to start from instead of the built-in "
    "start. progress: a writable buffer of 4 aligned bytes into which the engine stores the "
    "number of iterations finished, as a native uint32, as it goes. workspace: a _Workspace "
    "whose memory the run takes and leaves for the next (one run at a time). threads: the "
    "threads the passes share. spare: a _SpareCores the run's team may take more threads "
    "from between passes; neither changes any number of the result."};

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
        add_function(module, &working_bytes_def, module_name.get()) < 0 ||
        add_function(module, &flood_def, module_name.get()) < 0 ||
        add_function(module, &reconstruct_def, module_name.get()) < 0 ||
        add_object_functions(module, module_name.get()) < 0 ||
        add_counting_functions(module, module_name.get()) < 0 ||
        add_reach_functions(module, module_name.get()) < 0 || add_workspace_type(module) < 0 ||
        add_spare_cores_type(module) < 0)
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
// library, before the module object exists. Loading switches no thread's
// floating-point mode: each fit flushes subnormals for its own run only
// (`run`), so that a user's NumPy on the importing thread keeps its
// subnormals and a fit gives the same numbers on every thread.
PyMODINIT_FUNC PyInit_segmentation(void) { return PyModuleDef_Init(&segmentation_def); }
