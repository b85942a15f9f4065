// dravel.utils.lenient_option_parser: option parsers that raise UserError on a bad command
// line instead of printing the usage and ending the process.
#include "dravel/modules.h"
#include "runtime/operators.h"
#include "runtime/unpack.h"

namespace dravel {

using rt::kw;
using rt::Module;
using rt::Object;

namespace {

// The help layout every parser made here shares.
Object help_formatter(const Module& mod) {
    // A new formatter for each parser, because optparse ties a formatter to its parser. With width
    // 100 and help starting at column 80 at the latest, at least 20 columns remain for the help
    // text.
    return mod.global("IndentedHelpFormatter")(kw("indent_increment", rt::integer(2)),
                                               kw("max_help_position", rt::integer(80)),
                                               kw("width", rt::integer(100)), kw("short_first", rt::integer(1)));
}

// Keeps a list of the arguments before parsing starts, because optparse calls error from within
// parse_args and error prints that list.
Object parse_args(Module& mod, Object self, Object args) {
    self.set_attr("arguments", rt::builtin("list")(args));
    return mod.global("optparse").attr("OptionParser").attr("parse_args")(self, args);
}

// optparse reports a bad command line by calling this method, which must not return. For prog
// "tool" and arguments --bad x, the message gains a second line "Arguments: tool --bad x". It
// relies on parse_args having set self.arguments, whose items must be strings for the join.
Object error(Module& mod, Object self, Object msg) {
    Object prog = self.call("get_prog_name");
    Object arguments = rt::str(" ").attr("join")(self.attr("arguments"));
    msg = rt::add(msg, rt::format(rt::str("\nArguments: %s %s"), rt::tuple({prog, arguments})));
    rt::throw_object(mod.global("UserError")(msg));
}

Object my_option_parser(Module& mod, Object prog, Object usage) {
    Object formatter = help_formatter(mod);
    Object parser = mod.global("LenientOptionParser")(kw("prog", prog), kw("formatter", formatter), kw("usage", usage));
    // Parsing stops at the first positional argument, so options meant for a subcommand stay among
    // the leftovers.
    parser.call("disable_interspersed_args");
    return parser;
}

Object cmd_init(Module& mod, Object self, Object prog, Object usage, Object args) {
    // Without args the process's own command line is used, less the script name at index 0.
    if (args.is_none()) args = mod.global("sys").attr("argv").item(rt::builtin("slice")(rt::integer(1), rt::none()));
    self.set_attr("given", args);
    Object formatter = help_formatter(mod);
    // Keywords are needed here, since OptionParser's own first parameter is usage and not prog.
    mod.global("LenientOptionParser").attr("__init__")(self, kw("prog", prog), kw("usage", usage),
                                                       kw("formatter", formatter));
    self.call("disable_interspersed_args");
    return rt::none();
}

// Parses the arguments fixed at construction and returns optparse's pair of options and leftovers.
Object parse(Module&, Object self) {
    Object parse_args = self.attr("parse_args");
    return parse_args(self.attr("given"));
}

Object parse_options(Module& mod, Object self) {
    std::vector<Object> parsed = rt::unpack(self.call("parse"), 2);
    Object options = parsed[0], args = parsed[1];
    // As interspersed arguments are off, "-v file -x" leaves both file and -x here, and the call
    // fails with "Spurious arguments: ['file', '-x']".
    if (args.truth()) {
        Object user_error = mod.global("UserError");
        // optparse returns the leftovers as a list, which % formats as one value; a tuple would be
        // spread over the placeholders.
        rt::throw_object(user_error(rt::format(rt::str("Spurious arguments: %s"), args)));
    }
    return options;
}

}  // namespace

void exec_lenient_option_parser(const Module& mod) {
    mod.import_from("", {"UserError"}, 1);
    mod.import_from("optparse", {"IndentedHelpFormatter"});
    mod.import("optparse");
    mod.import("sys");
    mod.def_class("LenientOptionParser", rt::tuple({mod.global("optparse").attr("OptionParser")}), [](rt::ClassBody& body) {
        body.def("parse_args", {"self", "args"}, rt::body(parse_args));
        body.def("error", {"self", "msg"}, rt::body(error));
    });
    mod.def("MyOptionParser", {"prog", "usage"}, rt::body(my_option_parser));
    // Comes after LenientOptionParser, whose global is read here as the base class.
    mod.def_class("CmdOptionParser", rt::tuple({mod.global("LenientOptionParser")}), [](rt::ClassBody& body) {
        body.def("__init__", {"self", "prog", rt::Param("usage", rt::none()), rt::Param("args", rt::none())},
                 rt::body(cmd_init));
        body.def("parse", {"self"}, rt::body(parse));
        body.def("parse_options", rt::Signature{"self"}.doc(rt::str("Returns only the options, checking no spurious args")),
                 rt::body(parse_options));
    });
}

}  // namespace dravel
