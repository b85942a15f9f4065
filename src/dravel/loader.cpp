// The module entry PyInit_dravel and the finder that serves all ten modules from this file.
#include <dlfcn.h>

#include <string>

#include "dravel/modules.h"
#include "runtime/boundary.h"
#include "runtime/exceptions.h"

extern "C" PyMODINIT_FUNC PyInit_dravel(void);

namespace dravel {
namespace {

using rt::Object;

struct Entry {
    const char* name;  // below the root; "" is the root itself
    bool package;
    const char* path;  // __file__ below the directory of the extension file
    void (*exec)(const rt::Module&);
};

const Entry table[] = {
    {"", true, "dravel/__init__.py", exec_root},
    {"write_source", false, "dravel/write_source.py", exec_write_source},
    {"make", true, "dravel/make/__init__.py", exec_make},
    {"make.job", false, "dravel/make/job.py", exec_job},
    {"make.meat", false, "dravel/make/meat.py", exec_meat},
    {"make.main", false, "dravel/make/main.py", exec_main},
    {"utils", true, "dravel/utils/__init__.py", exec_utils},
    {"utils.script_utils", false, "dravel/utils/script_utils.py", exec_script_utils},
    {"utils.lenient_option_parser", false, "dravel/utils/lenient_option_parser.py", exec_lenient_option_parser},
    {"utils.capture", false, "dravel/utils/capture.py", exec_capture},
};

constexpr size_t table_size = sizeof table / sizeof table[0];

// Where the finder serves: "<prefix>dravel" and "<prefix>dravel.<name>", as str objects, set
// once with the finder. Names are compared as str, so that any name (one that no encoding can
// take included) is simply not ours.
PyObject* full_names[table_size] = {};
PyObject* extension_dir = nullptr;  // str: decoded as the interpreter decodes file names
PyObject* finder_object = nullptr;  // lives as long as the process; never released

Object finder() { return Object::borrow(finder_object); }

// Asked of the finder for every module the process imports: compared as str objects, so any
// name (one that no encoding takes included) is simply not ours.
const Entry* lookup(PyObject* fullname) {
    if (!PyUnicode_Check(fullname)) return nullptr;
    for (size_t i = 0; i < table_size; ++i)
        if (full_names[i] && PyUnicode_GET_LENGTH(full_names[i]) == PyUnicode_GET_LENGTH(fullname) &&
            PyUnicode_Compare(full_names[i], fullname) == 0)
            return &table[i];
    return nullptr;
}

// The entry for a name the finder is asked to load; ImportError for any other.
const Entry& served(const Object& fullname) {
    const Entry* e = lookup(fullname.get());
    if (!e) {
        PyErr_Format(PyExc_ImportError, "dravel's finder does not serve %S", fullname.get());
        rt::raise();
    }
    return *e;
}

// The directory part of the path under which the process loaded this file.
Object directory_of_extension() {
    Dl_info info{};
    std::string path = dladdr(reinterpret_cast<void*>(&PyInit_dravel), &info) && info.dli_fname ? info.dli_fname : "";
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    return Object::steal(PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size())));
}

// The directory of the extension file, "/", and a path below it.
Object below_extension_dir(const std::string& path) {
    return Object::steal(PyUnicode_FromFormat("%U/%s", extension_dir, path.c_str()));
}

Object sys_modules() { return Object::borrow(PyImport_GetModuleDict()); }

// importlib._bootstrap, imported once: the interpreter keeps it for its whole life.
Object bootstrap() {
    static PyObject* module = nullptr;
    if (!module) module = rt::import("importlib._bootstrap").release();
    return Object::borrow(module);
}

// The attributes every module gets before its own statements, in this order.
void set_module_attributes(const Object& module, const Entry& e) {
    rt::Module mod = rt::Module::of(module);
    Object name = module.attr("__name__");
    mod.set("__package__", e.package ? name : name.attr("rpartition")(rt::str(".")).item(rt::integer(0)));
    if (!rt::contains(mod.ns(), rt::str("__builtins__"))) mod.set("__builtins__", Object::borrow(rt::interpreter_builtins()));
    mod.set("__loader__", finder());
    Object spec = bootstrap().attr("_spec_from_module")(module);
    spec.set_attr("_initializing", rt::boolean(true));
    mod.set("__spec__", spec);
    mod.set("__doc__", rt::none());
    Object file = below_extension_dir(e.path);
    mod.set("__file__", file);
    Object path;
    if (e.package) {
        std::string relative = e.path;
        path = rt::list({below_extension_dir(relative.substr(0, relative.rfind('/')))});
        mod.set("__path__", path);
    }
    spec.set_attr("origin", file);
    spec.set_attr("has_location", rt::boolean(true));
    if (e.package) spec.set_attr("submodule_search_locations", path);
    mod.set("__cached__", rt::none());
}

// A module's initialisation: its attributes, then its statements. A failure gets a traceback
// entry naming the module's path, as the interpreter gives one for a module's code.
void initialise(const Object& module, const Entry& e) {
    set_module_attributes(module, e);
    rt::Module mod = rt::Module::of(module);
    rt::with_traceback_entry("<module>", mod.file(), [&] { e.exec(mod); });
}

void install_finder_once(const Object& root_name);

// The root's initialisation; on failure (putting the finder in place included) the root leaves
// sys.modules and the error goes on.
void initialise_root(const Object& module) {
    Object name = module.attr("__name__");
    try {
        install_finder_once(name);
        initialise(module, table[0]);
    } catch (rt::Error&) {
        rt::Caught c = rt::Caught::fetch();
        if (PyDict_DelItem(PyImport_GetModuleDict(), name.get()) < 0) PyErr_Clear();
        c.reraise();
    }
}

