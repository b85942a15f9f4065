// dravel.utils.script_utils: UserError and the wrapper that turns a script's main() into an
// exit status.
#include "dravel/modules.h"

namespace dravel {

using rt::Module;
using rt::Object;

namespace {

const char* const wrap_doc =
    "\n"
    "    Wraps the main() of a script.\n"
    "    For Exception: we exit with value 2.\n"
    "\n"
    "    :param exceptions_no_traceback: list of exceptions for which we\n"
    "     just print the error, and return 1.\n"
    "\n"
    "    ";

// Calls function with the command line less the script name and passes its result to sys.exit. The
// returns after the exit calls matter only if sys.exit has been replaced by something that comes
// back.
Object wrap_script_entry_point(Module& mod, Object function, Object logger, Object exceptions_no_traceback) {
    try {
        Object args = mod.global("sys").attr("argv").item(rt::builtin("slice")(rt::integer(1), rt::none()));
        Object ret = function(args);
        // None from main counts as success, status 0; another value goes to sys.exit as it is, so
        // 3 gives status 3.
        if (ret.is_none()) ret = rt::integer(0);
        mod.global("sys").attr("exit")(ret);
        return rt::none();
    } catch (rt::Error&) {
        // Adds this function's traceback entry, so the format_exc text below starts with the
        // wrapper as it would in Python.
        rt::Caught e = rt::Caught::fetch_in("wrap_script_entry_point", mod.file());
        rt::Handling handling(e);
        // Tested before Exception, because UserError is itself an Exception and would otherwise
        // end with status 2 and a full traceback.
        if (e.matches(exceptions_no_traceback)) {
            Object error = logger.attr("error");
            error(rt::builtin("str")(e.value()));
            mod.global("sys").attr("exit")(rt::integer(1));
            return rt::none();
        }
        if (e.matches(PyExc_Exception)) {
            Object error = logger.attr("error");
            error(mod.global("traceback").attr("format_exc")());
            mod.global("sys").attr("exit")(rt::integer(2));
            return rt::none();
        }
        // Reached by SystemExit, including the one raised by the exit call in the try, and by
        // KeyboardInterrupt: neither derives from Exception.
        e.reraise();
    }
}

}  // namespace

void exec_script_utils(const Module& mod) {
    mod.set("__version__", rt::str("1.1"));
    mod.import("sys");
    mod.import("traceback");
    mod.def_class("UserError", rt::tuple({rt::builtin("Exception")}), [](rt::ClassBody&) {});
    // Must follow the definition of UserError, which is looked up now for the default value.
    mod.def("wrap_script_entry_point",
            rt::Signature{"function", "logger", rt::Param("exceptions_no_traceback", rt::tuple({mod.global("UserError")}))}
                .doc(rt::str(wrap_doc)),
            rt::body(wrap_script_entry_point));
}

}  // namespace dravel
