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

// One level of the interpreter's recursion count, taken as a Python frame takes it: a native
// body that calls back into Python (or into itself) then meets RecursionError where the same
// Python code would, not the end of the C stack.
class RecursionLevel {
public:
    RecursionLevel() : RecursionLevel([] {}) {}
    // `refused` runs when the limit refuses the level, before its RecursionError goes on.
    template <class F> explicit RecursionLevel(F&& refused) {
        if (Py_EnterRecursiveCall("")) {
            refused();
            raise();
        }
    }
    ~RecursionLevel() { Py_LeaveRecursiveCall(); }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
};

template <class F> int boundary_status(F&& body) noexcept {
    PyObject* r = boundary([&]() -> Object { body(); return none(); });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

}  // namespace rt
