/*
 * Lets a native body pass for a Python function. make_function finds or makes the Definition
 * shared by functions of the same file, qualified name, parameters and kind, then allocates a
 * FunctionObject with its own defaults, docstring, closure and body. A call enters
 * function_vectorcall, where bind lays the arguments out in parameter order, the closure values
 * follow, and the body runs with a Module made from the function's globals. Defaults are read from
 * the object at each call, so a changed __defaults__ takes effect on the next one.
 */
#include "runtime/function.h"

#include <structmember.h>

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "runtime/boundary.h"
#include "runtime/module.h"

namespace rt {
namespace {

// What every function object of one definition shares: its names and its code object, made
// the first time the definition runs. A definition is its file, qualified name, parameter
// names and kind; those are all that the shared parts hold.
struct Definition {
    // Interned and in parameter order: the index of a name here is the index of its value in Args.
    std::vector<Object> names;  // parameter names
    Object name, qualname, code;
};

// The C++ part of a function object, held by pointer because the object's memory comes zeroed from
// the interpreter's allocator, which runs no C++ constructors. function_dealloc deletes it.
struct Impl {
    const Definition* def;  // its names: traceback entries name the definition, as a frame names
                            // its code, whatever __name__ becomes
    Body body;
};

// Object fields own one reference each, and NULL means unset. A new object field also has to be
// added to function_traverse and released in function_clear or function_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    // Kept for __kwdefaults__; bind does not read it, as the parameters are all
    // positional-or-keyword.
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict
    PyObject* dict;
    PyObject* globals;
    PyObject* code;
    PyObject* closure;  // tuple or NULL
    PyObject* weakreflist;
    Impl* impl;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

std::string qualname_of(FunctionObject* f) { return Object::borrow(f->qualname).utf8(); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
std::string format_missing(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Bind positional and keyword arguments to the parameters, with CPython 3.10's errors.
Args bind(FunctionObject* f, PyObject* const* argv, size_t nargs, PyObject* kwnames) {
    const std::vector<Object>& names = f->impl->def->names;
    const size_t n = names.size();
    Args bound;
    // Leaves room for the closure values, so that appending them in function_vectorcall needs no
    // second allocation.
    bound.reserve(n + (f->closure ? static_cast<size_t>(PyTuple_GET_SIZE(f->closure)) : 0));
    // A null entry marks a parameter with no value yet; the checks below depend on that.
    bound.resize(n);
    // Surplus positional arguments are passed over here and reported further down, after the
    // keywords, so a bad keyword is the error raised first.
    for (size_t i = 0; i < nargs && i < n; ++i) bound[i] = Object::borrow(argv[i]);

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) throw_error(PyExc_TypeError, qualname_of(f) + "() keywords must be strings");
        // As the interpreter binds: the names by identity first (both sides are usually the same
        // interned object), then by value.
        size_t j = 0;
        while (j < n && names[j].get() != key) ++j;
        if (j == n) {
            for (j = 0; j < n; ++j) {
                // A key may be a str subclass with its own __eq__, so the comparison can fail, and
                // its error is passed on.
                int eq = PyObject_RichCompareBool(names[j].get(), key, Py_EQ);
                if (eq < 0) raise();
                if (eq) break;
            }
        }
        // Formatted as str objects: a keyword may be any str, one that no encoding takes included.
        if (j == n) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            raise();
        }
        // The slot was filled by position or by an earlier keyword, as when the first parameter a
        // is given in f(1, a=2).
        if (!bound[j].null()) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            raise();
        }
        // Keyword values follow the positional ones in argv: with nargs 2, the first keyword's
        // value is argv[2].
        bound[j] = Object::borrow(argv[nargs + static_cast<size_t>(k)]);
    }

