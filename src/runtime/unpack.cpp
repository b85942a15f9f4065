/*
 * Spreads an iterable over a fixed number of targets by drawing items one by one, then drawing
 * once more to prove that nothing is left.
 */
#include "runtime/unpack.h"

#include <string>

namespace rt {

std::vector<Object> unpack(const Object& value, size_t count) {
    PyObject* v = value.get();
    // Tested before PyObject_GetIter so that the unpacking message is raised rather than the
    // general one about iteration.
    if (!Py_TYPE(v)->tp_iter && !PySequence_Check(v))
        throw_error(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(v)->tp_name + " object");
    Object it = Object::steal(PyObject_GetIter(v));
    std::vector<Object> items;
    while (items.size() < count) {
        PyObject* next = PyIter_Next(it.get());
        if (!next) {
            // An exception from the iterator itself wins over the count message. Unpacking [1]
            // into two targets reports "expected 2, got 1".
            if (PyErr_Occurred()) raise();
            throw_error(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) +
                                              ", got " + std::to_string(items.size()) + ")");
        }
        items.push_back(Object::steal(next));
    }
    // At most count + 1 items are drawn, so even an endless iterator ends here with an error.
    PyObject* extra = PyIter_Next(it.get());
    if (extra) {
        Py_DECREF(extra);
        throw_error(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    }
    if (PyErr_Occurred()) raise();
    return items;
}

}  // namespace rt
