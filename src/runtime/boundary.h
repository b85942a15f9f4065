// Every entry from the interpreter into our code goes through here: the C++ Error becomes
// a NULL (or -1) return with the Python error set; no other exception crosses.
#pragma once

#include <exception>
#include <new>

#include "runtime/object.h"

namespace rt {

inline void set_foreign_error(const char* what) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, what);
}

template <class F> PyObject* boundary(F&& body) noexcept {
    try {
        return body().release();
    } catch (Error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        set_foreign_error(e.what());
    } catch (...) {
        set_foreign_error("unexpected native exception");
    }
    return nullptr;
}

template <class F> int boundary_status(F&& body) noexcept {
    PyObject* r = boundary([&]() -> Object { body(); return none(); });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

}  // namespace rt
