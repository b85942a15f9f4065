// dravel.make: the snippet build package. Each module takes what it needs from the names the
// statements before its own import have bound, so the order is fixed.
#include "dravel/modules.h"

namespace dravel {

void exec_make(const rt::Module& mod) {
    mod.import_from("", {"logger"}, 2);
    mod.import_star("job", 1);
    mod.import_star("meat", 1);
    mod.import_star("main", 1);
}

}  // namespace dravel
