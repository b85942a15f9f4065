/*
 * Moves exceptions between the interpreter's error indicator, C++ objects and the
 * handled-exception state. A fetch empties the indicator into a Caught, Handling shows that
 * exception as the one being handled for a scope, and restore or reraise puts it back.
 */
#include "runtime/exceptions.h"

namespace rt {

Caught Caught::fetch() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    // A fetched traceback is separate from the value's __traceback__ until it is stored there.
    if (tb && v) PyException_SetTraceback(v, tb);
    Caught c;
    c.type_ = Object::steal(t);
    c.value_ = Object::steal(v);
    c.tb_ = tb ? Object::steal(tb) : none();
    return c;
}

bool Caught::matches(PyObject* exception_class) const {
    return PyErr_GivenExceptionMatches(type_.get(), exception_class) != 0;
}

// Each tuple entry is checked before matching starts, so a bad entry fails even when an earlier
// one would match. An empty tuple matches nothing.
bool Caught::matches(const Object& spec) const {
    static const char* const cannot_catch =
        "catching classes that do not inherit from BaseException is not allowed";
    if (PyTuple_Check(spec.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(spec.get()); ++i)
            if (!PyExceptionClass_Check(PyTuple_GET_ITEM(spec.get(), i))) throw_error(PyExc_TypeError, cannot_catch);
    } else if (!PyExceptionClass_Check(spec.get())) {
        throw_error(PyExc_TypeError, cannot_catch);
    }
    return matches(spec.get());
}

Caught Caught::fetch_in(const char* function, const std::string& filename) {
    add_traceback(function, filename, 1);
    Caught c = fetch();
    c.own_entry_ = true;
    return c;
}

void Caught::restore() const {
    Object t = type_, v = value_;
    PyObject* tb = tb_.is_none() ? nullptr : tb_.get();
    // Drops the entry fetch_in added; function_vectorcall adds it again as the exception leaves.
    if (own_entry_ && tb) {
        tb = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next);
        PyException_SetTraceback(v.get(), tb ? tb : Py_None);
    }
    Py_XINCREF(tb);
    PyErr_Restore(t.release(), v.release(), tb);
}

void Caught::reraise() const {
    restore();
    raise();
}

Handling::Handling(const Caught& caught) {
    PyErr_GetExcInfo(&type_, &value_, &tb_);
    Object t = caught.type(), v = caught.value(), tb = caught.traceback();
    PyErr_SetExcInfo(t.release(), v.release(), tb.release());
}

// Hands back the references PyErr_GetExcInfo gave, which PyErr_SetExcInfo steals.
Handling::~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }

void add_traceback(const char* function, const std::string& filename, int line) {
    _PyTraceback_Add(function, filename.c_str(), line);
}

}  // namespace rt
