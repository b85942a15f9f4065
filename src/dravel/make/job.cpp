// dravel.make.job: one snippet job, its status read from the result files beside the snippet,
// and the run that writes them.
#include "dravel/modules.h"
#include "runtime/operators.h"
#include "runtime/with.h"

namespace dravel {

using rt::kw;
using rt::Module;
using rt::Object;
using rt::str;

namespace {

// os.path.join(self.dirname, pattern % self.basename), both attributes read afresh.
Object result_path(const Module& mod, const Object& self, const char* pattern) {
    Object join = mod.global("os").attr("path").attr("join");
    Object dirname = self.attr("dirname");
    Object name = rt::format(str(pattern), self.attr("basename"));
    return join(dirname, name);
}

// os.path.exists, looked up afresh.
Object path_exists(const Module& mod) { return mod.global("os").attr("path").attr("exists"); }

Object job_init(Module& mod, Object self, Object dirname, Object basename, Object filename) {
    self.set_attr("dirname", dirname);
    self.set_attr("basename", basename);
    self.set_attr("filename", filename);
    self.set_attr("status", self.call("find_status"));
    // Checked whatever the interpreter's optimisation level: a bad status must never pass.
    Object status = self.attr("status");
    if (!rt::contains(mod.global("allStatus"), status)) rt::assertion_error();
    return rt::none();
}

Object find_status(Module& mod, Object self) {
    self.set_attr("rcfile", result_path(mod, self, "%s.rc"));
    self.set_attr("texfile", result_path(mod, self, "%s.texi"));
    self.set_attr("pyfile", result_path(mod, self, "%s.py"));
    self.set_attr("pyofile", result_path(mod, self, "%s.pyo"));
    self.set_attr("texincfile", result_path(mod, self, "%s.tex.inc"));
    self.set_attr("errfile", result_path(mod, self, "%s.err"));
    // The source must be there, also under -O.
    if (!path_exists(mod)(self.attr("pyfile")).truth()) rt::assertion_error();
    if (!path_exists(mod)(self.attr("rcfile")).truth()) return mod.global("NOTSTARTED");
    if (!path_exists(mod)(self.attr("texfile")).truth()) return mod.global("FAILED");
    if (rt::not_equal(mod.global("contents")(self.attr("rcfile")), str("0"))) return mod.global("FAILED");
    if (!path_exists(mod)(self.attr("pyofile")).truth()) return mod.global("DONE_NEEDSUPDATE");
    Object pyo = mod.global("contents")(self.attr("pyofile"));
    Object py = mod.global("contents")(self.attr("pyfile"));
    if (rt::equal(pyo, py)) return mod.global("DONE_UPTODATE");
    return mod.global("DONE_NEEDSUPDATE");
}

// write_to_file(path, <text>), the function and the path taken before the text is made.
template <class Text> void write_result(const Module& mod, const Object& self, const char* attribute, Text text) {
    Object write_to_file = mod.global("write_to_file");
    Object path = self.attr(attribute);
    write_to_file(path, text());
}

void delete_result(const Module& mod, const Object& self, const char* attribute) {
    Object delete_if_exists = mod.global("delete_if_exists");
    delete_if_exists(self.attr(attribute));
}

// How many lines the strip took off the front of the file's text, read as `contents` reads it;
// 0 when the file no longer holds the text that was read (changed since, or `contents` rebound).
Object lines_stripped_in_front(const Object& path, const Object& text) {
    Object raw;
    bool read = rt::try_except(PyExc_Exception, [&] {
        rt::with(rt::builtin("open")(path), [&](const Object& file) { raw = file.call("read"); });
    });
    if (!read || rt::not_equal(raw.call("strip"), text)) return rt::integer(0);
    Object front = rt::subtract(rt::builtin("len")(raw), rt::builtin("len")(raw.call("lstrip")));
    return raw.call("count", str("\n"), rt::integer(0), front);
}

Object run(Module& mod, Object self) {
    Object pycode = mod.global("contents")(self.attr("pyfile"));
    Object capture = mod.global("Capture");
    Object cap = capture(kw("prefix", self.attr("basename")), kw("echo_stdout", rt::boolean(false)),
                         kw("echo_stderr", rt::boolean(true)));
    try {
        rt::with(cap.call("go"), [&](const Object&) {
            // Its line numbers count from the file's first line: the lines that the strip took
            // off the front come back as empty lines ahead of the text.
            Object pyfile = self.attr("pyfile");
            Object source = pycode;
            Object lines_before = lines_stripped_in_front(pyfile, pycode);
            if (lines_before.truth()) source = rt::add(rt::multiply(str("\n"), lines_before), pycode);
            // The snippet is compiled as the code of this module would compile it: with no
            // __future__ feature of whoever called run().
            Object pycode_compiled =
                rt::builtin("compile")(source, pyfile, str("exec"), rt::integer(0), rt::boolean(true));
            Object locals = rt::dict();
            locals.set_item(str("self"), self);
            locals.set_item(str("pycode"), pycode);
            locals.set_item(str("cap"), cap);
            locals.set_item(str("pycode_compiled"), pycode_compiled);
            rt::builtin("eval")(pycode_compiled, mod.ns(), locals);
        });
        write_result(mod, self, "texfile", [&] { return cap.call("get_logged_stdout"); });
        write_result(mod, self, "pyofile", [&] { return pycode; });
        // The failure files go before the success is recorded: a run cut short in between
        // must not leave a success that no later build looks at again beside them.
        delete_result(mod, self, "texincfile");
        delete_result(mod, self, "errfile");
        write_result(mod, self, "rcfile", [] { return str("0\n"); });
        return rt::none();
    } catch (rt::Error&) {
        rt::Caught caught = rt::Caught::fetch();
        {
            rt::Handling handling(caught);
            Object error = mod.global("logger").attr("error");
            Object message = rt::join_text({str("Failed running snippets "), rt::format_value(self.attr("basename"))});
            error(message, kw("pycode", pycode));
            delete_result(mod, self, "pyofile");
            delete_result(mod, self, "texfile");
            write_result(mod, self, "texincfile", [&] { return cap.call("get_logged_stdout"); });
            Object err = rt::add(cap.call("get_logged_stderr"), str("\n"));
            err = rt::add(err, mod.global("traceback").attr("format_exc")());
            err = mod.global("remove_escapes")(err);
            err = err.call("encode", str("ascii"), kw("errors", str("replace"))).call("decode");
            write_result(mod, self, "errfile", [&] { return err; });
            write_result(mod, self, "rcfile", [] { return str("1\n"); });
        }
        caught.reraise();
    }
}

Object write_to_file(Module& mod, Object filename, Object what) {
    mod.global("write_ustring_to_utf8_file")(what, filename);
    return rt::none();
}

Object delete_if_exists(Module& mod, Object x) {
    if (path_exists(mod)(x).truth()) mod.global("os").attr("unlink")(x);
    return rt::none();
}

Object contents(Module&, Object f) {
    Object text;
    rt::with(rt::builtin("open")(f), [&](const Object& file) { text = file.call("read"); });
    return text.call("strip");
}

}  // namespace

void exec_job(const Module& mod) {
    mod.import("os");
    mod.import("traceback");
    mod.import_from("vantor_commons.fs", {"write_ustring_to_utf8_file"});
    mod.import_from("vantor_commons.text", {"remove_escapes"});
    mod.import_from("", {"logger"}, 1);
    mod.import_from("utils", {"Capture"}, 2);
    mod.set("NOTSTARTED", rt::integer(0));
    mod.set("FAILED", rt::integer(2));
    mod.set("DONE_NEEDSUPDATE", rt::integer(3));
    mod.set("DONE_UPTODATE", rt::integer(4));
    mod.set("allStatus", rt::list({mod.global("NOTSTARTED"), mod.global("FAILED"), mod.global("DONE_NEEDSUPDATE"),
                                   mod.global("DONE_UPTODATE")}));
    mod.def_class("Job", rt::tuple({}), [](rt::ClassBody& body) {
        body.def("__init__",
                 {"self", rt::Param("dirname").annotated(body.get("str")),
                  rt::Param("basename").annotated(body.get("str")), rt::Param("filename").annotated(body.get("str"))},
                 rt::body(job_init));
        body.def("find_status", {"self"}, rt::body(find_status));
        body.def("run", {"self"}, rt::body(run));
    });
    mod.def("write_to_file", {"filename", "what"}, rt::body(write_to_file));
    mod.def("delete_if_exists", {"x"}, rt::body(delete_if_exists));
    mod.def("contents", {"f"}, rt::body(contents));
}

}  // namespace dravel
