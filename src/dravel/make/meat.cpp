// dravel.make.meat: the snippets directory turned into job definitions, with stale snippets
// and orphaned result files removed and the job database brought in line with the result files.
#include <memory>
#include <optional>

#include "dravel/modules.h"
#include "runtime/generator.h"
#include "runtime/operators.h"

namespace dravel {

using rt::kw;
using rt::Module;
using rt::Object;
using rt::Step;
using rt::str;

namespace {

// The callable that dravel_make hands to comp together with the job. Job.run writes its failure
// files and then raises again, so a failed snippet leaves here as an exception.
Object run_job(Module&, Object job) {
    job.call("run");
    return rt::none();
}

// (os.stat(f).st_mtime for f in files), consumed by max one path at a time.
class MtimesOf final : public rt::Frame {
public:
    explicit MtimesOf(Object it) : it_(std::move(it)) { keep_locals(it_); }

    Step resume(Module& mod, Object) override {
        // The iterator is made on the first resume and advanced at the start of each later one,
        // not after a yield. Each path is therefore fetched and passed to stat only when max asks
        // for the next value.
        if (!paths_) paths_.emplace(it_.get());
        else ++*paths_;
        if (!(*paths_ != paths_->end())) return finish(rt::none());
        Object f = **paths_;
        return yield(mod.global("os").attr("stat")(f).attr("st_mtime"));
    }

private:
    Object it_;
    std::optional<rt::Iterator> paths_;
};

// glob.escape of the glob module, imported where it is used: the name `glob` of this module is
// the function. A directory's name is a name, not a pattern.
Object escape(const Module& mod, const Object& directory) { return mod.import_local("glob").attr("escape")(directory); }

// The newest modification time among the .py files directly in d. With no match, max gets an empty
// generator and raises ValueError; dravel_make calls this with the directory of a snippet it has
// just found.
Object get_last_mtime(Module& mod, Object d) {
    Object glob = mod.global("glob");
    Object files = glob(mod.global("os").attr("path").attr("join")(escape(mod, d), str("*.py")));
    Object mtimes = rt::generator(mod, "get_last_mtime.<locals>.<genexpr>",
                                  std::make_unique<MtimesOf>(rt::builtin("iter")(files)));
    return rt::builtin("max")(mtimes);
}

// job.status == <the module's code of that name>, the status read afresh.
bool status_is(const Module& mod, const Object& job, const char* code) {
    Object status = job.attr("status");
    return rt::equal(status, mod.global(code));
}

Object dravel_make(Module& mod, Object c, Object db, Object dirname) {
    Object glob = mod.global("glob");
    // Called without recursive, glob treats ** like a single *, so this finds snippets/a/x.py but
    // neither snippets/x.py nor snippets/a/b/x.py. The directory is escaped so that brackets in
    // its name match literally.
    Object files = glob(mod.global("os").attr("path").attr("join")(escape(mod, dirname), str("**/*.py")));
    Object info = mod.global("logger").attr("info");
    info(rt::join_text({str("Found "), rt::format_value(rt::builtin("len")(files)), str(" snippets in directory "),
                        rt::format_value(dirname)}));
    Object dirs = rt::builtin("set")();
    for (const Object& filename : rt::iterate(files)) {
        Object d = mod.global("os").attr("path").attr("dirname")(filename);
        // Added before the age test, so that a directory whose snippet is deleted below still gets
        // its orphaned result files swept.
        dirs.call("add", d);
        Object dtime = mod.global("get_last_mtime")(d);
        Object mtime = mod.global("os").attr("stat")(filename).attr("st_mtime");
        // Age relative to the newest snippet in the same directory, not to the clock. With the
        // newest at 1000, a file at 930 gives 70 and is deleted, while one at 940 gives 60 and
        // stays. The newest itself gives 0.
        Object delta = rt::subtract(dtime, mtime);
        if (rt::greater(delta, rt::integer(60))) {
            mod.global("logger").attr("warn")(str("Is this an old file? deleting"), kw("fn", filename),
                                              kw("delta", delta));
            mod.global("os").attr("unlink")(filename);
            continue;
        }
        Object splitext = mod.global("os").attr("path").attr("splitext");
        Object basename = splitext(mod.global("os").attr("path").attr("basename")(filename)).item(rt::integer(0));
        // The constructor works out the status from the result files, so they must not change
        // between here and the status tests below.
        Object job = mod.global("Job")(kw("dirname", d), kw("basename", basename), kw("filename", filename));
        Object cast = mod.global("cast");
        Object krjobid = mod.global("KRJobID");
        // The id is the base name without its directory: a/x.py and b/x.py both give x. cast
        // returns its argument unchanged.
        Object job_id = cast(krjobid, job.attr("basename"));
        // Stays None for a job that the database does not have, so that get_job_cache is asked
        // only about existing ones.
        Object current_state = rt::none();
        Object job_exists = mod.global("job_exists");
        if (job_exists(job_id, db).truth()) current_state = mod.global("get_job_cache")(job_id, db).attr("state");
        // The result files decide and the database follows. The two finished states are written
        // only where the database differs; the other two are reset to not started each time,
        // whatever current_state is.
        if (status_is(mod, job, "DONE_UPTODATE")) {
            if (rt::not_equal(current_state, mod.global("Cache").attr("DONE")))
                mod.global("mark_as_done")(job_id, db, rt::none());
        } else if (status_is(mod, job, "FAILED")) {
            if (rt::not_equal(current_state, mod.global("Cache").attr("FAILED")))
                mod.global("mark_as_failed")(job_id, db);
        } else if (status_is(mod, job, "DONE_NEEDSUPDATE")) {
            // There is output, but the .pyo copy of the source is missing or differs from the .py
            // file, so the job has to run again.
            mod.global("mark_as_notstarted")(job_id, db);
        } else if (status_is(mod, job, "NOTSTARTED")) {
            mod.global("mark_as_notstarted")(job_id, db);
        }
        // Reached for every snippet that was not deleted, up-to-date ones included, and after the
        // database has been adjusted.
        Object comp = c.attr("comp");
        comp(mod.global("run_job"), job, kw("job_id", job_id));
    }
    // A second pass, after all stale snippets are gone, so that their result files already count
    // as orphans.
    for (const Object& d : rt::iterate(dirs)) {
        Object good_roots = rt::builtin("set")();
        // The roots are collected in full before anything is removed: listdir gives no fixed
        // order, and a result file may be listed ahead of its source.
        for (const Object& f : rt::iterate(mod.global("os").attr("listdir")(d)))
            if (f.call("endswith", str(".py")).truth())
                good_roots.call("add", f.call("partition", str(".")).item(rt::integer(0)));
        for (const Object& f : rt::iterate(mod.global("os").attr("listdir")(d))) {
            Object join = mod.global("os").attr("path").attr("join");
            Object fn = join(d, f);
            if (!mod.global("os").attr("path").attr("isfile")(fn).truth()) continue;
            // Split at the first dot, as the good roots are: old.rc gives root old and extension
            // rc, and is deleted when no .py file in d has the root old.
            Object parts = f.call("partition", str("."));
            Object root = parts.item(rt::integer(0));
            Object ext = parts.item(rt::integer(2));
            if (rt::contains(rt::tuple({str("texi"), str("rc"), str("err"), str("pyo")}), ext) &&
                !rt::contains(good_roots, root)) {
                mod.global("os").attr("unlink")(fn);
                mod.global("logger").attr("warn")(str("deleted"), kw("fn", fn), kw("good", good_roots));
            }
        }
    }
    return rt::none();
}

}  // namespace

void exec_meat(const Module& mod) {
    mod.import("os");
    mod.import_from("glob", {"glob"});
    mod.import_from("typing", {"cast"});
    mod.import_from("kestrun",
                    {"Cache", "KRJobID", "Context", "get_job_cache", "job_exists", "mark_as_failed",
                     "StorageFilesystem"});
    mod.import_from("kestrun.actions", {"mark_as_done", "mark_as_notstarted"});
    mod.import_from("vantor_commons.fs", {"DirPath"});
    mod.import_from("", {"DONE_NEEDSUPDATE", "DONE_UPTODATE", "FAILED", "Job", "logger", "NOTSTARTED"}, 1);
    // Annotations are evaluated as each function is defined, so the imports above must already
    // have bound Job, DirPath, Context and StorageFilesystem.
    mod.def("run_job", rt::Signature{rt::Param("job").annotated(mod.global("Job"))}.returns(rt::none()),
            rt::body(run_job));
    mod.def("get_last_mtime", {rt::Param("d").annotated(mod.global("DirPath"))}, rt::body(get_last_mtime));
    mod.def("dravel_make",
            {rt::Param("c").annotated(mod.global("Context")),
             rt::Param("db").annotated(mod.global("StorageFilesystem")),
             rt::Param("dirname").annotated(mod.global("DirPath"))},
            rt::body(dravel_make));
}

}  // namespace dravel
