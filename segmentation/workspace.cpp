// The Python type `_Workspace` (see workspace.hpp).
#include "workspace.hpp"

#include <new>

namespace binding {

namespace {

// The layout CPython allocates for each instance. `ob_base` must stay first, since the code casts
// between `PyObject *` and this type. No C++ constructor runs on the block, so the vectors live
// behind a pointer and `workspace_new` sets both fields.
struct WorkspaceObject {
    PyObject ob_base;
    Kept *kept;  // null once allocation failed in `tp_new`
    bool busy;   // a run holds it
};

PyTypeObject *g_workspace_type = nullptr;  // kept for the life of the process

PyObject *workspace_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "_Workspace() takes no arguments");
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *w = reinterpret_cast<WorkspaceObject *>(self.get());
    w->busy = false;
    // The nothrow form gives null rather than an exception, which must not cross into the
    // interpreter from this slot.
    w->kept = new (std::nothrow) Kept();
    if (!w->kept) return PyErr_NoMemory();
    return self.release();
}

// Also reached for an object whose `kept` is null, where the delete does nothing. The type is read
// before `tp_free`, because `self` is gone after it.
void workspace_dealloc(PyObject *self) {
    auto *w = reinterpret_cast<WorkspaceObject *>(self);
    delete w->kept;
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // a heap type's instances hold a reference to it
}

// Counts capacity, not size, as that is what stays allocated: room for 1000 pixels and 1000 labels
// adds 2000 + 1000 bytes to the engine's own.
std::size_t held_bytes(const Kept &k) {
    return k.engine.bytes() + k.pixels.capacity() * sizeof(std::uint16_t) + k.labels.capacity();
}

PyObject *workspace_nbytes(PyObject *self, void *) {
    const auto *w = reinterpret_cast<WorkspaceObject *>(self);
    return PyLong_FromSize_t(held_bytes(*w->kept));
}

PyObject *workspace_release(PyObject *self, PyObject *) {
    auto *w = reinterpret_cast<WorkspaceObject *>(self);
    // A run works in these arrays, so freeing them under it would leave it with dangling pointers.
    if (w->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the workspace is in use by a segmentation");
        return nullptr;
    }
    w->kept->engine.release();
    // Swapping with an empty temporary gives the storage back; `clear()` would keep the capacity.
    std::vector<std::uint16_t>().swap(w->kept->pixels);
    std::vector<std::uint8_t>().swap(w->kept->labels);
    Py_RETURN_NONE;
}

PyGetSetDef workspace_getset[] = {
    {"nbytes", workspace_nbytes, nullptr, "Bytes of working memory held between frames.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef workspace_methods[] = {
    {"release", workspace_release, METH_NOARGS,
     "release()\n\nFree the memory held; the next frame allocates afresh."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kWorkspaceDoc[] =
    "_Workspace()\n\nWorking memory that one worker keeps from frame to frame: pass it as "
    "_segment(..., workspace=w) and each frame takes the last frame's arrays instead of "
    "fresh pages. It grows to the largest frame it has served. One segmentation at a time "
    "may use it.";

PyType_Slot workspace_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(workspace_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(workspace_dealloc)},
    {Py_tp_getset, workspace_getset},
    {Py_tp_methods, workspace_methods},
    {Py_tp_doc, const_cast<char *>(kWorkspaceDoc)},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE`, Python code cannot subclass the type.
PyType_Spec workspace_spec = {
    "segmentation.segmentation._Workspace",
    sizeof(WorkspaceObject),
    0,
    Py_TPFLAGS_DEFAULT,
    workspace_slots,
};

}  // namespace

// `kept_` is set only by a successful `acquire`, so a refused use leaves the flag of the run that
// holds the workspace alone.
WorkspaceUse::~WorkspaceUse() {
    if (kept_) reinterpret_cast<WorkspaceObject *>(object_.get())->busy = false;
}

// The test and the setting of `busy` are not atomic, so the caller must hold the GIL.
bool WorkspaceUse::acquire(PyObject *obj) {
    if (obj == Py_None) return true;
    if (!g_workspace_type || !PyObject_TypeCheck(obj, g_workspace_type)) {
        PyErr_Format(PyExc_TypeError, "workspace must be a _Workspace or None, got %.200s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    auto *w = reinterpret_cast<WorkspaceObject *>(obj);
    if (w->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the workspace is in use by another segmentation");
        return false;
    }
    w->busy = true;
    object_ = Ref::borrow(obj);
    kept_ = w->kept;
    return true;
}

// Until this has filled `g_workspace_type`, `acquire` accepts nothing but None.
int add_workspace_type(PyObject *module) {
    return add_type(module, workspace_spec, g_workspace_type, "_Workspace");
}

}  // namespace binding
