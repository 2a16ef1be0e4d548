// The objects' passes (see object_passes.hpp): each checks what it is given,
// then runs the engine's code of src/ with the interpreter lock released.
#include "object_passes.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "distance.hpp"
#include "rays.hpp"
#include "regions.hpp"
#include "rims.hpp"
#include "smooth.hpp"
#include "views.hpp"
#include "window_max.hpp"

namespace binding {

namespace {

// `_label(mask, labels, connectivity)`: numbers the regions of `mask` (bool)
// into `labels` (int32) with 4 (connectivity 1) or 8 (2) neighbours, in the
// order of their first pixels; returns how many.
PyObject *label_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    // These are borrowed from the argument tuple, which the caller keeps alive during the call, so
    // no return path here has to drop them.
    PyObject *mask = nullptr, *labels = nullptr;
    int connectivity = 1;
    if (!PyArg_ParseTuple(args, "OOi:_label", &mask, &labels, &connectivity)) return nullptr;
    if (connectivity != 1 && connectivity != 2) {
        PyErr_Format(PyExc_ValueError, "connectivity must be 1 or 2, got %d", connectivity);
        return nullptr;
    }
    // The views are declared outside the block that releases the lock. Their destructors call
    // PyBuffer_Release, which needs the interpreter lock, so they must run after GilRelease has
    // taken it back.
    BufferView in, out;
    // The letters are the buffer formats accepted, and the size settles what a letter leaves open:
    // NumPy's bool comes as '?' and uint8 as 'B', while a 4-byte integer may come as 'i' or as
    // 'l', depending on the platform.
    if (!open_plane(in, mask, PyBUF_RECORDS_RO, "?B", sizeof(std::uint8_t), "mask") ||
        !open_plane(out, labels, PyBUF_WRITABLE, "il", sizeof(std::int32_t), "labels"))
        return nullptr;
    // The engine gets one pair of sizes for both arrays, so a smaller `labels` would be written
    // past its end.
    if (in->shape[0] != out->shape[0] || in->shape[1] != out->shape[1]) {
        PyErr_SetString(PyExc_ValueError, "mask and labels must have one shape");
        return nullptr;
    }
    // There can be no more regions than pixels, so this limit keeps every number within int32. The
    // product is taken in double, where it cannot wrap: 40000 x 40000 is 1.6e9 and passes, 50000 x
    // 50000 is 2.5e9 and is refused.
    if (static_cast<double>(in->shape[0]) * static_cast<double>(in->shape[1]) >= 2147483647.0) {
        PyErr_SetString(PyExc_ValueError, "mask has too many pixels to number in int32");
        return nullptr;
    }
    std::int32_t count = 0;
    {
        // While the lock is released, only raw memory and the fields of the views are used, no
        // Python call. The block ends before PyLong_FromLong, which needs the lock again.
        GilRelease unlocked;
        count = regions::label(
            static_cast<const std::uint8_t *>(in->buf), static_cast<std::int32_t *>(out->buf),
            static_cast<std::size_t>(in->shape[0]), static_cast<std::size_t>(in->shape[1]),
            connectivity == 1 ? regions::Neighbours::four : regions::Neighbours::eight);
    }
    return PyLong_FromLong(count);
}

// The function that label_def stores. It adds nothing of its own: label_impl goes to `guarded` as
// a template argument, and the arguments are handed on as they came. The other `_private`
// functions below are built the same way.
PyObject *label_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<label_impl>(module, args, kwargs);
}

// `_fill_holes(mask, filled)`: `mask` (bool) with its holes filled, into
// `filled` (bool).
PyObject *fill_holes_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *mask = nullptr, *filled = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_fill_holes", &mask, &filled)) return nullptr;
    BufferView in, out;
    if (!open_plane(in, mask, PyBUF_RECORDS_RO, "?B", sizeof(std::uint8_t), "mask") ||
        !open_plane(out, filled, PyBUF_WRITABLE, "?B", sizeof(std::uint8_t), "filled"))
        return nullptr;
    // Only the shape of `mask` is passed on below, so `filled` has to match it in rows and
    // columns, not just in the number of pixels.
    if (in->shape[0] != out->shape[0] || in->shape[1] != out->shape[1]) {
        PyErr_SetString(PyExc_ValueError, "mask and filled must have one shape");
        return nullptr;
    }
    // Comparing the start addresses catches the same array given twice, also when it comes as two
    // Python objects that view the same memory from the same first pixel.
    if (in->buf == out->buf) {
        PyErr_SetString(PyExc_ValueError, "mask and filled must be different arrays");
        return nullptr;
    }
    {
        GilRelease unlocked;
        regions::fill_holes(
            static_cast<const std::uint8_t *>(in->buf), static_cast<std::uint8_t *>(out->buf),
            static_cast<std::size_t>(in->shape[0]), static_cast<std::size_t>(in->shape[1]));
    }
    Py_RETURN_NONE;
}

