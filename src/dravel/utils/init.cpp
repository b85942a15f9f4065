// dravel.utils: the package of capture, option parsers and script helpers. lenient_option_parser
// takes UserError from here, so script_utils comes before it.
#include "dravel/modules.h"

namespace dravel {

void exec_utils(const rt::Module& mod) {
    mod.import_from("", {"logger"}, 2);
    mod.import_star("script_utils", 1);
    mod.import_star("lenient_option_parser", 1);
    mod.import_star("capture", 1);
}

}  // namespace dravel