    // Signed, as CPython counts: a __defaults__ tuple set longer than the parameter list gives its
    // last entries to the parameters and a negative lower bound in the message.
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(n);
    const Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // With 3 parameters and 1 default, required is 2, and a call with 4 arguments reports "takes
    // from 2 to 3 positional arguments but 4 were given".
    const Py_ssize_t required = nparams - ndefaults;
    if (nargs > n) {
        std::string sig = ndefaults ? "from " + std::to_string(required) + " to " + std::to_string(n)
                                    : std::to_string(n);
        bool plural = ndefaults ? true : n != 1;
        throw_error(PyExc_TypeError, qualname_of(f) + "() takes " + sig + " positional argument" +
                                         (plural ? "s" : "") + " but " + std::to_string(nargs) + " " +
                                         (nargs == 1 ? "was" : "were") + " given");
    }
    std::vector<std::string> missing;
    // Slots below nargs were filled by position, so the search starts there. It stops at required,
    // since later parameters have defaults.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(nargs); i < required; ++i)
        if (bound[static_cast<size_t>(i)].null()) missing.push_back(names[static_cast<size_t>(i)].utf8());
    if (!missing.empty())
        throw_error(PyExc_TypeError, qualname_of(f) + "() missing " + std::to_string(missing.size()) +
                                         " required positional argument" + (missing.size() == 1 ? "" : "s") +
                                         ": " + format_missing(missing));
    // Defaults line up with the last parameters: with 3 parameters and 1 default, parameter 2
    // takes entry 0. If 5 defaults were set on 3 parameters, required is -2, and parameter 0 takes
    // entry 2. With no defaults the loop does not run, so the NULL tuple is not touched.
    for (Py_ssize_t i = required < 0 ? 0 : required; i < nparams; ++i)
        if (bound[static_cast<size_t>(i)].null())
            bound[static_cast<size_t>(i)] = Object::borrow(PyTuple_GET_ITEM(f->defaults, i - required));
    return bound;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* argv, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    return boundary([&]() -> Object {
        // Binding stays outside the try below: its errors get no traceback entry for this
        // function, as in Python, where a failed binding never reaches the function's frame.
        // PyVectorcall_NARGS removes the flag bit that nargsf may carry beside the count.
        Args args = bind(f, argv, PyVectorcall_NARGS(nargsf), kwnames);
        // Closure values come after the parameters in closure order, so a body takes them as its
        // last arguments.
        if (f->closure)
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f->closure); ++i)
                args.push_back(Object::borrow(PyTuple_GET_ITEM(f->closure, i)));
        Module mod(Object::borrow(f->globals));
        // Held until the body is done, and given back when the scope ends, by return or by
        // exception.
        RecursionLevel level;
        try {
            return f->impl->body(mod, args);
        } catch (Error&) {
            // As a frame would: the function's own entry in the traceback.
            add_traceback(PyUnicode_AsUTF8(f->impl->def->name.get()), mod.file(), 1);
            throw;
        }
    });
}

// Read through a class, the function comes back as itself; read through an instance, it becomes a
// bound method that passes the instance first.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Visits the references this object owns. Those in the Definition are left out, as they belong to
// the shared table and live as long as the process.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->closure);
    return 0;
}

// Breaks reference cycles for the collector. name and qualname stay, because repr and the error
// messages use them without a NULL check; function_dealloc releases them.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->closure);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    // Untracked first, so the collector cannot visit the object while its fields are being taken
    // down.
    PyObject_GC_UnTrack(self);
    // Weak references go before the fields, while the object is still whole.
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->impl;
    Py_TYPE(self)->tp_free(self);
}

// Setters that keep the invariants CPython's own function type keeps.
int set_text(PyObject** slot, PyObject* v, const char* what) {
    // NULL means the attribute is being deleted, which is refused along with values that are not
    // str.
    if (v == nullptr || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(v);
    // Stores the new value before releasing the old one, since that release may run code that
    // reads the slot again.
    Py_SETREF(*slot, v);
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) { return set_text(&as_function(self)->name, v, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&as_function(self)->qualname, v, "__qualname__");
}

// A slot that None clears and that otherwise takes only objects passing `check`.
int set_optional(PyObject** slot, PyObject* v, int (*check)(PyObject*), const char* message) {
    // Deletion arrives as NULL and so has the same effect as setting None.
    if (v == Py_None) v = nullptr;
    if (v && !check(v)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XINCREF(v);
    Py_XSETREF(*slot, v);
    return 0;
}

int is_tuple(PyObject* v) { return PyTuple_Check(v); }
int is_dict(PyObject* v) { return PyDict_Check(v); }

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_defaults(PyObject* self, PyObject* v, void*) {
    return set_optional(&as_function(self)->defaults, v, is_tuple, "__defaults__ must be set to a tuple object");
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->kwdefaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    return set_optional(&as_function(self)->kwdefaults, v, is_dict, "__kwdefaults__ must be set to a dict object");
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // The new dict is stored as well as returned, so entries a caller adds to it are kept.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    return set_optional(&as_function(self)->annotations, v, is_dict, "__annotations__ must be set to a dict object");
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT shows a NULL field as None. __module__ and __doc__ accept any object, without the type
// checks of the setters above.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// As pickle and copy treat a Python function: by reference to its module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Without tp_new or the base-type flag, Python code can neither create such an object by calling
// the type nor subclass it; make_function is where they are made.
PyTypeObject make_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "function";
    t.tp_basicsize = sizeof(FunctionObject);
    // The method-descriptor flag lets the interpreter call obj.f(x) with obj placed before x and
    // no bound method made. That needs function_descr_get to bind in just that way.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = function_descr_get;
    t.tp_repr = function_repr;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_dealloc = function_dealloc;
    t.tp_getset = function_getset;
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    return t;
}

// Not usable until function_type has made it ready.
PyTypeObject type_object = make_type();

// A code object that carries only what introspection reads: argument count, names, flags.
Object make_code(const std::string& file, const std::string& name, const std::vector<Object>& names, Kind kind) {
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (kind == Kind::generator) flags |= CO_GENERATOR;
    if (kind == Kind::coroutine) flags |= CO_COROUTINE;
    // Serves as both bytecode and line table. Nothing runs this code object, since calls go
    // through the vectorcall slot.
    Object empty = Object::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Object no_names = tuple({});
    Object varnames = tuple(names);
    int argc = static_cast<int>(names.size());
    // The module's file name as the interpreter decodes file names (surrogate escapes included).
    Object filename = Object::steal(PyUnicode_DecodeFSDefaultAndSize(file.data(), static_cast<Py_ssize_t>(file.size())));
    // The parameter count is given as both argument count and number of locals, with no
    // positional-only or keyword-only parameters, which agrees with how bind treats them.
    return Object::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argc, 0, 0, argc, 0, flags, empty.get(), no_names.get(), no_names.get(), varnames.get(), no_names.get(),
        no_names.get(), filename.get(), str(name).get(), 1, empty.get())));
}


