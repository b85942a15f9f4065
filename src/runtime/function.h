// Function objects that behave like Python functions: names, defaults, annotations,
// __code__ for inspect.signature, binding as methods, CPython's argument errors.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "runtime/object.h"

namespace rt {

class Module;

// One positional-or-keyword parameter: its name, optional default and annotation.
struct Param {
    Param(const char* n) : name(n) {}  // NOLINT: a bare name reads best in parameter lists
    Param(const char* n, Object dflt) : name(n), default_value(std::move(dflt)) {}
    Param annotated(Object a) const { Param p = *this; p.annotation = std::move(a); return p; }

    const char* name;
    Object default_value;  // null: required
    Object annotation;     // null: none
};

struct Signature {
    Signature(std::initializer_list<Param> ps) : params(ps) {}  // NOLINT
    Signature& returns(Object a) { return_annotation = std::move(a); return *this; }
    Signature& doc(Object d) { docstring = std::move(d); return *this; }
    // Values the body uses from where the function was made (a closure's free variables). They
    // come to the body after the parameters, and the cycle collector sees them.
    Signature& closes_over(std::initializer_list<Object> values) { closure = values; return *this; }

    std::vector<Param> params;
    Object return_annotation;  // null: none
    Object docstring;          // null: None
    std::vector<Object> closure;
};

enum class Kind { plain, generator, coroutine };  // sets the code flags inspect reads

using Args = std::vector<Object>;  // the bound arguments in parameter order, then the closure
using Body = std::function<Object(Module&, Args&)>;

// A new function object; `qualname` is the dotted qualified name, its last part the name.
Object make_function(const Module& mod, const std::string& qualname, const Signature& sig, Body body,
                     Kind kind = Kind::plain);

// Adapt `Object f(Module&, Object, ...)` (function or lambda) to a Body of that arity.
namespace detail {
template <class T> struct arity_of : arity_of<decltype(&T::operator())> {};
template <class R, class... A> struct arity_of<R (*)(Module&, A...)> { static constexpr size_t value = sizeof...(A); };
template <class C, class R, class... A> struct arity_of<R (C::*)(Module&, A...) const> {
    static constexpr size_t value = sizeof...(A);
};
template <class F, size_t... I> Object invoke(F& f, Module& m, Args& a, std::index_sequence<I...>) {
    return f(m, a[I]...);
}
}  // namespace detail

template <class F> Body body(F f) {
    constexpr size_t n = detail::arity_of<std::decay_t<F>>::value;
    return [f](Module& m, Args& a) mutable { return detail::invoke(f, m, a, std::make_index_sequence<n>{}); };
}

// The function type, for the module's initialisation.
PyTypeObject* function_type();

}  // namespace rt