PyObject *fill_holes_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<fill_holes_impl>(module, args, kwargs);
}

// `_gaussian(image, out, weights)`: `image` (uint16 or float32) correlated
// with `weights` (float64, an odd number, symmetric) down its columns, then
// along its rows, into `out` (float32).
PyObject *gaussian_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *image = nullptr, *output = nullptr, *weights = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:_gaussian", &image, &output, &weights)) return nullptr;
    BufferView in, out, kernel;
    // The image may have either of two element types, so it is opened by hand and its format is
    // checked below. Asking for C-contiguous memory lets the engine take a bare pointer with rows
    // and columns, without strides.
    if (!in.acquire(image, PyBUF_RECORDS_RO | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return nullptr;
    // A null format means unsigned bytes in the buffer protocol. Here that leads to the TypeError
    // below, since 'B' is neither of the two types taken.
    const char *format = in->format ? in->format : "B";
    format = native_type(format);
    // The format must be a single letter: the test of the second character turns away longer
    // formats that begin with the same letter. The item size is checked as well, because the
    // buffer is cast to a fixed-width type later.
    const bool grey16 = format[0] == 'H' && !format[1] && in->itemsize == 2;
    const bool grey32 = format[0] == 'f' && !format[1] && in->itemsize == 4;
    if (in->ndim != 2 || !(grey16 || grey32)) {
        PyErr_SetString(PyExc_TypeError,
                        "image must be a C-contiguous 2-D array of uint16 or float32");
        return nullptr;
    }
    if (!open_plane(out, output, PyBUF_WRITABLE, "f", sizeof(float), "out")) return nullptr;
    if (!kernel.acquire(weights, PyBUF_RECORDS_RO | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return nullptr;
    const char *kformat = kernel->format ? kernel->format : "B";
    kformat = native_type(kformat);
    // The number of dimensions is tested first, so `shape[0]` is read only when there is exactly
    // one. The remainder test also refuses an empty array, as 0 % 2 is 0, so there is at least one
    // weight.
    if (kernel->ndim != 1 || kformat[0] != 'd' || kformat[1] || kernel->shape[0] % 2 != 1) {
        PyErr_SetString(PyExc_TypeError, "weights must be a 1-D array of an odd number of float64");
        return nullptr;
    }
    if (in->shape[0] != out->shape[0] || in->shape[1] != out->shape[1]) {
        PyErr_SetString(PyExc_ValueError, "image and out must have one shape");
        return nullptr;
    }
    // This refuses a shared buffer for uint16 images only, whose pixels are half as wide as those
    // of `out`. A float32 image may be the same array as `out` and passes this check.
    if (grey16 && in->buf == out->buf) {
        PyErr_SetString(PyExc_ValueError, "image and out must be different arrays");
        return nullptr;
    }
    {
        GilRelease unlocked;
        const auto rows = static_cast<std::size_t>(in->shape[0]);
        const auto cols = static_cast<std::size_t>(in->shape[1]);
        const auto *w = static_cast<const double *>(kernel->buf);
        // An odd number of weights is 2 * radius + 1, so the halving drops the middle one: 7
        // weights give radius 3, with w[3] at the centre, and a single weight gives radius 0.
        const auto radius = static_cast<std::size_t>(kernel->shape[0] / 2);
        float *o = static_cast<float *>(out->buf);
        // The branches differ in the pointer type of the image alone, which picks the engine's
        // version for that type. This is why `grey16` and `grey32` were settled before the lock
        // was released.
        if (grey16)
            smooth::gaussian(static_cast<const std::uint16_t *>(in->buf), o, rows, cols, w, radius);
        else
            smooth::gaussian(static_cast<const float *>(in->buf), o, rows, cols, w, radius);
    }
    Py_RETURN_NONE;
}

PyObject *gaussian_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<gaussian_impl>(module, args, kwargs);
}

// `_window_max(values, out, size)`: the largest of `values` (bool, int16,
// int32, float32 or float64) in each pixel's `size` x `size` window (`size` odd),
// cut off at the edge, into `out` (of the same type, another array).
PyObject *window_max_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *values = nullptr, *output = nullptr;
    Py_ssize_t size = 1;
    if (!PyArg_ParseTuple(args, "OOn:_window_max", &values, &output, &size)) return nullptr;
    // An odd size gives the window a middle pixel. The test for size < 1 is needed next to the
    // remainder: it catches negative sizes, and its message covers 0 as well, so the later cast to
    // an unsigned type keeps the value.
    if (size < 1 || size % 2 != 1) {
        PyErr_Format(PyExc_ValueError, "size must be odd and positive, got %zd", size);
        return nullptr;
    }
    BufferView in, out;
    if (!in.acquire(values, PyBUF_RECORDS_RO | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return nullptr;
    const char *format = in->format ? in->format : "B";
    format = native_type(format);
    // A format of more than one letter becomes '\0', which matches none of the kinds below and so
    // ends in the TypeError.
    const char kind = format[1] ? '\0' : format[0];
    const std::size_t itemsize = static_cast<std::size_t>(in->itemsize);
    // Letter and size are tested together, since a letter alone does not fix the width: 'l' is 8
    // bytes on 64-bit Linux and 4 on Windows. An int64 array that comes as 'l' with 8 bytes is
    // therefore refused, not read as int32.
    const bool bytes = (kind == '?' || kind == 'B') && itemsize == 1;
    const bool whole = (kind == 'i' || kind == 'l') && itemsize == 4;
    const bool half = kind == 'h' && itemsize == 2;
    const bool single = kind == 'f' && itemsize == 4, twice = kind == 'd' && itemsize == 8;
    if (in->ndim != 2 || !(bytes || half || whole || single || twice)) {
        PyErr_SetString(PyExc_TypeError,
                        "values must be a C-contiguous 2-D array of bool, int16, int32, float32 "
                        "or float64");
        return nullptr;
    }
    // `out` has to hold the same type as `values`, so the accepted letters follow from the kind
    // found above. The last choice, "d", is reached for float64 alone, because the check before
    // has turned away whatever fits no kind.
    const char *types = bytes ? "?B" : half ? "h" : whole ? "il" : single ? "f" : "d";
    if (!open_plane(out, output, PyBUF_WRITABLE, types, itemsize, "out")) return nullptr;
    if (in->shape[0] != out->shape[0] || in->shape[1] != out->shape[1]) {
        PyErr_SetString(PyExc_ValueError, "values and out must have one shape");
        return nullptr;
    }
    // A window reads pixels around the one it is computed for, so results written over the input
    // could be taken for values by later windows.
    if (in->buf == out->buf) {
        PyErr_SetString(PyExc_ValueError, "values and out must be different arrays");
        return nullptr;
    }
    {
        GilRelease unlocked;
        const auto rows = static_cast<std::size_t>(in->shape[0]);
        const auto cols = static_cast<std::size_t>(in->shape[1]);
        const auto n = static_cast<std::size_t>(size);
        // One engine call per element type, in the same order as the choice of `types`. Bool is
        // handled as bytes, where the largest of 0 and 1 is 1 as soon as one pixel of the window
        // is set. A new type needs a kind, its letters and a branch here.
        if (bytes)
            window_max::filter(static_cast<const std::uint8_t *>(in->buf),
                               static_cast<std::uint8_t *>(out->buf), rows, cols, n);
        else if (half)
            window_max::filter(static_cast<const std::int16_t *>(in->buf),
                               static_cast<std::int16_t *>(out->buf), rows, cols, n);
        else if (whole)
            window_max::filter(static_cast<const std::int32_t *>(in->buf),
                               static_cast<std::int32_t *>(out->buf), rows, cols, n);
        else if (single)
            window_max::filter(static_cast<const float *>(in->buf), static_cast<float *>(out->buf),
                               rows, cols, n);
        else
            window_max::filter(static_cast<const double *>(in->buf),
                               static_cast<double *>(out->buf), rows, cols, n);
    }
    Py_RETURN_NONE;
}

PyObject *window_max_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<window_max_impl>(module, args, kwargs);
}

// `_boxes(labels, boxes)`: the bounding box of each number 1 to n of
// `labels` (int32) into `boxes` (int64, n x 4: first row, last row + 1,
// first column, last column + 1; -1 for a number without pixels).
PyObject *boxes_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *labels = nullptr, *output = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_boxes", &labels, &output)) return nullptr;
    BufferView in, out;
    if (!open_plane(in, labels, PyBUF_RECORDS_RO, "il", sizeof(std::int32_t), "labels") ||
        !open_plane(out, output, PyBUF_WRITABLE, "lq", sizeof(std::int64_t), "boxes"))
        return nullptr;
    // The engine is told how many rows `boxes` has but not how wide they are, so the width of 4
    // must be checked here.
    if (out->shape[1] != 4) {
        PyErr_SetString(PyExc_ValueError, "boxes must have 4 columns");
        return nullptr;
    }
    {
        GilRelease unlocked;
        // The highest number looked for comes from the array handed in, not from the labels: a
        // `boxes` of 3 x 4 asks for numbers 1 to 3. The caller therefore has to know the count
        // beforehand, for example from what `_label` returned.
        regions::boxes(
            static_cast<const std::int32_t *>(in->buf), static_cast<std::size_t>(in->shape[0]),
            static_cast<std::size_t>(in->shape[1]), static_cast<std::int64_t *>(out->buf),
            static_cast<std::size_t>(out->shape[0]));
    }
    Py_RETURN_NONE;
}

PyObject *boxes_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<boxes_impl>(module, args, kwargs);
}