const Definition& definition(const Module& mod, const std::string& qualname, const Signature& sig, Kind kind) {
    // Kept for the life of the process and never destroyed: no destructor may run after the
    // interpreter is gone.
    static auto& made = *new std::unordered_map<std::string, std::unique_ptr<Definition>>;
    std::string file = mod.file();
    std::string key = file;
    // The zero bytes keep the parts apart: without them, parameters "ab", "c" and "a", "bc" would
    // give the same key.
    key += '\0';
    key += qualname;
    key += '\0';
    key += static_cast<char>('0' + static_cast<int>(kind));
    for (const Param& p : sig.params) {
        key += '\0';
        key += p.name;
    }
    auto found = made.find(key);
    if (found != made.end()) return *found->second;
    auto d = std::make_unique<Definition>();
    // "Capture.start.<locals>.my_emit" gives "my_emit". With no dot, rfind returns npos, and
    // adding 1 wraps to 0, so the whole name is taken.
    std::string name = qualname.substr(qualname.rfind('.') + 1);
    // Interned so that the identity pass in bind usually finds a keyword without comparing text.
    for (const Param& p : sig.params) d->names.push_back(interned(p.name));
    PyObject* interned_name = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!interned_name) raise();
    // Interning may swap the pointer for an existing string, so ownership is taken afterwards.
    PyUnicode_InternInPlace(&interned_name);
    d->name = Object::steal(interned_name);
    d->qualname = str(qualname);
    d->code = make_code(file, name, d->names, kind);
    // The map holds pointers, so a Definition keeps its address when the table grows, and the def
    // pointers in each Impl stay valid.
    return *made.emplace(std::move(key), std::move(d)).first->second;
}

}  // namespace

PyTypeObject* function_type() {
    // PyType_Ready runs on first use; later calls see the ready flag and skip it.
    if (!(type_object.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type_object) < 0) raise();
    return &type_object;
}

Object make_function(const Module& mod, const std::string& qualname, const Signature& sig, Body body, Kind kind) {
    const Definition& def = definition(mod, qualname, sig, kind);
    auto impl = std::make_unique<Impl>(Impl{&def, std::move(body)});
    std::vector<Object> defaults;
    Object annotations;  // made only when there is one; __annotations__ makes it on demand
    for (const Param& p : sig.params) {
        // Just the values are collected, not their positions, so parameters with defaults must
        // come last; bind matches them from the right.
        if (!p.default_value.null()) defaults.push_back(p.default_value);
        if (!p.annotation.null()) {
            if (annotations.null()) annotations = dict();
            annotations.set_item(interned(p.name), p.annotation);
        }
    }
    if (!sig.return_annotation.null()) {
        if (annotations.null()) annotations = dict();
        annotations.set_item(interned("return"), sig.return_annotation);
    }

    // The memory comes zeroed, so if a later step throws, releasing self finds NULL in the fields
    // not yet set and function_dealloc copes with that.
    Object self = Object::steal(PyType_GenericAlloc(function_type(), 0));
    FunctionObject* f = as_function(self.get());
    f->impl = impl.release();  // the object owns it from here; its dealloc frees it
    f->vectorcall = function_vectorcall;
    // Copying the Object takes a new reference, and release hands it to the field; the Definition
    // keeps its own.
    f->name = Object(def.name).release();
    f->qualname = Object(def.qualname).release();
    f->globals = Object(mod.ns()).release();
    // Read once, at creation; a later change of the module's __name__ does not reach existing
    // functions.
    f->module = mod.ns().item(interned("__name__")).release();
    f->doc = Object(sig.docstring.null() ? none() : sig.docstring).release();
    // No defaults is stored as NULL and not as an empty tuple, so __defaults__ reads as None and
    // bind counts zero.
    f->defaults = defaults.empty() ? nullptr : tuple(defaults).release();
    f->annotations = annotations.release();
    f->code = Object(def.code).release();
    f->closure = sig.closure.empty() ? nullptr : tuple(sig.closure).release();
    return self;
}

}  // namespace rt
