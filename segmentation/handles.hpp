// Owning handles for the binding: Python references, buffer views, the
// released interpreter lock and a saved exception. With them every error
// path is a plain `return`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace binding {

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
    // This thread's state while the lock is released.
    PyThreadState *state() const noexcept { return state_; }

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

// Call `callable(*args, **kwargs)` where kwargs may be null.
inline Ref call(PyObject *callable, PyObject *args, PyObject *kwargs = nullptr) {
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

inline Ref call_one(PyObject *callable, PyObject *arg) {
    return Ref::steal(PyObject_CallOneArg(callable, arg));
}

// Make the type of `spec` once (kept in `type` for the life of the process)
// and add it to `module` as `name`; 0, or -1 with a Python error set.
inline int add_type(PyObject *module, PyType_Spec &spec, PyTypeObject *&type, const char *name) {
    if (!type) {
        type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        if (!type) return -1;
    }
    Ref added = Ref::borrow(reinterpret_cast<PyObject *>(type));
    if (PyModule_AddObject(module, name, added.get()) < 0) return -1;
    added.release();  // the module holds it now
    return 0;
}

// Add the function `def` describes to `module`, as its attribute of that name.
inline int add_function(PyObject *module, PyMethodDef *def, PyObject *module_name) {
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name));
    if (!fn) return -1;
    return PyModule_AddObject(module, def->ml_name, fn.get()) < 0 ? -1 : (fn.release(), 0);
}

}  // namespace binding