// `_distance(mask, out)`: the Euclidean distance of every pixel of `mask`
// (bool) to the nearest pixel outside it, 0 outside, into `out` (float64):
// exact squared distances, so the same values as any exact transform.
PyObject *distance_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *mask = nullptr, *output = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_distance", &mask, &output)) return nullptr;
    BufferView in, out;
    if (!open_plane(in, mask, PyBUF_RECORDS_RO, "?B", sizeof(std::uint8_t), "mask") ||
        !open_plane(out, output, PyBUF_WRITABLE, "d", sizeof(double), "out"))
        return nullptr;
    if (in->shape[0] != out->shape[0] || in->shape[1] != out->shape[1]) {
        PyErr_SetString(PyExc_ValueError, "mask and out must have one shape");
        return nullptr;
    }
    {
        // The vectors below are allocated with the lock released. If that throws, the destructor
        // of `unlocked` takes the lock back before the exception leaves this block, and the views
        // are released after it.
        GilRelease unlocked;
        const auto rows = static_cast<std::size_t>(in->shape[0]);
        const auto cols = static_cast<std::size_t>(in->shape[1]);
        const auto *inside = static_cast<const std::uint8_t *>(in->buf);
        // `mask` is read to its end into this copy before the first value goes into `out`.
        std::vector<std::uint8_t> outside(rows * cols);
        for (std::size_t i = 0; i < outside.size(); ++i) outside[i] = inside[i] ? 0 : 1;
        const std::vector<std::int64_t> squared =
            distance::squared_to_zeros(outside.data(), rows, cols);
        // The distances stay whole numbers until this loop, and the square root is the one rounded
        // step: an offset of 3 rows and 4 columns has the square 25 and gives 5.0.
        auto *o = static_cast<double *>(out->buf);
        for (std::size_t i = 0; i < squared.size(); ++i)
            o[i] = std::sqrt(static_cast<double>(squared[i]));
    }
    Py_RETURN_NONE;
}

