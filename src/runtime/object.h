// Owning references, the error convention and Python-like calls over the C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

// Thrown when a C API call has failed: the Python error indicator is set.
// Every entry from the interpreter into our code turns it back into NULL / -1.
struct Error {};

[[noreturn]] inline void raise() { throw Error{}; }

class Object;
struct Kw;

// The str object for a name or constant text, made once for the life of the process: cached by
// the address of the text, which identifies a literal of this file (read-only, it never
// changes); any other text is checked against the cached one byte for byte, so a reused buffer
// never gets a stale object. Interned, so dictionary lookups and the type attribute cache
// compare pointers. Borrowed: use it at once (a later lookup may replace it).
namespace detail {
struct CachedText {
    const char* key;    // the address the caller passed
    const char* bytes;  // the object's own UTF-8 text, to check a caller's text against
    size_t size;
    PyObject* object;
};
constexpr size_t text_cache_slots = 4096;
extern CachedText text_cache[text_cache_slots];
extern std::uintptr_t literals_begin, literals_size;  // where this file's literals lie
constexpr size_t unknown_size = static_cast<size_t>(-1);
PyObject* cached_text(const char* text, size_t size);

inline size_t text_slot(const char* text) {
    return (reinterpret_cast<std::uintptr_t>(text) * 0x9E3779B97F4A7C15u) >> 52;  // 12 bits: the slot
}
// The common case inline: a literal of ours found in its first slot.
inline PyObject* lookup_text(const char* text, size_t size) {
    const CachedText& e = text_cache[text_slot(text)];
    if (e.key == text && reinterpret_cast<std::uintptr_t>(text) - literals_begin < literals_size &&
        (size == unknown_size || size == e.size))
        return e.object;
    return cached_text(text, size);
}
}  // namespace detail

inline PyObject* name_object(const char* text) { return detail::lookup_text(text, detail::unknown_size); }
inline PyObject* text_object(const char* text, size_t size) { return detail::lookup_text(text, size); }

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

    Object attr(const char* name) const { return steal(PyObject_GetAttr(p_, name_object(name))); }
    Object attr(const Object& name) const { return steal(PyObject_GetAttr(p_, name.p_)); }
    bool has_attr(const char* name) const;
    void set_attr(const char* name, const Object& v) const;
    void del_attr(const char* name) const;

    Object item(const Object& key) const { return steal(PyObject_GetItem(p_, key.p_)); }
    void set_item(const Object& key, const Object& v) const;

    template <class... A> Object operator()(A&&... a) const;
    // obj.name(...) as the interpreter calls a method: a function found on the type gets obj as
    // its first argument, with no bound method made in between. The arguments are evaluated
    // before the method is looked up, so they must not be able to change what it finds.
    template <class... A> Object call(const char* name, A&&... a) const;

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
// The cached name object of `name`, as a new reference.
inline Object interned(const char* name) { return Object::borrow(name_object(name)); }
// A constant text: the same str object at every use.
template <size_t N> Object str(const char (&text)[N]) { return Object::borrow(text_object(text, N - 1)); }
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

// The call machinery: positional arguments first, then keywords in the order given, in one
// vector on the stack; the keyword names are the cached name objects.
namespace detail {
template <class T> constexpr bool is_kw = std::is_same_v<std::decay_t<T>, Kw>;

struct CallFrame {
    PyObject** pos;
    PyObject** kw_values;
    PyObject* kw_names;  // tuple, filled in order
    size_t npos = 0, nkw = 0;
    void add(const Object& o) { pos[npos++] = o.get(); }
    void add(const Kw& k);
};

Object vectorcall(PyObject* callable, PyObject** argv, size_t npos, PyObject* kw_names);
Object vectorcall_method(PyObject* name, PyObject** argv, size_t npos, PyObject* kw_names);  // argv[0]: self
}  // namespace detail

namespace detail {
// The arguments laid out as vectorcall takes them: room for PY_VECTORCALL_ARGUMENTS_OFFSET, then
// `self` when there is one, the positional arguments and the keyword values; the names in a tuple.
template <class Call, class... A> Object with_arguments(PyObject* self, Call&& call, const A&... a) {
    constexpr size_t nkw = (size_t{0} + ... + size_t{is_kw<A>});
    constexpr size_t npos = sizeof...(A) - nkw;
    PyObject* argv[2 + sizeof...(A)];
    PyObject** start = argv + 1;
    PyObject** pos = start;
    if (self) *pos++ = self;
    Object names;
    if constexpr (nkw > 0) names = Object::steal(PyTuple_New(nkw));
    CallFrame frame{pos, pos + npos, names.get()};
    (frame.add(a), ...);
    (void)frame;
    return call(start, static_cast<size_t>(pos - start) + npos, names.get());
}
}  // namespace detail

template <class... A> Object Object::operator()(A&&... a) const {
    return detail::with_arguments(
        nullptr, [this](PyObject** argv, size_t n, PyObject* names) { return detail::vectorcall(p_, argv, n, names); },
        a...);
}

template <class... A> Object Object::call(const char* name, A&&... a) const {
    return detail::with_arguments(
        p_,
        [name](PyObject** argv, size_t n, PyObject* names) {
            return detail::vectorcall_method(name_object(name), argv, n, names);
        },
        a...);
}

// Raise a Python exception of the given type with a message, then throw Error.
[[noreturn]] void throw_error(PyObject* type, const std::string& message);
// `raise exception`: a class is instantiated with no arguments, an instance raised as it is,
// anything else gives the interpreter's TypeError.
[[noreturn]] void throw_object(const Object& exception);

}  // namespace rt
