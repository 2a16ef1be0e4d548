// Argument conversion: binding a call's arguments to the parameters, and
// the settings, with their defaults, into the engine's configuration.
#include "arguments.hpp"

#include <climits>
#include <cmath>
#include <vector>

namespace binding {

namespace {

// Integer conversion into [lo, hi]. Python ints are taken by value; anything
// else goes through its `__int__`, so a float truncates toward zero while a
// str, which has none, is refused.
bool to_integer(PyObject *obj, long lo, long hi, const char *c_type, long &out) {
    // Owns the result of `__int__` until the function returns, because `obj` is pointed at it
    // below; it stays empty for a Python int.
    Ref converted;
    if (!PyLong_Check(obj)) {
        // The slot is read directly instead of going through PyNumber_Long, which would also parse
        // text: a str has number methods but no `nb_int`, so "12" is refused here.
        PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        converted = Ref::steal(nb->nb_int(obj));
        if (!converted) return false;
        // A direct slot call skips the result check that PyNumber_Long makes, so it is made here
        // before the value is read as an int.
        if (!PyLong_Check(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(converted.get())->tp_name);
            return false;
        }
        obj = converted.get();
    }
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(obj, &overflow);
    // -1 is both a legal value and the error return, so only a pending exception tells them apart.
    // A value outside long sets `overflow` without raising and is reported below.
    if (v == -1 && !overflow && PyErr_Occurred()) return false;
    // Values below the range get the same "too large" message as those above it.
    if (overflow || v < lo || v > hi) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", c_type);
        return false;
    }
    out = v;
    return true;
}

// The range is that of signed char, so a `max_iter` of 127 passes and 128 raises OverflowError.
bool to_int8(PyObject *obj, signed char &out) {
    long v = 0;
    if (!to_integer(obj, SCHAR_MIN, SCHAR_MAX, "char", v)) return false;
    out = static_cast<signed char>(v);
    return true;
}

// Indexed by the value of `Param`, so the order must match the enum. The names a public call may
// use have to fill the first `kPositional` places, since `bind_arguments` searches only that
// prefix for it.
constexpr const char *kParamNames[kParams] = {
    "im",        "learning_rate", "var",      "nuc_size",
    "cell_size", "max_iter",      "debug",    "intermediate_seg_callback",
    "cancel",    "start",         "progress", "workspace",
    "threads",   "spare"};

// The settings in parameter order. Each is applied only when its argument
// is true; the first failure ends it.
struct Setting {
    Param param;
    // Returns false with a Python exception set, which `read_settings` passes on by stopping.
    bool (*apply)(PyObject *, CmmConfig &);
};
// The order decides which error is raised when several settings are bad. The entry for `debug`
// ignores its object: it runs only for a true argument, and the value of the assignment, true,
// doubles as the success result.
constexpr Setting kSettings[] = {
    {Param::learning_rate, [](PyObject *o, CmmConfig &c) { return to_double(o, c.learning_rate); }},
    {Param::var, [](PyObject *o, CmmConfig &c) { return to_double(o, c.var); }},
    {Param::nuc_size, [](PyObject *o, CmmConfig &c) { return to_int32(o, c.m_nuc_size); }},
    {Param::cell_size, [](PyObject *o, CmmConfig &c) { return to_int32(o, c.m_cell_size); }},
    {Param::max_iter, [](PyObject *o, CmmConfig &c) { return to_int8(o, c.max_iterations); }},
    {Param::debug, [](PyObject *, CmmConfig &c) { return c.debug = true; }},
};

constexpr const char *kStartShape =
    "start must be 13 numbers (5 locations, 5 squared scales, 3 fractions), flat or as three "
    "sequences of 5, 5 and 3";

// The items of a sequence that is not text, as a list or tuple; null with a
// TypeError for anything else.
Ref start_items(PyObject *obj) {
    // Text and byte strings are sequences too; without this test a bytes object of length 13 would
    // be read as 13 small integers.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
        !PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s, got %.200s", kStartShape, Py_TYPE(obj)->tp_name);
        return Ref();
    }
    return Ref::steal(PySequence_Fast(obj, kStartShape));
}

// The numbers of `obj`, flat or in three groups, into `out`.
bool start_numbers(PyObject *obj, double (&out)[13]) {
    Ref items = start_items(obj);
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    PyObject **item = PySequence_Fast_ITEMS(items.get());
    std::vector<PyObject *> numbers;
    std::vector<Ref> groups;  // keeps the groups' items alive
    // Three entries count as groups only if each is itself a non-text sequence. A flat [1, 2, 3]
    // therefore falls to the other branch and is reported as 3 numbers, not as a bad group.
    bool grouped = n == 3;
    for (Py_ssize_t i = 0; grouped && i < n; ++i)
        grouped = PySequence_Check(item[i]) && !PyUnicode_Check(item[i]) &&
                  !PyBytes_Check(item[i]) && !PyByteArray_Check(item[i]);
    if (grouped) {
        const Py_ssize_t sizes[3] = {5, 5, 3};
        for (Py_ssize_t g = 0; g < 3; ++g) {
            groups.push_back(start_items(item[g]));
            if (!groups.back()) return false;
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(groups.back().get());
            if (size != sizes[g]) {
                PyErr_Format(PyExc_ValueError, "%s; group %zd has %zd", kStartShape, g, size);
                return false;
            }
            PyObject **inner = PySequence_Fast_ITEMS(groups.back().get());
            // These pointers are borrowed from the lists held in `groups`. The checked sizes give
            // 5 + 5 + 3 = 13 entries, the same count and order as the flat form, so one loop
            // converts both.
            numbers.insert(numbers.end(), inner, inner + size);
        }
    } else {
        if (n != 13) {
            PyErr_Format(PyExc_ValueError, "%s, got %zd numbers", kStartShape, n);
            return false;
        }
        numbers.assign(item, item + n);
    }
    for (std::size_t i = 0; i < 13; ++i) {
        PyObject *number = numbers[i];
        // A bool is an int to Python and would convert to 0.0 or 1.0, so it is refused by name
        // first.
        if (PyBool_Check(number) || !PyNumber_Check(number)) {
            PyErr_Format(PyExc_TypeError, "start must hold real numbers, got %.200s",
                         Py_TYPE(number)->tp_name);
            return false;
        }
        if (!to_double(number, out[i])) return false;
    }
    return true;
}