PyObject *distance_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<distance_impl>(module, args, kwargs);
}

// `_blob_sums(near, own, patch, nucleus, grey, area, sum, patch_of,
// rim_area, rim_sum)`: the sums behind the blobs' contrast against their
// rims (see rims.hpp), from the pixels where `near` is not 0 in frames of
// one shape (near int16 or int32; own, patch and nucleus int32; grey
// float32) into bins 0 to n (area, patch_of and rim_area int64; sum and
// rim_sum float64).
PyObject *blob_sums_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *near = nullptr, *own = nullptr, *patch = nullptr, *nucleus = nullptr, *grey = nullptr,
             *area = nullptr, *sum = nullptr, *patch_of = nullptr, *rim_area = nullptr,
             *rim_sum = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOOOOOOO:_blob_sums", &near, &own, &patch, &nucleus, &grey,
                          &area, &sum, &patch_of, &rim_area, &rim_sum))
        return nullptr;
    BufferView v_own, v_near, v_patch, v_nucleus, v_grey, v_area, v_sum, v_of, v_rim_area,
        v_rim_sum;
    // `own` is opened first because its shape is the one the other frames are compared with.
    if (!open_plane(v_own, own, PyBUF_RECORDS_RO, "il", 4, "own")) return nullptr;
    bool narrow = false;
    {
        // Its type first: the view of the right kind is taken below.
        BufferView probe;
        // The probe asks for the format without demanding a memory layout. It is released at the
        // end of this block, and as the format string belongs to the view, only the flag `narrow`
        // is carried out of it.
        if (!probe.acquire(near, PyBUF_RECORDS_RO | PyBUF_FORMAT)) return nullptr;
        const char *near_format = native_type(probe->format ? probe->format : "B");
        narrow = near_format[0] == 'h' && !near_format[1] && probe->itemsize == 2;
    }
    // Any type other than int16 leaves `narrow` false, so `near` is then asked for as int32 and
    // open_plane judges it. `area` is opened with -1 in place of a length, as the number of bins
    // is not known before.
    if (!open_plane(v_near, near, PyBUF_RECORDS_RO, narrow ? "h" : "il", narrow ? 2 : 4, "near") ||
        !open_plane(v_patch, patch, PyBUF_RECORDS_RO, "il", 4, "patch") ||
        !open_plane(v_nucleus, nucleus, PyBUF_RECORDS_RO, "il", 4, "nucleus") ||
        !open_plane(v_grey, grey, PyBUF_RECORDS_RO, "f", 4, "grey") ||
        !open_line(v_area, area, PyBUF_WRITABLE, "lq", 8, -1, "area"))
        return nullptr;
    // The engine walks the five frames with one index and one pixel count, so a frame smaller than
    // `own` would be read past its end.
    for (const BufferView *v : {&v_near, &v_patch, &v_nucleus, &v_grey}) {
        if ((*v)->shape[0] != v_own->shape[0] || (*v)->shape[1] != v_own->shape[1]) {
            PyErr_SetString(PyExc_ValueError,
                            "near, own, patch, nucleus and grey must have one shape");
            return nullptr;
        }
    }
    // The length of `area` sets the number of bins, and the four other result arrays must have it
    // too.
    const Py_ssize_t bins = v_area->shape[0];
    // Bin 0 always exists, so the highest number is bins - 1: an `area` of 5 entries has bins 0 to
    // 4. With no entries, bins - 1 would be -1, and its cast to an unsigned size an enormous
    // count.
    if (bins < 1) {
        PyErr_SetString(PyExc_ValueError, "area must have at least one bin");
        return nullptr;
    }
    if (!open_line(v_sum, sum, PyBUF_WRITABLE, "d", 8, bins, "sum") ||
        !open_line(v_of, patch_of, PyBUF_WRITABLE, "lq", 8, bins, "patch_of") ||
        !open_line(v_rim_area, rim_area, PyBUF_WRITABLE, "lq", 8, bins, "rim_area") ||
        !open_line(v_rim_sum, rim_sum, PyBUF_WRITABLE, "d", 8, bins, "rim_sum"))
        return nullptr;
    // The result is kept outside the block because the exception can be set only after the lock
    // has been taken back.
    bool fits = false;
    {
        GilRelease unlocked;
        // The pixels are treated as one flat run, since rows and columns play no part in these
        // sums. Each factor is widened before the multiplication.
        const auto size =
            static_cast<std::size_t>(v_own->shape[0]) * static_cast<std::size_t>(v_own->shape[1]);
        const auto *o = static_cast<const std::int32_t *>(v_own->buf);
        const auto *p = static_cast<const std::int32_t *>(v_patch->buf);
        const auto *c = static_cast<const std::int32_t *>(v_nucleus->buf);
        const auto *g = static_cast<const float *>(v_grey->buf);
        const auto count = static_cast<std::size_t>(bins - 1);
        auto *a = static_cast<std::int64_t *>(v_area->buf);
        auto *s = static_cast<double *>(v_sum->buf);
        auto *of = static_cast<std::int64_t *>(v_of->buf);
        auto *ra = static_cast<std::int64_t *>(v_rim_area->buf);
        auto *rs = static_cast<double *>(v_rim_sum->buf);
        // The two calls pass the same arguments apart from the type of `near`, so a change to one
        // belongs in the other as well.
        if (narrow)
            fits = rims::blob_sums(size, static_cast<const std::int16_t *>(v_near->buf), o, p, c, g,
                                   count, a, s, of, ra, rs);
        else
            fits = rims::blob_sums(size, static_cast<const std::int32_t *>(v_near->buf), o, p, c, g,
                                   count, a, s, of, ra, rs);
    }
    // The range of the numbers is judged by the engine during its pass, not here beforehand, so
    // this error comes after the result arrays have been handed over for writing.
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "own and near must hold numbers from 0 to n");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *blob_sums_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<blob_sums_impl>(module, args, kwargs);
}

