// dravel: the root package. Version data, the package logger, and the listings of write_source.
#include "dravel/modules.h"
#include "dravel/stamp.h"

namespace dravel {

using rt::kw;

void exec_root(const rt::Module& mod) {
    mod.set("__version__", rt::str(stamp::version));
    mod.set("__date__", rt::str(stamp::date));
    mod.import_from("vantor_commons.logs", {"VLogger"});
    mod.set("logger", mod.global("VLogger")(mod.global("__name__")));
    mod.global("logger").attr("hello_module")(kw("name", mod.global("__name__")), kw("filename", mod.global("__file__")),
                                              kw("version", mod.global("__version__")),
                                              kw("date", mod.global("__date__")));
    mod.import_star("write_source", 1);
    mod.global("logger").attr("hello_module_finished")(mod.global("__name__"));
}

}  // namespace dravel