// Expects a count of 0 or one above `kPositional`: 0 gives "at least 1 positional argument (0
// given)", 9 gives "at most 8 positional arguments (9 given)".
void raise_arg_count(const char *fname, Py_ssize_t given) {
    const bool too_few = given < 1;
    const Py_ssize_t expected = too_few ? 1 : kPositional;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname, too_few ? "at least" : "at most", expected, expected == 1 ? "" : "s",
                 given);
}

}  // namespace

int truth(PyObject *obj) { return PyObject_IsTrue(obj); }

bool to_double(PyObject *obj, double &out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double v = PyFloat_AsDouble(obj);
    // -1.0 may be a real value, so the pending exception decides; `out` is left alone on failure.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_int32(PyObject *obj, int &out) {
    long v = 0;
    if (!to_integer(obj, INT_MIN, INT_MAX, "int", v)) return false;
    out = static_cast<int>(v);
    return true;
}

bool bind_arguments(const char *fname, PyObject *args, PyObject *kwargs, bool takes_private,
                    Arguments &values) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // The limit holds for private callers as well, which is what makes the parameters from
    // `cancel` on keyword-only.
    if (nargs > kPositional) {
        raise_arg_count(fname, nargs);
        return false;
    }
    const Py_ssize_t known = takes_private ? kParams : kPositional;
    // Every slot is filled, including private ones the caller may not use, so later readers find
    // None there and never an unset pointer.
    for (Py_ssize_t i = 0; i < kParams; ++i)
        values[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : Py_None;

    const bool have_kwargs = kwargs && PyDict_GET_SIZE(kwargs) > 0;
    // `im` is the one required parameter. Without it the call fails on its argument count, before
    // any other keyword is looked at.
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
        // Only the first `known` names are searched, so a public call given `cancel` gets the
        // unexpected-keyword error.
        for (Py_ssize_t i = 0; i < known; ++i) {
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
        // Slots below `nargs` were filled by position: with two positional arguments,
        // `learning_rate` (index 1) as a keyword is a duplicate.
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         fname, key);
            return false;
        }
        values[index] = value;
    }
    return true;
}

bool read_settings(const Arguments &values, CmmConfig &conf) {
    conf = CmmConfig{};
    conf.learning_rate = 1e-6;
    conf.var = 1e8;
    conf.m_nuc_size = 210;
    conf.m_cell_size = 1900;
    conf.max_iterations = 100;
    conf.debug = false;
    for (const Setting &s : kSettings) {
        PyObject *value = values[static_cast<int>(s.param)];
        // Truth is tested before conversion, so None, 0 and 0.0 all keep the default: a `max_iter`
        // of 0 runs with 100. A negative result means the truth test itself raised.
        const int set = truth(value);
        if (set < 0 || (set > 0 && !s.apply(value, conf))) return false;
    }
    return true;
}

}  // namespace binding

namespace binding {

namespace {

// `message`, with %s standing for `value` as Python would print it.
bool refuse_start(const char *message, double value) {
    // PyErr_Format has no conversion for doubles, so the value is turned into text first; the flag
    // makes a whole number print as "0.0". The result is false on every path, letting callers
    // return it directly.
    char *shown = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!shown) return false;
    PyErr_Format(PyExc_ValueError, message, shown);
    PyMem_Free(shown);
    return false;
}

}  // namespace

// On None `start` is left untouched and the call succeeds. On failure `start` may be partly
// filled, as the fields are written while they are checked.
bool read_start(PyObject *obj, CmmStart &start, bool &given) {
    given = obj != Py_None;
    if (!given) return true;
    double v[13];
    if (!start_numbers(obj, v)) return false;
    // Finiteness is checked first because an infinite scale would pass the test for being
    // positive.
    for (int i = 0; i < 13; ++i) {
        if (!std::isfinite(v[i]))
            return refuse_start("start must hold finite numbers, got %s", v[i]);
    }
    double total = 0.0;
    for (int i = 0; i < 5; ++i) {
        start.U[i] = v[i];
        start.S[i] = v[5 + i];
        if (!(start.S[i] > 0.0))
            return refuse_start("start's squared scales must be positive, got %s", start.S[i]);
    }
    for (int i = 0; i < 3; ++i) {
        start.fractions[i] = v[10 + i];
        total += v[10 + i];
        if (!(start.fractions[i] > 0.0))
            return refuse_start("start's fractions must be positive, got %s", start.fractions[i]);
    }
    // The tolerance absorbs rounding only: 0.333 three times sums to 0.999 and is refused.
    // Accepted fractions are stored as given, not rescaled.
    if (!(std::fabs(total - 1.0) <= 1e-6))
        return refuse_start("start's fractions must sum to 1, got a sum of %s", total);
    return true;
}

}  // namespace binding
