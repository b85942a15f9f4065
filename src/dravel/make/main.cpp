// dravel.make.main: the "dravel-make" command, an async main handed to the application runner.
#include <memory>

#include "dravel/modules.h"
#include "runtime/generator.h"

namespace dravel {

using rt::kw;
using rt::Module;
using rt::Object;
using rt::Step;
using rt::str;

namespace {

// async def dravel_make_main(pe: PlinthEnv) -> ExitCode
class DravelMakeMain final : public rt::Frame {
public:
    explicit DravelMakeMain(Object pe) : pe_(std::move(pe)) {
        // The coroutine's locals are members because resume returns at each await: anything a
        // later state needs must live here, while a C++ local is gone by then.
        keep_locals(pe_, sti_, parser_, options_, d_, dirname_, db_, context_);
    }

    Step resume(Module& mod, Object sent) override {
        // Each case runs up to the next await and stores the number of its successor before it
        // returns. The value of the awaited object comes back as sent; only case 4 uses it.
        switch (state) {
            case 0:
                sti_ = pe_.attr("sti");
                state = 1;
                return await_(sti_.attr("started_and_yield")());
            case 1:
                parser_ = mod.global("CmdOptionParser")(str("dravel-make"));
                parser_.attr("add_option")(str("-d"), kw("dest", str("snippets_dir")), kw("default", str("snippets")),
                                           kw("help", str("Directory containing snippets.")));
                parser_.attr("add_option")(str("-c"), str("--command"), kw("default", rt::none()),
                                           kw("help", str("Kestrun command")));
                options_ = parser_.attr("parse_options")();
                d_ = options_.attr("snippets_dir");
                // The database directory lies inside the snippets directory: with the default for
                // -d it is snippets/kestrun.
                dirname_ = mod.global("os").attr("path").attr("join")(d_, str("kestrun"));
                db_ = mod.global("StorageFilesystem")(dirname_, kw("compress", rt::boolean(true)));
                context_ = mod.global("ContextImp")(kw("db", db_));
                state = 2;
                return await_(context_.attr("init")(sti_));
            case 2:
                // A plain call, not an await: every snippet has been scanned and handed to
                // context_ before the coroutine suspends for the four-second sleep.
                mod.global("dravel_make")(context_, db_, d_);
                state = 3;
                return await_(mod.global("asyncio").attr("sleep")(rt::integer(4)));
            case 3:
                // Tested for truth, so an empty -c argument goes to the console just as a missing
                // one does.
                if (options_.attr("command").truth()) {
                    Object batch_command = context_.attr("batch_command");
                    state = 4;
                    return await_(batch_command(sti_, options_.attr("command")));
                }
                state = 5;
                return await_(context_.attr("kestrun_console")(sti_));
            case 4:
                return finish(sent);  // what batch_command gave, as it is
            default:
                // State 5 ends here: the console's own result is dropped and the exit code is OK.
                return finish(mod.global("ExitCode").attr("OK"));
        }
    }

private:
    Object pe_, sti_, parser_, options_, d_, dirname_, db_, context_;
};

// Only builds the frame; the body starts at case 0 when the coroutine is first resumed.
Object dravel_make_main(Module& mod, Object pe) {
    return rt::coroutine(mod, "dravel_make_main", std::make_unique<DravelMakeMain>(pe));
}

}  // namespace

void exec_main(const Module& mod) {
    mod.import("asyncio");
    mod.import("os");
    mod.import_from("kestrun", {"ContextImp", "StorageFilesystem"});
    mod.import_from("vantor_commons.cmds", {"ExitCode"});
    mod.import_from("vantor_plinth", {"plinth1", "PlinthEnv"});
    mod.import_from("", {"dravel_make"}, 1);
    mod.import_from("utils", {"CmdOptionParser"}, 2);

    Object decorator = mod.global("plinth1")();
    rt::Signature sig{rt::Param("pe").annotated(mod.global("PlinthEnv"))};
    sig.returns(mod.global("ExitCode"));
    mod.set("dravel_make_main", decorator(mod.function("dravel_make_main", sig, rt::body(dravel_make_main),
                                                       rt::Kind::coroutine)));

    // The call goes through the module's name and so reaches what the decorator returned. It
    // passes no pe, which the undecorated function requires.
    if (rt::equal(mod.global("__name__"), str("__main__"))) mod.global("dravel_make_main")();
}

}  // namespace dravel
