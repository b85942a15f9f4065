/*
 * Carries out the context manager protocol: construction enters, and one of the two exit forms is
 * then called by the user of With, since nothing here calls them.
 */
#include "runtime/with.h"

namespace rt {

Object special_method(const Object& obj, const char* name) {
    Object key = interned(name);
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.get()), key.get());  // borrowed
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, key.get());
        raise();
    }
    // Owned before binding, because the descriptor's code could drop the type's own reference.
    Object method = Object::borrow(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return method;
    return Object::steal(get(method.get(), obj.get(), reinterpret_cast<PyObject*>(Py_TYPE(obj.get()))));
}

With::With(const Object& manager) {
    Object enter = special_method(manager, "__enter__");
    // Looked up before entering, so a manager without __exit__ fails before __enter__ has run.
    exit_ = special_method(manager, "__exit__");
    value_ = enter();
}

void With::exit() const { exit_(none(), none(), none()); }

bool With::exit(const Caught& caught) const {
    // Stays in scope until the exit method has returned and its result has been tested for truth.
    Handling handling(caught);
    return exit_(caught.type(), caught.value(), caught.traceback()).truth();
}

}  // namespace rt