// `_histograms(values, number, low, high, counts)`: per label 0 to n of
// `number` (int64), the least and largest of `values` (float64) into `low`
// and `high` (float64, n + 1), and 256 bins between them into `counts`
// (int64, (n + 1) x 256, flat): the bins of the Otsu threshold.
PyObject *histograms_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *values = nullptr, *number = nullptr, *low = nullptr, *high = nullptr,
             *counts = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOO:_histograms", &values, &number, &low, &high, &counts))
        return nullptr;
    BufferView v_values, v_number, v_low, v_high, v_counts;
    // The length of `values` is free and sets that of `number`. Here `n` counts the values; the
    // highest label, called n in the description above, is bins - 1.
    if (!open_line(v_values, values, PyBUF_RECORDS_RO, "d", 8, -1, "values")) return nullptr;
    const Py_ssize_t n = v_values->shape[0];
    if (!open_line(v_number, number, PyBUF_RECORDS_RO, "lq", 8, n, "number") ||
        !open_line(v_low, low, PyBUF_WRITABLE, "d", 8, -1, "low"))
        return nullptr;
    const Py_ssize_t bins = v_low->shape[0];
    // Label 0 has its own entry, so even an input without other labels needs one. This also keeps
    // bins - 1 from going below zero in the cast further down.
    if (bins < 1) {
        PyErr_SetString(PyExc_ValueError, "low must have at least one bin");
        return nullptr;
    }
    // `counts` is one flat line with 256 entries per label: for labels 0 to 3 `low` has 4 entries
    // and `counts` must have 1024.
    if (!open_line(v_high, high, PyBUF_WRITABLE, "d", 8, bins, "high") ||
        !open_line(v_counts, counts, PyBUF_WRITABLE, "lq", 8, 256 * bins, "counts"))
        return nullptr;
    bool fits = false;
    {
        GilRelease unlocked;
        fits = rims::histograms(
            static_cast<const double *>(v_values->buf),
            static_cast<const std::int64_t *>(v_number->buf), static_cast<std::size_t>(n),
            static_cast<std::size_t>(bins - 1), static_cast<double *>(v_low->buf),
            static_cast<double *>(v_high->buf), static_cast<std::int64_t *>(v_counts->buf));
    }
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "number must hold labels from 0 to n");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *histograms_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<histograms_impl>(module, args, kwargs);
}

