#include "runtime/object.h"

namespace rt {

bool Object::has_attr(const char* name) const {
    Object n = str(name);
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(p_, n.get(), &v);
    if (r < 0) raise();
    Py_XDECREF(v);
    return r == 1;
}

void Object::set_attr(const char* name, const Object& v) const {
    if (PyObject_SetAttrString(p_, name, v.p_) < 0) raise();
}

void Object::del_attr(const char* name) const {
    if (PyObject_DelAttrString(p_, name) < 0) raise();
}

void Object::set_item(const Object& key, const Object& v) const {
    if (PyObject_SetItem(p_, key.p_, v.p_) < 0) raise();
}

bool Object::truth() const {
    int r = PyObject_IsTrue(p_);
    if (r < 0) raise();
    return r == 1;
}

Py_ssize_t Object::len() const {
    Py_ssize_t n = PyObject_Length(p_);
    if (n < 0) raise();
    return n;
}

std::string Object::utf8() const {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(p_, &size);
    if (!s) raise();
    return std::string(s, static_cast<size_t>(size));
}

Object str(std::string_view text) {
    return Object::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
Object integer(long long v) { return Object::steal(PyLong_FromLongLong(v)); }
Object boolean(bool v) { return Object::borrow(v ? Py_True : Py_False); }
Object none() { return Object::borrow(Py_None); }

Object tuple(std::initializer_list<Object> items) { return tuple(std::vector<Object>(items)); }

Object tuple(const std::vector<Object>& items) {
    Object t = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) {
        Object item = items[i];
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return t;
}

Object list(std::initializer_list<Object> items) {
    Object l = Object::steal(PyList_New(0));
    for (const Object& item : items)
        if (PyList_Append(l.get(), item.get()) < 0) raise();
    return l;
}

Object dict() { return Object::steal(PyDict_New()); }

PyObject* interpreter_builtins() {
    PyObject* b = PyImport_AddModule("builtins");  // borrowed; always present
    return b ? PyModule_GetDict(b) : nullptr;
}

Object builtin(const char* name) {
    PyObject* ns = interpreter_builtins();
    if (!ns) raise();
    PyObject* v = PyDict_GetItemString(ns, name);
    if (!v) throw_error(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return Object::borrow(v);
}

Iterator::Iterator(PyObject* it) : it_(it ? Object::borrow(it) : Object()) { ++*this; }

Iterator& Iterator::operator++() {
    PyObject* next = PyIter_Next(it_.get());
    if (!next) {
        if (PyErr_Occurred()) raise();
        current_ = Object();
    } else {
        current_ = Object::steal(next);
    }
    return *this;
}

Iterator iterate(const Object& iterable) {
    Object it = Object::steal(PyObject_GetIter(iterable.get()));
    return Iterator(it.get());
}

Object import(const char* name) { return Object::steal(PyImport_ImportModule(name)); }

// The operands' own methods decide, also for one object on both sides, as the operators do
// (no identity shortcut: that belongs to `in`, below).
bool compare(const Object& a, const Object& b, int op) {
    return Object::steal(PyObject_RichCompare(a.get(), b.get(), op)).truth();
}

bool contains(const Object& container, const Object& item) {
    int r = PySequence_Contains(container.get(), item.get());
    if (r < 0) raise();
    return r == 1;
}

Object format(const Object& fmt, const Object& args) {
    return Object::steal(PyNumber_Remainder(fmt.get(), args.get()));
}

Object CallArgs::call(const Object& callable) const {
    std::vector<PyObject*> argv;
    argv.reserve(pos_.size() + kw_values_.size() + 1);
    argv.push_back(nullptr);  // room for PY_VECTORCALL_ARGUMENTS_OFFSET
    for (const Object& o : pos_) argv.push_back(o.get());
    for (const Object& o : kw_values_) argv.push_back(o.get());
    Object names;
    if (!kw_names_.empty()) names = tuple(kw_names_);
    return Object::steal(PyObject_Vectorcall(callable.get(), argv.data() + 1,
                                             pos_.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             names.get()));
}

void throw_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    raise();
}

void throw_object(const Object& exception) {
    PyObject* e = exception.get();
    if (PyExceptionClass_Check(e)) {
        Object instance = Object::steal(PyObject_CallNoArgs(e));
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", e,
                         Py_TYPE(instance.get()));
            raise();
        }
        PyErr_SetObject(e, instance.get());
    } else if (PyExceptionInstance_Check(e)) {
        PyErr_SetObject(PyExceptionInstance_Class(e), e);
    } else {
        throw_error(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    raise();
}

}  // namespace rt
