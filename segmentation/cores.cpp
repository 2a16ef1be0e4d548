// The Python type `_SpareCores` (see cores.hpp).
#include "cores.hpp"

#include <climits>
#include <new>

namespace binding {

namespace {

// The Python header comes first, so a PyObject pointer and a SpareObject pointer to one instance
// hold the same address and the casts below work. The object owns `pool`: spare_new makes it and
// spare_dealloc deletes it.
struct SpareObject {
    PyObject ob_base;
    fastmm::SpareCores *pool;
};

PyTypeObject *g_spare_type = nullptr;  // kept for the life of the process

// A whole number from `least` to UINT_MAX, else a TypeError or ValueError naming `what`.
bool to_count(PyObject *obj, long least, const char *what, unsigned &out) {
    // Python's bool is a subclass of int, so True would pass PyLong_Check and count as 1; it is
    // turned away first.
    if (PyBool_Check(obj) || !PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a whole number, got %.200s", what,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(obj, &overflow);
    // -1 is also an ordinary result, so the error indicator decides. A number outside the range of
    // long raises nothing here and sets `overflow` to -1 or 1 instead.
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (!overflow && n < least)) {
        PyErr_Format(PyExc_ValueError, "%s must be at least %ld, got %S", what, least, obj);
        return false;
    }
    // A number that is too large is capped, not refused: with a 32-bit unsigned, 3000000000 and
    // 10**30 both give 2147483647.
    out = overflow || n > static_cast<long>(UINT_MAX / 2) ? UINT_MAX / 2 : static_cast<unsigned>(n);
    return true;
}

PyObject *spare_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *most = nullptr;
    static const char *names[] = {"most", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_SpareCores", const_cast<char **>(names),
                                     &most))
        return nullptr;
    unsigned n = 0;
    if (!to_count(most, 1, "most", n)) return nullptr;
    // tp_alloc returns zeroed memory, so `pool` starts as null. If making the pool fails below,
    // `self` drops the object and spare_dealloc deletes a null pointer, which does nothing.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *s = reinterpret_cast<SpareObject *>(self.get());
    s->pool = new (std::nothrow) fastmm::SpareCores(n);
    if (!s->pool) return PyErr_NoMemory();
    return self.release();
}

void spare_dealloc(PyObject *self) {
    delete reinterpret_cast<SpareObject *>(self)->pool;
    // The type is read before tp_free, because `self` must not be touched once its memory is gone.
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // a heap type's instances hold a reference to it
}

PyObject *spare_give(PyObject *self, PyObject *cores) {
    unsigned n = 0;
    // Giving 0 cores is accepted, while spare_new asks for a `most` of at least 1.
    if (!to_count(cores, 0, "cores", n)) return nullptr;
    reinterpret_cast<SpareObject *>(self)->pool->give(n);
    Py_RETURN_NONE;
}

PyObject *spare_available(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(reinterpret_cast<SpareObject *>(self)->pool->available());
}

PyObject *spare_most(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(reinterpret_cast<SpareObject *>(self)->pool->most());
}

PyGetSetDef spare_getset[] = {
    {"available", spare_available, nullptr, "Cores no team holds at the moment.", nullptr},
    {"most", spare_most, nullptr, "Most threads a frame's team grows to.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef spare_methods[] = {
    {"give", spare_give, METH_O,
     "give(cores)\n\nAdd cores that no frame uses now; the teams of the running frames "
     "take them between passes and give them back at their end."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kSpareDoc[] =
    "_SpareCores(most)\n\nThe cores a run of frames has no frame for: pass it as "
    "_segment(..., spare=pool) and the run's team takes from it, between two passes, a "
    "worker thread a core, up to most threads, and gives them back when the run ends. "
    "What the team computes does not depend on its size.";

PyType_Slot spare_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(spare_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(spare_dealloc)},
    {Py_tp_getset, spare_getset},
    {Py_tp_methods, spare_methods},
    {Py_tp_doc, const_cast<char *>(kSpareDoc)},
    {0, nullptr},
};

PyType_Spec spare_spec = {
    "segmentation.segmentation._SpareCores",
    sizeof(SpareObject),
    0,
    Py_TPFLAGS_DEFAULT,
    spare_slots,
};

}  // namespace

bool open_spare(PyObject *obj, Ref &held, fastmm::SpareCores *&spare) {
    if (obj == Py_None) return true;
    // Until add_spare_cores_type has made the type there is nothing to compare with, so everything
    // except None is refused.
    if (!g_spare_type || !PyObject_TypeCheck(obj, g_spare_type)) {
        PyErr_Format(PyExc_TypeError, "spare must be a _SpareCores or None, got %.200s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    // The pool is deleted with its Python object, so the caller must keep `held` as long as it
    // uses `spare`. For None neither is written, so the caller sets `spare` to null beforehand.
    held = Ref::borrow(obj);
    spare = reinterpret_cast<SpareObject *>(obj)->pool;
    return true;
}

int add_spare_cores_type(PyObject *module) {
    return add_type(module, spare_spec, g_spare_type, "_SpareCores");
}

}  // namespace binding
