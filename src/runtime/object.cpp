/*
 * Backs the owning references of the runtime: C API calls whose failure becomes a thrown Error
 * while the Python error indicator stays set, plus a cache that turns C strings into interned str
 * objects. Attribute and keyword names pass through that cache as borrowed pointers, and results
 * come back as owned Object values. The cache table, the range of the literals and the stored
 * builtins dict are process-wide state with no lock of their own, so callers are expected to hold
 * the GIL.
 */
#include "runtime/object.h"

#include <link.h>

#include <cstdint>
#include <cstring>

namespace rt {

namespace detail {

CachedText text_cache[text_cache_slots];
// Both stay zero until find_literals succeeds. With size zero the unsigned test `address - begin <
// size` fails for every address, so each lookup takes the slower, byte-checked path.
std::uintptr_t literals_begin = 0, literals_size = 0;

namespace {

constexpr size_t cache_probes = 8;
const char literal_marker[] = "a literal of this file";

// The read-only segment of the file this code is in that holds its literals.
int find_literals(dl_phdr_info* info, size_t, void*) {
    // The address of a literal compiled into this file tells which loaded object and segment to
    // pick.
    const auto marker = reinterpret_cast<std::uintptr_t>(literal_marker);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type != PT_LOAD || marker < begin || marker >= begin + ph.p_memsz) continue;
        // A writable segment could change under an unchanged address, so it is not recorded and
        // its texts keep being compared by content.
        if (!(ph.p_flags & PF_W)) {
            literals_begin = begin;
            literals_size = ph.p_memsz;
        }
        // A non-zero result ends the walk over loaded objects, whether or not the range was
        // recorded.
        return 1;
    }
    return 0;
}

// Runs the segment search once, on the first call. That call comes from same_text, so the inline
// path in lookup_text starts to hit only after some address has been looked up a second time.
bool is_own_literal(const char* text) {
    static bool looked = false;
    if (!looked) {
        looked = true;
        dl_iterate_phdr(find_literals, nullptr);
    }
    // One unsigned comparison checks both ends: with begin 0x1000 and size 0x200, 0x11ff gives
    // 0x1ff and passes, while 0x0fff wraps to a huge number and fails.
    return reinterpret_cast<std::uintptr_t>(text) - literals_begin < literals_size;
}

bool same_text(const CachedText& e, const char* text, size_t size) {
    if (is_own_literal(text)) return size == unknown_size || e.size == size;
    // The strlen test rejects an entry with an embedded NUL: a cached "a\0b" of size 3 compares
    // equal to "a" under strcmp, but its strlen is 1.
    if (size == unknown_size) return std::strcmp(e.bytes, text) == 0 && std::strlen(e.bytes) == e.size;
    return e.size == size && std::memcmp(e.bytes, text, size) == 0;
}

}  // namespace

// Open addressing on the text's address, a few probes; the entry is replaced when the probes
// find neither the text nor a free slot.
PyObject* cached_text(const char* text, size_t size) {
    size_t h = text_slot(text);
    CachedText* slot = nullptr;
    for (size_t i = 0; i < cache_probes; ++i) {
        // The mask wraps the probe at the table's end: from slot 4095 the next one is 0.
        CachedText& e = text_cache[(h + i) & (text_cache_slots - 1)];
        if (e.key == text) {
            if (same_text(e, text, size)) return e.object;
            slot = &e;  // the same address now holds another text
            break;
        }
        // Only the first free slot is remembered; probing goes on, since the address may still sit
        // in a later one.
        if (!e.key && !slot) slot = &e;
    }
    if (!slot) slot = &text_cache[h];
    if (size == unknown_size) size = std::strlen(text);
    PyObject* o = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(size));
    if (!o) raise();
    // Interning may swap `o` for an equal string that already exists, so the UTF-8 pointer must be
    // taken afterwards. That buffer belongs to the object and lives as long as it does.
    PyUnicode_InternInPlace(&o);
    Py_ssize_t n = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(o, &n);
    if (!bytes) {
        Py_DECREF(o);
        raise();
    }
    // The object a slot held before stays alive: a caller may still be using the borrowed name
    // (an attribute lookup that ran Python code that came back here). The objects are interned,
    // so what is kept is bounded by the number of distinct texts.
    *slot = CachedText{text, bytes, static_cast<size_t>(n), o};
    return o;
}

}  // namespace detail

bool Object::has_attr(const char* name) const {
    PyObject* v = nullptr;
    // A missing attribute gives 0 with no error set; other failures give -1 and are thrown, so a
    // property that raises ValueError is not reported as absent.
    int r = _PyObject_LookupAttr(p_, name_object(name), &v);
    if (r < 0) raise();
    Py_XDECREF(v);
    return r == 1;
}

void Object::set_attr(const char* name, const Object& v) const {
    if (PyObject_SetAttr(p_, name_object(name), v.p_) < 0) raise();
}

void Object::del_attr(const char* name) const {
    // A null value makes PyObject_SetAttr delete the attribute.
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
        // PyTuple_SET_ITEM takes over a reference, so a copy is made and released into the tuple,
        // leaving the caller's vector intact.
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
    // Keyed by the interpreter's number, never reused, where its address may be.
    static int64_t interp = -1;
    static PyObject* dict = nullptr;
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // Switching to another interpreter replaces the stored dict, so a borrowed result must not be
    // kept across such a switch.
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
        // A null result means either a failed lookup or a missing key; only the second becomes a
        // NameError.
        if (PyErr_Occurred()) raise();
        throw_error(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return Object::borrow(v);
}

// Fetches the first item at once, so that dereferencing works before any increment. An empty
// iterable leaves current_ null, which already equals end().
Iterator::Iterator(PyObject* it) : it_(it ? Object::borrow(it) : Object()) { ++*this; }

Iterator& Iterator::operator++() {
    PyObject* next = PyIter_Next(it_.get());
    if (!next) {
        // PyIter_Next returns null both at exhaustion and on failure; only the error indicator
        // tells them apart.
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

namespace detail {

void CallFrame::add(const Kw& k) {
    PyObject* name = name_object(k.name);
    // name_object lends its reference and the tuple takes one over, hence the extra count. The
    // value is stored borrowed, so the Kw must outlive the call.
    Py_INCREF(name);
    PyTuple_SET_ITEM(kw_names, static_cast<Py_ssize_t>(nkw), name);
    kw_values[nkw++] = k.value.get();
}

Object vectorcall(PyObject* callable, PyObject** argv, size_t npos, PyObject* kw_names) {
    // The offset flag lets the callee temporarily overwrite argv[-1], which is why with_arguments
    // leaves a spare slot in front. Keyword values are not counted in npos.
    return Object::steal(PyObject_Vectorcall(callable, argv, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_names));
}

// Here npos includes self: obj.call("f", a, kw("k", v)) passes {obj, a, v} with npos 2 and the
// names ("k",).
Object vectorcall_method(PyObject* name, PyObject** argv, size_t npos, PyObject* kw_names) {
    return Object::steal(PyObject_VectorcallMethod(name, argv, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_names));
}

}  // namespace detail

void throw_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    raise();
}

void throw_object(const Object& exception) {
    PyObject* e = exception.get();
    if (PyExceptionClass_Check(e)) {
        Object instance = Object::steal(PyObject_CallNoArgs(e));
        // A class may override __new__ and return something else, so the result is checked before
        // it is raised.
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
