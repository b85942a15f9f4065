// dravel.write_source: an object's source text as a LaTeX listing on standard output.
#include "dravel/modules.h"

namespace dravel {

using rt::Module;
using rt::Object;

namespace {

// inspect.getsource, dedented and stripped.
Object source_of(const Module& mod, const Object& m) {
    Object s = mod.global("inspect").attr("getsource")(m);
    // Dedent before strip: stripping first would take the indent off the first line alone, and a
    // method's remaining lines would then share no margin with it.
    s = mod.global("textwrap").attr("dedent")(s);
    return s.call("strip");
}

Object write_source(Module& mod, Object m) {
    Object s = source_of(mod, m);
    rt::builtin("print")(rt::str("\\begin{verbatim}"));
    rt::builtin("print")(s);
    // The closing % makes LaTeX ignore the newline that print adds; the minted variant below
    // prints no newline instead.
    rt::builtin("print")(rt::str("\\end{verbatim}%"));
    return rt::none();
}

Object write_source_minted(Module& mod, Object m, Object nodec) {
    Object s = source_of(mod, m);
    // With nodec, lines whose first non-blank character is @ are left out: "    @property" goes, "
    // def f(self):" stays with its indent. The test is made line by line, without parsing the
    // source.
    if (nodec.truth()) {
        Object kept = rt::list();
        for (const Object& line : rt::iterate(s.call("split", rt::str("\n"))))
            if (!line.call("strip").call("startswith", rt::str("@")).truth()) kept.call("append", line);
        s = rt::str("\n").call("join", kept);
    }
    rt::builtin("print")(rt::str("\\begin{minted}[mathescape]{python}"));
    rt::builtin("print")(s);
    rt::builtin("print")(rt::str("\\end{minted}"), rt::kw("end", rt::str("")));
    return rt::none();
}

}  // namespace

void exec_write_source(const Module& mod) {
    mod.import("inspect");
    mod.import("os");
    mod.import("textwrap");
    mod.def_class("MyClass", rt::tuple({}), [](rt::ClassBody& body) {
        body.def("f", {"self"}, rt::body([](Module&, Object) { return rt::none(); }));
    });
    mod.def("write_source", {"m"}, rt::body(write_source));
    mod.def("write_source_minted", {"m", rt::Param("nodec", rt::boolean(false)).annotated(rt::builtin("bool"))},
            rt::body(write_source_minted));
}

}  // namespace dravel
