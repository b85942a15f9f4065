// The interpreter's exception state as scopes: a caught exception, "this exception is being
// handled" (what an except block does), re-raising unchanged, traceback entries.
#pragma once

#include "runtime/object.h"

namespace rt {

// An exception taken off the error indicator, as an except clause holds it.
class Caught {
public:
    static Caught fetch();  // requires the indicator to be set; clears it
    // As an except clause in a frame of `function` catches it: the traceback then starts with
    // that function's entry, which a bare re-raise leaves out again (the function adds its own
    // entry as the exception leaves it).
    static Caught fetch_in(const char* function, const std::string& filename);

    const Object& type() const { return type_; }
    const Object& value() const { return value_; }
    const Object& traceback() const { return tb_; }

    // What `except spec:` decides, with the interpreter's check of what spec may be.
    bool matches(const Object& spec) const;
    bool matches(PyObject* exception_class) const;

    // `raise` with no argument: the same object with the traceback it was caught with.
    [[noreturn]] void reraise() const;
    // Put it back on the error indicator without throwing.
    void restore() const;

private:
    Object type_, value_, tb_;
    bool own_entry_ = false;  // tb_ starts with the catching function's entry (fetch_in)
};

// While alive, `caught` is what sys.exc_info() and traceback.format_exc() see, and an
// exception raised meanwhile gets it as its __context__. The previous state comes back after.
class Handling {
public:
    explicit Handling(const Caught& caught);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// try: body()  except cls: pass  — true when body ran to its end.
template <class F> bool try_except(PyObject* cls, F&& body) {
    try {
        body();
        return true;
    } catch (Error&) {
        if (!PyErr_ExceptionMatches(cls)) throw;
        PyErr_Clear();
        return false;
    }
}

// Add an entry to the traceback of the exception being raised.
void add_traceback(const char* function, const std::string& filename, int line);

// Run body; on an exception add a traceback entry naming filename, then let it go on.
template <class F> void with_traceback_entry(const char* function, const std::string& filename, F&& body) {
    try {
        body();
    } catch (Error&) {
        add_traceback(function, filename, 1);
        throw;
    }
}

}  // namespace rt
