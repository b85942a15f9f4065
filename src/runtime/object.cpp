#include "runtime/object.h"

#include <link.h>

#include <cstdint>
#include <cstring>

namespace rt {

namespace {

// The cache behind name_object and text_object: open addressing on the text's address, a few
// probes, the entry replaced when the probes find neither the text nor a free slot.
struct CachedText {
    const char* key;    // the address the caller passed
    const char* bytes;  // the object's own UTF-8 text, to check the caller's text against
    size_t size;
    PyObject* object;
};
constexpr size_t cache_slots = 1024, cache_probes = 8;
CachedText cache[cache_slots];

// The read-only segments of the file this code is in. A text there is a literal of ours: it can
// never change, so its address alone identifies it. Any other text is checked byte for byte.
struct Segment {
    std::uintptr_t begin, end;
};
Segment readonly[8];
int readonly_count = -1;

int find_own_segments(dl_phdr_info* info, size_t, void*) {
    const auto self = reinterpret_cast<std::uintptr_t>(&readonly);
    bool ours = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && self >= begin && self < begin + ph.p_memsz) ours = true;
    }
    if (!ours) return 0;
    readonly_count = 0;
    for (int i = 0; i < info->dlpi_phnum && readonly_count < 8; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
        std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        readonly[readonly_count++] = Segment{begin, begin + ph.p_memsz};
    }
    return 1;
}

bool is_own_literal(const char* text) {
    if (readonly_count < 0) {
        readonly_count = 0;
        dl_iterate_phdr(find_own_segments, nullptr);
    }
    const auto a = reinterpret_cast<std::uintptr_t>(text);
    for (int i = 0; i < readonly_count; ++i)
        if (a >= readonly[i].begin && a < readonly[i].end) return true;
    return false;
}

// size: the text's length, or npos for a NUL-terminated name of unknown length.
constexpr size_t npos = static_cast<size_t>(-1);

bool same_text(const CachedText& e, const char* text, size_t size) {
    if (is_own_literal(text)) return size == npos || e.size == size;
    if (size == npos) return std::strcmp(e.bytes, text) == 0 && std::strlen(e.bytes) == e.size;
    return e.size == size && std::memcmp(e.bytes, text, size) == 0;
}

PyObject* cached(const char* text, size_t size) {
    size_t h = (reinterpret_cast<std::uintptr_t>(text) * 0x9E3779B97F4A7C15u) >> 54;
    CachedText* slot = nullptr;
    for (size_t i = 0; i < cache_probes; ++i) {
        CachedText& e = cache[(h + i) & (cache_slots - 1)];
        if (e.key == text) {
            if (same_text(e, text, size)) return e.object;
            slot = &e;  // the same address now holds another text
            break;
        }
        if (!e.key && !slot) slot = &e;
    }
    if (!slot) slot = &cache[h & (cache_slots - 1)];
    if (size == npos) size = std::strlen(text);
    PyObject* o = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(size));
    if (!o) raise();
    PyUnicode_InternInPlace(&o);
    Py_ssize_t n = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(o, &n);
    if (!bytes) {
        Py_DECREF(o);
        raise();
    }
    Py_XDECREF(slot->object);
    *slot = CachedText{text, bytes, static_cast<size_t>(n), o};
    return o;
}

}  // namespace

PyObject* name_object(const char* text) { return cached(text, npos); }
PyObject* text_object(const char* text, size_t size) { return cached(text, size); }

bool Object::has_attr(const char* name) const {
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(p_, name_object(name), &v);
    if (r < 0) raise();
    Py_XDECREF(v);
    return r == 1;
}

void Object::set_attr(const char* name, const Object& v) const {
    if (PyObject_SetAttr(p_, name_object(name), v.p_) < 0) raise();
}

void Object::del_attr(const char* name) const {
    if (PyObject_SetAttr(p_, name_object(name), nullptr) < 0) raise();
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
    // The builtins module's dict, kept per interpreter: it lives as long as the interpreter.
    static PyInterpreterState* interp = nullptr;
    static PyObject* dict = nullptr;
    PyInterpreterState* current = PyInterpreterState_Get();
    if (interp != current || !dict) {
        PyObject* b = PyImport_AddModule("builtins");  // borrowed; always present
        if (!b) return nullptr;
        dict = PyModule_GetDict(b);
        interp = current;
    }
    return dict;
}

Object builtin(const char* name) {
    PyObject* ns = interpreter_builtins();
    if (!ns) raise();
    PyObject* v = PyDict_GetItemWithError(ns, name_object(name));
    if (!v) {
        if (PyErr_Occurred()) raise();
        throw_error(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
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

bool compare(const Object& a, const Object& b, int op) {
    int r = PyObject_RichCompareBool(a.get(), b.get(), op);
    if (r < 0) raise();
    return r == 1;
}

bool contains(const Object& container, const Object& item) {
    int r = PySequence_Contains(container.get(), item.get());
    if (r < 0) raise();
    return r == 1;
}

Object format(const Object& fmt, const Object& args) {
    return Object::steal(PyNumber_Remainder(fmt.get(), args.get()));
}

namespace detail {

void CallFrame::add(const Kw& k) {
    PyObject* name = name_object(k.name);
    Py_INCREF(name);
    PyTuple_SET_ITEM(kw_names, static_cast<Py_ssize_t>(nkw), name);
    kw_values[nkw++] = k.value.get();
}

Object vectorcall(PyObject* callable, PyObject** argv, size_t npos, PyObject* kw_names) {
    return Object::steal(PyObject_Vectorcall(callable, argv, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_names));
}

}  // namespace detail

void throw_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    raise();
}

void throw_object(const Object& exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    raise();
}

}  // namespace rt
