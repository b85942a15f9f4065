// Owning references, the error convention and Python-like calls over the C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rt {

// Thrown when a C API call has failed: the Python error indicator is set.
// Every entry from the interpreter into our code turns it back into NULL / -1.
struct Error {};

[[noreturn]] inline void raise() { throw Error{}; }

class Object;
struct Kw;

// An owning reference. Copies incref, moves steal; never null unless default-made.
class Object {
public:
    Object() = default;
    Object(const Object& o) : p_(o.p_) { Py_XINCREF(p_); }
    Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Object& operator=(Object o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Object() { Py_XDECREF(p_); }

    // Take over a new reference from the C API; a NULL result means the call failed.
    static Object steal(PyObject* p) { if (!p) raise(); return Object(p); }
    static Object borrow(PyObject* p) { if (!p) raise(); Py_INCREF(p); return Object(p); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    bool null() const { return p_ == nullptr; }

    Object attr(const char* name) const { return steal(PyObject_GetAttrString(p_, name)); }
    Object attr(const Object& name) const { return steal(PyObject_GetAttr(p_, name.p_)); }
    bool has_attr(const char* name) const;
    void set_attr(const char* name, const Object& v) const;
    void del_attr(const char* name) const;

    Object item(const Object& key) const { return steal(PyObject_GetItem(p_, key.p_)); }
    void set_item(const Object& key, const Object& v) const;

    template <class... A> Object operator()(A&&... a) const;

    bool truth() const;
    bool is(const Object& o) const { return p_ == o.p_; }
    bool is_none() const { return p_ == Py_None; }
    Py_ssize_t len() const;
    std::string utf8() const;  // the text of a str object

private:
    explicit Object(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// A keyword argument of a call: f(a, kw("name", v)).
struct Kw {
    const char* name;
    Object value;
};
inline Kw kw(const char* name, Object value) { return Kw{name, std::move(value)}; }

Object str(std::string_view text);
Object integer(long long v);
Object boolean(bool v);
Object none();
Object tuple(std::initializer_list<Object> items);
Object tuple(const std::vector<Object>& items);
Object list(std::initializer_list<Object> items = {});
Object dict();
Object builtin(const char* name);  // the interpreter's own built-in, never a module's
PyObject* interpreter_builtins();  // borrowed: the dict of the builtins module
Object import(const char* name);   // the top-level module object, as PyImport_ImportModule

bool compare(const Object& a, const Object& b, int op);  // a <op> b, op one of Py_EQ, Py_NE, ...
inline bool equal(const Object& a, const Object& b) { return compare(a, b, Py_EQ); }
bool contains(const Object& container, const Object& item);
Object format(const Object& fmt, const Object& args);  // fmt % args

// for (Object x : iterate(obj)) — the iterator protocol, errors thrown.
class Iterator {
public:
    explicit Iterator(PyObject* it);
    Iterator begin() const { return *this; }
    Iterator end() const { return Iterator(); }
    Iterator& operator++();
    const Object& operator*() const { return current_; }
    bool operator!=(const Iterator& o) const { return current_.get() != o.current_.get(); }

private:
    Iterator() = default;
    Object it_, current_;
};
Iterator iterate(const Object& iterable);

// The call machinery: positional arguments first, then keywords in the order given.
class CallArgs {
public:
    void add(const Object& o) { pos_.push_back(o); }
    void add(Object&& o) { pos_.push_back(std::move(o)); }
    void add(const Kw& k) { kw_names_.push_back(str(k.name)); kw_values_.push_back(k.value); }
    Object call(const Object& callable) const;

private:
    std::vector<Object> pos_, kw_names_, kw_values_;
};

template <class... A> Object Object::operator()(A&&... a) const {
    CallArgs args;
    (args.add(std::forward<A>(a)), ...);
    return args.call(*this);
}

// Raise a Python exception of the given type with a message, then throw Error.
[[noreturn]] void throw_error(PyObject* type, const std::string& message);
// `raise exception`: a class is instantiated with no arguments, an instance raised as it is,
// anything else gives the interpreter's TypeError.
[[noreturn]] void throw_object(const Object& exception);

}  // namespace rt
