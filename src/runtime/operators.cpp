/*
 * Maps Python operators, f-string assembly and the bare assertion failure onto C API calls.
 * Operands are only borrowed, and a failure in an operand's own method surfaces as a thrown Error.
 */
#include "runtime/operators.h"

#include <vector>

namespace rt {
Object add(const Object& a, const Object& b) { return Object::steal(PyNumber_Add(a.get(), b.get())); }
Object subtract(const Object& a, const Object& b) { return Object::steal(PyNumber_Subtract(a.get(), b.get())); }
Object multiply(const Object& a, const Object& b) { return Object::steal(PyNumber_Multiply(a.get(), b.get())); }
// The comparison may return any object; compare reduces it to its truth, which can itself raise.
bool not_equal(const Object& a, const Object& b) { return compare(a, b, Py_NE); }
bool greater(const Object& a, const Object& b) { return compare(a, b, Py_GT); }

Object format_value(const Object& v) { return Object::steal(PyObject_Format(v.get(), nullptr)); }

Object join_text(std::initializer_list<Object> pieces) {
    // Holds borrowed pointers, kept alive by `pieces` until the join returns; each piece must
    // already be a str.
    std::vector<PyObject*> items;
    for (const Object& p : pieces) items.push_back(p.get());
    return Object::steal(_PyUnicode_JoinArray(str("").get(), items.data(), static_cast<Py_ssize_t>(items.size())));
}

void assertion_error() {
    PyErr_SetNone(PyExc_AssertionError);
    raise();
}

}  // namespace rt