// --- the finder object ---------------------------------------------------------------

struct FinderObject {
    PyObject_HEAD
};

PyObject* find_spec(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(kwlist), &fullname, &path, &target))
        return nullptr;
    return rt::boundary([&]() -> Object {
        const Entry* e = lookup(fullname);
        if (!e) return rt::none();
        Object spec_type = bootstrap().attr("ModuleSpec");
        return spec_type(Object::borrow(fullname), finder(), rt::kw("is_package", rt::boolean(e->package)));
    });
}

PyObject* create_module(PyObject*, PyObject* spec) {
    return rt::boundary([&] {
        Object name = Object::borrow(spec).attr("name");
        return Object::steal(PyModule_NewObject(name.get()));
    });
}

PyObject* exec_module(PyObject*, PyObject* module) {
    return rt::boundary([&] {
        Object m = Object::borrow(module);
        Object name = m.attr("__name__");
        // Checked first: a module we do not serve must not displace another in sys.modules.
        const Entry& e = served(name);
        sys_modules().set_item(name, m);
        if (&e == &table[0]) initialise_root(m);
        else initialise(m, e);
        Object spec = m.has_attr("__spec__") ? m.attr("__spec__") : rt::none();
        if (!spec.is_none() && spec.has_attr("_initializing")) spec.set_attr("_initializing", rt::boolean(false));
        return rt::none();
    });
}

PyObject* is_package(PyObject*, PyObject* fullname) {
    return rt::boundary([&]() -> Object {
        const Entry* e = lookup(fullname);
        return e ? rt::boolean(e->package) : rt::none();
    });
}

// The statements of a table entry, run in the namespace of the code that calls this.
PyObject* run_statements(PyObject* capsule, PyObject*) {
    auto e = static_cast<const Entry*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!e) return nullptr;
    return rt::boundary([&] {
        e->exec(rt::Module(Object::borrow(PyEval_GetGlobals())));
        return rt::none();
    });
}

PyMethodDef run_statements_def = {"<module>", run_statements, METH_NOARGS, nullptr};

// runpy runs a module as __main__ by exec'ing the code object that its loader gives, in the
// namespace of __main__. The statements are native, so this code object does one thing: it
// calls them, and they run in that namespace (LOAD_CONST 0; CALL_FUNCTION 0; RETURN_VALUE).
PyObject* get_code(PyObject*, PyObject* fullname) {
    return rt::boundary([&]() -> Object {
        const Entry* e = &served(Object::borrow(fullname));
        Object capsule = Object::steal(PyCapsule_New(const_cast<Entry*>(e), nullptr, nullptr));
        Object run = Object::steal(PyCFunction_NewEx(&run_statements_def, capsule.get(), nullptr));
        static const char ops[] = {100, 0, static_cast<char>(131), 0, 83, 0};
        Object code = Object::steal(PyBytes_FromStringAndSize(ops, sizeof ops));
        Object consts = rt::tuple({run});
        Object empty = rt::tuple({});
        Object no_lines = Object::steal(PyBytes_FromStringAndSize(nullptr, 0));
        return Object::steal(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
            0, 0, 0, 0, 1, 0, code.get(), consts.get(), empty.get(), empty.get(), empty.get(), empty.get(),
            below_extension_dir(e->path).get(), rt::str("<module>").get(), 1, no_lines.get())));
    });
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_spec)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", create_module, METH_O, nullptr},
    {"exec_module", exec_module, METH_O, nullptr},
    {"is_package", is_package, METH_O, nullptr},
    {"get_code", get_code, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_finder_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "dravel.ModuleFinder";
    t.tp_basicsize = sizeof(FinderObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_methods = finder_methods;
    return t;
}
PyTypeObject finder_type = make_finder_type();

// sys.meta_path.insert(2, finder), the first time only. Until it has worked nothing is kept, so
// that a later import tries again.
void install_finder_once(const Object& root_name) {
    if (finder_object) return;
    // With P and "." in front when the root was loaded as a submodule of a package P.
    Object prefix = root_name.attr("rpartition")(rt::str(".")).item(rt::integer(0));
    if (prefix.truth()) prefix = rt::format(rt::str("%s."), prefix);
    Object names[table_size];
    for (size_t i = 0; i < table_size; ++i)
        names[i] = *table[i].name ? Object::steal(PyUnicode_FromFormat("%Udravel.%s", prefix.get(), table[i].name))
                                  : Object::steal(PyUnicode_FromFormat("%Udravel", prefix.get()));
    Object dir = directory_of_extension();
    if (PyType_Ready(&finder_type) < 0) rt::raise();
    Object f = Object::steal(PyType_GenericNew(&finder_type, nullptr, nullptr));
    rt::import("sys").attr("meta_path").attr("insert")(rt::integer(2), f);
    for (size_t i = 0; i < table_size; ++i) full_names[i] = names[i].release();
    extension_dir = dir.release();
    finder_object = f.release();
}

PyModuleDef root_def = {PyModuleDef_HEAD_INIT, "dravel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace dravel

PyMODINIT_FUNC PyInit_dravel(void) {
    using dravel::Object;
    return rt::boundary([]() -> Object {
        std::string name = _Py_PackageContext && *_Py_PackageContext ? _Py_PackageContext : "dravel";
        Object module = Object::steal(PyModule_Create2(&dravel::root_def, 1013));
        dravel::sys_modules().set_item(rt::str(name), module);
        dravel::initialise_root(module);
        return module;
    });
}