// `_ray_tops(inside, grey, centre_rows, centre_columns, step_rows,
// step_columns, counted, top)`: the highest `grey` (float32) along rays out
// of each centre (int64) until they leave `inside` (bool) or the frame, at
// the steps `counted` (bool), into `top` (float32, centres x rays); the
// rays' steps are int64 rays x steps.
PyObject *ray_tops_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *inside = nullptr, *grey = nullptr, *centre_rows = nullptr, *centre_columns = nullptr,
             *step_rows = nullptr, *step_columns = nullptr, *counted = nullptr, *top = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOOOOO:_ray_tops", &inside, &grey, &centre_rows, &centre_columns,
                          &step_rows, &step_columns, &counted, &top))
        return nullptr;
    BufferView v_inside, v_grey, v_rows, v_columns, v_step_rows, v_step_columns, v_counted, v_top;
    // The number of centres is taken from `centre_rows`, the first array that has it;
    // `centre_columns` and the rows of `top` are measured against it.
    if (!open_plane(v_inside, inside, PyBUF_RECORDS_RO, "?B", 1, "inside") ||
        !open_plane(v_grey, grey, PyBUF_RECORDS_RO, "f", 4, "grey") ||
        !open_line(v_rows, centre_rows, PyBUF_RECORDS_RO, "lq", 8, -1, "centre_rows"))
        return nullptr;
    const Py_ssize_t n = v_rows->shape[0];
    // The order matters: `counted` must be as long as a ray has steps, and that number is read
    // from `step_rows`, so it has to be open already. The || stops at the first failure, so a
    // shape is never read from a view that was refused.
    if (!open_line(v_columns, centre_columns, PyBUF_RECORDS_RO, "lq", 8, n, "centre_columns") ||
        !open_plane(v_step_rows, step_rows, PyBUF_RECORDS_RO, "lq", 8, "step_rows") ||
        !open_plane(v_step_columns, step_columns, PyBUF_RECORDS_RO, "lq", 8, "step_columns") ||
        !open_line(v_counted, counted, PyBUF_RECORDS_RO, "?B", 1, v_step_rows->shape[1],
                   "counted") ||
        !open_plane(v_top, top, PyBUF_WRITABLE, "f", 4, "top"))
        return nullptr;
    // These are the shapes that opening the views did not settle. With 10 centres and steps of 16
    // x 30, meaning 16 rays of 30 steps, `step_columns` must be 16 x 30 and `top` 10 x 16.
    if (v_grey->shape[0] != v_inside->shape[0] || v_grey->shape[1] != v_inside->shape[1] ||
        v_step_columns->shape[0] != v_step_rows->shape[0] ||
        v_step_columns->shape[1] != v_step_rows->shape[1] || v_top->shape[0] != n ||
        v_top->shape[1] != v_step_rows->shape[0]) {
        PyErr_SetString(PyExc_ValueError,
                        "inside and grey, the steps, and top (centres x rays) must agree in shape");
        return nullptr;
    }
    bool fits = false;
    {
        GilRelease unlocked;
        fits = rays::tops(
            static_cast<const std::uint8_t *>(v_inside->buf),
            static_cast<const float *>(v_grey->buf), static_cast<std::size_t>(v_inside->shape[0]),
            static_cast<std::size_t>(v_inside->shape[1]),
            static_cast<const std::int64_t *>(v_rows->buf),
            static_cast<const std::int64_t *>(v_columns->buf), static_cast<std::size_t>(n),
            static_cast<const std::int64_t *>(v_step_rows->buf),
            static_cast<const std::int64_t *>(v_step_columns->buf),
            static_cast<const std::uint8_t *>(v_counted->buf),
            static_cast<std::size_t>(v_step_rows->shape[0]),
            static_cast<std::size_t>(v_step_rows->shape[1]), static_cast<float *>(v_top->buf));
    }
    // Steps that leave the frame simply end a ray, but a centre outside it is an error of the
    // caller and is reported as one.
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "the centres must lie in the frame");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *ray_tops_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<ray_tops_impl>(module, args, kwargs);
}

