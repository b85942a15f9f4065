/*
 * Gives compiled code the effects of Python's module-level and class statements on a namespace
 * dict. Name lookups try the namespace and then its built-ins; imports go through the namespace's
 * own __import__, so a replaced one is honoured, and bind their results as the statement would.
 * Functions and classes are built and then bound by name, while a ClassBody collects a class's
 * names and falls back to the module for those it lacks. Failures leave a Python error set and are
 * thrown.
 */
#include "runtime/module.h"

#include <cstring>

namespace rt {
namespace {

// The built-ins of a namespace: its __builtins__ (a module or its dict), else the interpreter's.
PyObject* builtins_of(PyObject* ns) {
    // The dict lookup gives a borrowed reference and may return null either for a missing key or
    // for an error, so the two must be told apart. The result is borrowed as well.
    PyObject* b = PyDict_GetItemWithError(ns, name_object("__builtins__"));
    if (!b && PyErr_Occurred()) raise();
    if (b && PyModule_Check(b)) return PyModule_GetDict(b);
    if (b && PyDict_Check(b)) return b;
    return interpreter_builtins();
}

// Builds the fromlist tuple that __import__ expects.
Object names_tuple(std::initializer_list<const char*> names) {
    std::vector<Object> items;
    for (const char* n : names) items.push_back(interned(n));
    return tuple(items);
}

}  // namespace

void name_error(const char* name) {
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    // Normalized so that there is an instance to put the `name` attribute on, which the
    // interpreter's spelling suggestions read. The error is out of the indicator while the
    // attribute is set.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (v) PyObject_SetAttrString(v, "name", str(name).get());
    PyErr_Restore(t, v, tb);
    raise();
}

std::string Module::name() const { return ns_.item(interned("__name__")).utf8(); }

std::string Module::file() const {
    // Also called with an exception pending (traceback entries): that exception is kept aside
    // meanwhile. Encoded as the interpreter encodes file names, so that any name (one decoded
    // with surrogate escapes included) comes back as it was; a str that cannot be names nothing.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* f = PyDict_GetItem(ns_.get(), name_object("__file__"));
    PyObject* bytes = f && PyUnicode_Check(f) ? PyUnicode_EncodeFSDefault(f) : nullptr;
    std::string file = "<unknown>";
    if (bytes) file.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_XDECREF(bytes);
    // Drops a failed encoding's error before the caller's exception is put back; the file name is
    // then "<unknown>".
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return file;
}

Object Module::global(const char* name) const {
    Object key = interned(name);
    PyObject* v = PyDict_GetItemWithError(ns_.get(), key.get());
    // The built-ins are tried only when the key is missing. A lookup that failed, say in a key's
    // comparison, is raised as it is and not hidden as a NameError.
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(builtins_of(ns_.get()), key.get());
    if (!v) {
        if (PyErr_Occurred()) raise();
        name_error(name);
    }
    return Object::borrow(v);
}

void Module::set(const char* name, const Object& value) const { ns_.set_item(interned(name), value); }

namespace {
// __import__ as the interpreter calls it for an import statement in this namespace: at module
// level the namespace is the locals too; in a function body the locals are None.
Object do_import(const Object& ns, const Object& locals, const char* module, const Object& fromlist, int level) {
    // Looked up anew for each import, so an __import__ replaced at run time takes effect.
    PyObject* imp = PyDict_GetItemWithError(builtins_of(ns.get()), name_object("__import__"));
    if (!imp && PyErr_Occurred()) raise();
    if (!imp) throw_error(PyExc_ImportError, "__import__ not found");
    return Object::borrow(imp)(interned(module), ns, locals, fromlist, integer(level));
}
}  // namespace

void Module::import(const char* dotted) const {
    // With no fromlist, __import__ returns the top package: "os.path" loads both but gives `os`,
    // and that is bound under "os", the text before the first dot.
    Object top = do_import(ns_, ns_, dotted, none(), 0);
    const char* dot = std::strchr(dotted, '.');
    if (!dot) return set(dotted, top);
    // The first part is not a text of its own: an interned str made for it, not a cached one.
    ns_.set_item(Object::steal(PyUnicode_InternFromString(std::string(dotted, dot).c_str())), top);
}

// Binds nothing, leaving that to the function body. For a dotted name the result is again the top
// package.
Object Module::import_local(const char* name) const { return do_import(ns_, none(), name, none(), 0); }

void Module::import_from(const char* module, std::initializer_list<const char*> names, int level) const {
    // A non-empty fromlist makes __import__ return the module named last, not the top package, so
    // the names can be read from it directly.
    Object m = do_import(ns_, ns_, module, names_tuple(names), level);
    // Names are bound one at a time, so if one is missing, those before it stay bound, as with the
    // statement.
    for (const char* n : names) set(n, rt::import_from(m, n));
}

void Module::import_star(const char* module, int level) const {
    Object m = do_import(ns_, ns_, module, tuple({str("*")}), level);
    import_star_into(m, ns_);
}

Object import_from(const Object& module, const char* name) {
    Object key = interned(name);
    PyObject* v = PyObject_GetAttr(module.get(), key.get());
    if (v) return Object::steal(v);
    // Only a missing attribute leads to the fallback; an error raised by a module's own
    // __getattr__ passes through.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    // The submodule may be in sys.modules without being an attribute yet.
    PyObject* pkgname = PyObject_GetAttrString(module.get(), "__name__");
    if (pkgname && PyUnicode_Check(pkgname)) {
        Object pkg = Object::steal(pkgname);
        // For package `pkg` and name `mod` this looks up "pkg.mod" among the modules already
        // imported; it does not start an import.
        Object full = Object::steal(PyUnicode_FromFormat("%U.%U", pkg.get(), key.get()));
        PyObject* sub = PyImport_GetModule(full.get());
        if (sub) return Object::steal(sub);
        if (PyErr_Occurred()) raise();
        // Ownership goes back to the raw pointer, because the error message below still needs the
        // package name.
        pkgname = pkg.release();
    } else {
        Py_XDECREF(pkgname);
        PyErr_Clear();
        pkgname = nullptr;
    }
    Object pkg = pkgname ? Object::steal(pkgname) : str("<unknown module name>");
    PyObject* path = PyModule_Check(module.get()) ? PyModule_GetFilenameObject(module.get()) : nullptr;
    Object msg;
    if (!path || !PyUnicode_Check(path)) {
        Py_XDECREF(path);
        PyErr_Clear();
        msg = Object::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", key.get(), pkg.get()));
        PyErr_SetImportError(msg.get(), pkg.get(), nullptr);
    } else {
        Object p = Object::steal(path);
        // A module whose initialisation is still under way gets the interpreter's circular-import hint.
        PyObject* spec = PyObject_GetAttrString(module.get(), "__spec__");
        int initializing = 0;
        if (spec) {
            PyObject* flag = PyObject_GetAttrString(spec, "_initializing");
            // An error from the truth test gives -1 and counts as not initializing. The hint is
            // optional, so errors met while looking for it are cleared below.
            if (flag) initializing = PyObject_IsTrue(flag) == 1;
            Py_XDECREF(flag);
            Py_DECREF(spec);
        }
        PyErr_Clear();
        const char* fmt = initializing ? "cannot import name %R from partially initialized module %R "
                                         "(most likely due to a circular import) (%S)"
                                       : "cannot import name %R from %R (%S)";
        msg = Object::steal(PyUnicode_FromFormat(fmt, key.get(), pkg.get(), p.get()));
        PyErr_SetImportError(msg.get(), pkg.get(), p.get());
    }
    raise();
}

void import_star_into(const Object& module, const Object& ns) {
    Object all;
    bool skip_private = false;
    PyObject* a = nullptr;
    if (_PyObject_LookupAttr(module.get(), name_object("__all__"), &a) < 0) raise();
    if (a) {
        all = Object::steal(a);
    } else {
        // The keys come as a separate list, so storing names does not disturb the iteration even
        // if `ns` is the module's own dict.
        all = Object::steal(PyMapping_Keys(module.attr("__dict__").get()));
        skip_private = true;
    }
    Object it = Object::steal(PyObject_GetIter(all.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Object name = Object::steal(raw);
        if (!PyUnicode_Check(name.get()))
            throw_error(PyExc_TypeError, "Item in __all__ must be str");
        // Names listed in __all__ are taken even with a leading underscore; only the fallback to
        // the module's dict skips them.
        if (skip_private && PyUnicode_READ_CHAR(name.get(), 0) == '_') continue;
        ns.set_item(name, module.attr(name));
    }
    // PyIter_Next returns null both at the end and on an error, and only the indicator tells
    // which.
    if (PyErr_Occurred()) raise();
}

Object Module::function(const std::string& qualname, const Signature& sig, Body body, Kind kind) const {
    return make_function(*this, qualname, sig, std::move(body), kind);
}

Object Module::def(const char* name, const Signature& sig, Body body, Kind kind) const {
    Object f = function(name, sig, std::move(body), kind);
    set(name, f);
    return f;
}

Object Module::def_class(const char* name, const Object& bases, const std::function<void(ClassBody&)>& fill) const {
    // The metaclass: the most derived metaclass of the bases, as the class statement finds it.
    PyTypeObject* winner = &PyType_Type;
    // Without bases the metaclass is `type`. Otherwise the calculation starts from the first
    // base's type and fails with a TypeError when the bases' metaclasses conflict.
    if (PyTuple_GET_SIZE(bases.get()) > 0)
        winner = _PyType_CalculateMetaclass(Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0)), bases.get());
    if (!winner) raise();
    Object meta = Object::borrow(reinterpret_cast<PyObject*>(winner));
    // __prepare__ may return a mapping that is not a plain dict, so class-body lookups must use
    // the general item protocol.
    Object ns = meta.has_attr("__prepare__") ? meta.attr("__prepare__")(str(name), bases) : dict();
    // Set before the body is filled, so the body can read or override both.
    ns.set_item(interned("__module__"), ns_.item(interned("__name__")));
    ns.set_item(interned("__qualname__"), interned(name));
    ClassBody body(*this, ns, name);
    fill(body);
    // The metaclass is called only after the body is complete; the class is bound last, so a
    // failing body leaves an older binding of the name untouched.
    Object cls = meta(str(name), bases, ns);
    set(name, cls);
    return cls;
}

Object ClassBody::get(const char* name) const {
    // Class-body lookup order: the class's names so far, then the module's globals, then the
    // built-ins. Only a KeyError counts as missing.
    PyObject* v = PyObject_GetItem(ns_.get(), name_object(name));
    if (v) return Object::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise();
    PyErr_Clear();
    return mod_.global(name);
}

void ClassBody::set(const char* name, const Object& value) const { ns_.set_item(interned(name), value); }

Object ClassBody::function(const char* name, const Signature& sig, Body body, Kind kind) const {
    // For class "C" and name "run" the qualified name is "C.run", whose last part becomes the
    // function's name.
    return mod_.function(qualname_ + "." + name, sig, std::move(body), kind);
}

Object ClassBody::def(const char* name, const Signature& sig, Body body, Kind kind) const {
    Object f = function(name, sig, std::move(body), kind);
    set(name, f);
    return f;
}

}  // namespace rt
