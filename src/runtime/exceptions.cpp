#include "runtime/exceptions.h"

namespace rt {

Caught Caught::fetch() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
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

void Caught::restore() const {
    Object t = type_, v = value_, tb = tb_;
    PyErr_Restore(t.release(), v.release(), tb.is_none() ? nullptr : tb.release());
}

void Caught::reraise() const {
    restore();
    raise();
}

void Caught::reraise_past_own_entry() const {
    PyObject* rest = nullptr;  // borrowed: what lies below the entry
    if (PyTraceBack_Check(tb_.get()))
        rest = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb_.get())->tb_next);
    if (PyException_SetTraceback(value_.get(), rest ? rest : Py_None) < 0) raise();
    Object t = type_, v = value_;
    Py_XINCREF(rest);
    PyErr_Restore(t.release(), v.release(), rest);
    raise();
}

Handling::Handling(const Caught& caught) {
    PyErr_GetExcInfo(&type_, &value_, &tb_);
    Object t = caught.type(), v = caught.value(), tb = caught.traceback();
    PyErr_SetExcInfo(t.release(), v.release(), tb.release());
}

Handling::~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }

void add_traceback(const char* function, const std::string& filename, int line) {
    _PyTraceback_Add(function, filename.c_str(), line);
}

}  // namespace rt