// `_renumber(numbers, table, out)`: `out` (int32) = `table` (int32, 1-D)
// at each of `numbers` (int32, any shape, C-contiguous, as many as `out`).
PyObject *renumber_impl(PyObject * /*module*/, PyObject *args, PyObject * /*kwargs*/) {
    PyObject *numbers = nullptr, *table = nullptr, *output = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:_renumber", &numbers, &table, &output)) return nullptr;
    BufferView in, entries, out;
    // `numbers` and `out` may have any number of dimensions, so they are acquired directly.
    // C-contiguous memory lets both be walked as one flat run, whatever their shape.
    if (!in.acquire(numbers, PyBUF_RECORDS_RO | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) ||
        !out.acquire(output, PyBUF_RECORDS | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) ||
        !open_line(entries, table, PyBUF_RECORDS_RO, "il", 4, -1, "table"))
        return nullptr;
    for (const BufferView *v : {&in, &out}) {
        const char *format = native_type((*v)->format ? (*v)->format : "B");
        // The size and the letter are needed together, as 'l' can also stand for 8 bytes. The loop
        // applies the same test to the input and the output.
        if ((*v)->itemsize != 4 || !(format[0] == 'i' || format[0] == 'l') || format[1]) {
            PyErr_SetString(PyExc_TypeError, "numbers and out must be C-contiguous int32 arrays");
            return nullptr;
        }
    }
    // Sizes are compared in bytes, not shapes: a 2 x 6 and a 3 x 4 array have 48 bytes each and go
    // together, paired in memory order.
    if (in->len != out->len) {
        PyErr_SetString(PyExc_ValueError, "numbers and out must have one size");
        return nullptr;
    }
    bool fits = false;
    {
        GilRelease unlocked;
        // The elements are 4 bytes wide, as checked above, so len / 4 is their number. The table's
        // length goes along so that the engine can tell a number that has no entry.
        fits = regions::renumber(
            static_cast<const std::int32_t *>(in->buf), static_cast<std::size_t>(in->len / 4),
            static_cast<const std::int32_t *>(entries->buf),
            static_cast<std::size_t>(entries->shape[0]), static_cast<std::int32_t *>(out->buf));
    }
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "numbers must index the table");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *renumber_private(PyObject *module, PyObject *args, PyObject *kwargs) {
    return guarded<renumber_impl>(module, args, kwargs);
}

