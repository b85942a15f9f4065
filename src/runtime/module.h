// A module namespace as module code sees it: lookups at each use with the built-ins as
// fallback, imports as the interpreter carries them out, definitions and class creation.
#pragma once

#include <functional>
#include <string>

#include "runtime/exceptions.h"
#include "runtime/function.h"
#include "runtime/object.h"

namespace rt {

class ClassBody;

class Module {
public:
    explicit Module(Object ns) : ns_(std::move(ns)) {}
    static Module of(const Object& module) { return Module(module.attr("__dict__")); }

    const Object& ns() const { return ns_; }
    std::string name() const;
    std::string file() const;  // __file__ in the file-system encoding, for traceback entries

    // Module namespace, then the built-ins the namespace names, else the interpreter's NameError.
    Object global(const char* name) const;
    void set(const char* name, const Object& value) const;

    // import a.b            -> binds a
    void import(const char* dotted) const;
    // import name, inside a function body: the module, bound to no name of the namespace
    Object import_local(const char* name) const;
    // from module import n1, n2   (level > 0: relative; module may be "")
    void import_from(const char* module, std::initializer_list<const char*> names, int level = 0) const;
    // from module import *
    void import_star(const char* module, int level = 0) const;

    // def name(...): binds the new function and returns it.
    Object def(const char* name, const Signature& sig, Body body, Kind kind = Kind::plain) const;
    // A function not bound in the namespace (closures, methods).
    Object function(const std::string& qualname, const Signature& sig, Body body, Kind kind = Kind::plain) const;
    // class name(*bases): namespace made by the metaclass, filled by `fill`, bound, returned.
    Object def_class(const char* name, const Object& bases, const std::function<void(ClassBody&)>& fill) const;

private:
    Object ns_;
};

class ClassBody {
public:
    ClassBody(const Module& mod, Object ns, std::string qualname)
        : mod_(mod), ns_(std::move(ns)), qualname_(std::move(qualname)) {}

    // A name in a class body: the class namespace, then the module's globals and built-ins.
    Object get(const char* name) const;
    void set(const char* name, const Object& value) const;
    Object def(const char* name, const Signature& sig, Body body, Kind kind = Kind::plain) const;
    // The function, made with this class's qualified name, not yet bound (for decorators).
    Object function(const char* name, const Signature& sig, Body body, Kind kind = Kind::plain) const;

private:
    const Module& mod_;
    Object ns_;
    std::string qualname_;
};

// The interpreter's from-import rule: the attribute, else the submodule, else ImportError.
Object import_from(const Object& module, const char* name);
// Copy every public name of `module` into `ns` as a star import does.
void import_star_into(const Object& module, const Object& ns);
// A NameError as the interpreter words it.
[[noreturn]] void name_error(const char* name);

}  // namespace rt