// METH_KEYWORDS makes Python call the function with three arguments, though the field has the
// two-argument type PyCFunction. The cast by way of void (*)(void) avoids the compiler's warning
// about unlike function types. The definition must outlive the function object, which keeps a
// pointer to it, hence the static storage.
PyMethodDef label_def = {
    "_label", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(label_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_label(mask, labels, connectivity) -> int\n\nNumbers the regions of mask (bool) into "
    "labels (int32, in place) in the order of their first pixels, with 4 (connectivity 1) or 8 "
    "(2) neighbours; returns how many."};
PyMethodDef fill_holes_def = {
    "_fill_holes",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fill_holes_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_fill_holes(mask, filled) -> None\n\nSets filled (bool) to mask (bool) with its holes "
    "filled: what no side-connected path outside mask joins to the edge."};
PyMethodDef gaussian_def = {
    "_gaussian", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(gaussian_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_gaussian(image, out, weights) -> None\n\nCorrelates image (uint16 or float32) with the "
    "symmetric weights (float64) down its columns, then along its rows, with reflected edges, "
    "into out (float32)."};
PyMethodDef window_max_def = {
    "_window_max",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(window_max_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_window_max(values, out, size) -> None\n\nThe largest of values (bool, int16, int32, "
    "float32 or float64) in each pixel's size x size window, cut off at the edge, into out."};
PyMethodDef boxes_def = {
    "_boxes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(boxes_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_boxes(labels, boxes) -> None\n\nThe bounding box of each number 1 to n of labels "
    "(int32) into boxes (int64, n x 4: first row, stop row, first column, stop column; -1 "
    "without pixels)."};
PyMethodDef distance_def = {
    "_distance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(distance_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_distance(mask, out) -> None\n\nThe Euclidean distance of every pixel of mask (bool) to "
    "the nearest pixel outside it into out (float64)."};
PyMethodDef blob_sums_def = {
    "_blob_sums",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(blob_sums_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_blob_sums(near, own, patch, nucleus, grey, area, sum, patch_of, rim_area, rim_sum) -> "
    "None\n\nThe sums behind the contrast of blobs against their rims, from the pixels where "
    "near is not 0."};
PyMethodDef histograms_def = {
    "_histograms",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(histograms_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_histograms(values, number, low, high, counts) -> None\n\nPer label, the least and "
    "largest value and 256 bins between them."};
PyMethodDef ray_tops_def = {
    "_ray_tops", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ray_tops_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_ray_tops(inside, grey, centre_rows, centre_columns, step_rows, step_columns, counted, "
    "top) -> None\n\nThe highest grey level along rays out of each centre until they leave "
    "inside or the frame."};
PyMethodDef renumber_def = {
    "_renumber", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(renumber_private)),
    METH_VARARGS | METH_KEYWORDS,
    "_renumber(numbers, table, out) -> None\n\nout (int32) = table (int32) at each of numbers "
    "(int32)."};

// Being listed here is what makes a function reach Python: a new pass needs its definition above
// and an entry in this table.
PyMethodDef *const kObjectFunctions[] = {
    &label_def,    &fill_holes_def, &gaussian_def,   &window_max_def, &boxes_def,
    &distance_def, &blob_sums_def,  &histograms_def, &ray_tops_def,   &renumber_def};

}  // namespace

// Stops at the first function that cannot be added and returns -1 with the Python error set. Those
// added before it stay in the module, so the caller should treat the module as failed.
int add_object_functions(PyObject *module, PyObject *module_name) {
    for (PyMethodDef *def : kObjectFunctions)
        if (add_function(module, def, module_name) < 0) return -1;
    return 0;
}

}  // namespace binding
