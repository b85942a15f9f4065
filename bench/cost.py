"""Instruction counts of dravel's own work, under callgrind: prints figures, checks nothing.

Run from the repository root after building (valgrind from Debian's packages):
    python3.10 bench/cost.py [--lib build/lib] [--keep DIR]

Each workload runs in a fresh interpreter under callgrind with a fixed hash seed. Only the
measured part is counted: it runs inside sys.call_tracing, a call nothing else makes, and
callgrind collects between that call's entry and exit alone (--toggle-collect). Setting up
(the snippet trees, the database, the imports the workload needs) is not counted.

For each workload a floor is counted the same way: the calls the package is required to make
(glob, os.stat, open, compile, the outside packages' functions, ...), made directly in the same
order with the same arguments, with none of the package's own code around them. The package's
own share is 1 - floor / total. For the import, its dependencies are imported first, so the
count is the package's own import; the floor there is the outside calls its statements make.
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

from bench import make_tree  # the same snippet trees as the wall-clock benchmark

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The standard and outside modules that dravel.make imports.
DEPENDENCIES = ["asyncio", "contextlib", "glob", "inspect", "logging", "optparse", "os", "sys", "textwrap",
                "traceback", "typing", "kestrun", "kestrun.actions", "kestrun.utils.capture",
                "vantor_commons.cmds", "vantor_commons.fs", "vantor_commons.logs", "vantor_commons.text",
                "vantor_plinth"]

BUILD_SNIPPETS, BUILD_DIRS = 200, 2
RUN_SNIPPETS, RUN_DIRS = 100, 2


# --- in the measured interpreter --------------------------------------------------------

def contents(path):
    with open(path) as f:
        text = f.read()
    return text.strip()


class Source:
    """What the database reads of a job's argument: where the job comes from."""
    def __init__(self, filename):
        self.filename = filename


def floor_build(c, db, dirname, logger, run_job):
    """dravel_make's required calls for snippets whose status and record agree."""
    from glob import escape, glob
    from operator import attrgetter
    from typing import cast
    from kestrun import Cache, KRJobID, get_job_cache, job_exists
    join, exists, stat, st_mtime = os.path.join, os.path.exists, os.stat, attrgetter("st_mtime")
    files = glob(join(escape(dirname), "**/*.py"))
    logger.info("Found " + format(len(files), "") + " snippets in directory " + format(dirname, ""))
    dirs = set()
    for filename in files:
        d = os.path.dirname(filename)
        dirs.add(d)
        dtime = max(map(st_mtime, map(stat, glob(join(escape(d), "*.py")))))
        delta = dtime - stat(filename).st_mtime
        delta > 60
        basename = os.path.splitext(os.path.basename(filename))[0]
        # What making the Job reads: the six paths, then the files that decide the status.
        rcfile = join(d, "%s.rc" % basename)
        texfile = join(d, "%s.texi" % basename)
        pyfile = join(d, "%s.py" % basename)
        pyofile = join(d, "%s.pyo" % basename)
        join(d, "%s.tex.inc" % basename)
        join(d, "%s.err" % basename)
        exists(pyfile), exists(rcfile), exists(texfile)
        contents(rcfile) != "0"
        exists(pyofile)
        contents(pyofile) == contents(pyfile)
        job_id = cast(KRJobID, basename)
        state = get_job_cache(job_id, db).state if job_exists(job_id, db) else None
        state != Cache.DONE
        c.comp(run_job, Source(filename), job_id=job_id)
    for d in dirs:
        good_roots = set(f.partition(".")[0] for f in os.listdir(d) if f.endswith(".py"))
        for f in os.listdir(d):
            fn = join(d, f)
            if os.path.isfile(fn):
                root, _, ext = f.partition(".")
                ext in ("texi", "rc", "err", "pyo") and root not in good_roots


def floor_run(jobs):
    """Job.run's required calls for snippets that succeed."""
    import contextlib
    import logging
    from kestrun.utils.capture import OutputCapture
    from vantor_commons.fs import write_ustring_to_utf8_file
    publish_stdout = publish_stderr = my_emit = lambda *a: None
    for pyfile, basename, texfile, pyofile, rcfile, texincfile, errfile in jobs:
        pycode = contents(pyfile)
        # go(): a contextmanager's context manager around a generator that yields once.
        with contextlib.contextmanager(iter)((None,)):
            capture = OutputCapture(None, prefix=basename, echo_stdout=False, echo_stderr=True,
                                    publish_stdout=publish_stdout, publish_stderr=publish_stderr)
            old_emit = logging.StreamHandler.emit
            logging.StreamHandler.emit = my_emit
            # The file's own text again, for the lines the strip took off its front.
            with open(pyfile) as f:
                f.read()
            pycode_compiled = compile(pycode, pyfile, "exec", 0, True)
            eval(pycode_compiled, {"__builtins__": __builtins__},
                 {"self": None, "pycode": pycode, "cap": None, "pycode_compiled": pycode_compiled})
            capture.deactivate()
            logging.StreamHandler.emit = old_emit
        write_ustring_to_utf8_file(capture.get_logged_stdout(), texfile)
        write_ustring_to_utf8_file(pycode, pyofile)
        write_ustring_to_utf8_file("0\n", rcfile)
        os.path.exists(texincfile)
        os.path.exists(errfile)


def floor_import(root_file, main):
    """The outside calls that the statements of dravel, dravel.utils and dravel.make make."""
    import contextlib
    from vantor_commons.logs import VLogger
    from vantor_plinth import plinth1
    logger = VLogger("dravel")
    logger.hello_module(name="dravel", filename=root_file, version="1.0.0000000000",
                        date="2026-01-01T00:00:00+00:00")
    logger.hello_module_finished("dravel")
    contextlib.contextmanager(main)
    plinth1()(main)


def measure(function, *args):
    """Run function(*args) as the measured part. The objects made before it are frozen out of
    the cycle collector, so its collections walk what the measured part made, not the setup."""
    import gc
    gc.collect()
    gc.freeze()
    return sys.call_tracing(function, args)


def child(workload, mode, tmp):
    import contextlib
    import io
    for name in DEPENDENCIES:
        __import__(name)
    quiet = contextlib.redirect_stderr(io.StringIO())
    if workload == "import":
        if mode == "package":
            with quiet:
                measure(__import__, "dravel.make")
        else:
            async def main(pe):
                pass
            with quiet:
                measure(floor_import, os.path.join(tmp, "dravel/__init__.py"), main)
        return
    import dravel.make
    from kestrun import ContextImp, StorageFilesystem
    if workload == "build":
        make_tree(tmp, BUILD_SNIPPETS, BUILD_DIRS, True, "x = 1")
        db = StorageFilesystem(os.path.join(tmp, "kestrun"), compress=True)
        with quiet:
            dravel.make.dravel_make(ContextImp(db=db), db, tmp)  # brings the fresh database in line
            c = ContextImp(db=db)
            if mode == "package":
                measure(dravel.make.dravel_make, c, db, tmp)
            else:
                measure(floor_build, c, db, tmp, dravel.make.logger, dravel.make.run_job)
        assert len(c.jobs) == BUILD_SNIPPETS, len(c.jobs)
    else:
        make_tree(tmp, RUN_SNIPPETS, RUN_DIRS, False, "print('x')")
        jobs = []
        for d in sorted(os.listdir(tmp)):
            for f in sorted(os.listdir(os.path.join(tmp, d))):
                jobs.append(dravel.make.Job(dirname=os.path.join(tmp, d), basename=f[:-3],
                                            filename=os.path.join(tmp, d, f)))
        with quiet:
            if mode == "package":
                measure(lambda: [dravel.make.run_job(job) for job in jobs])
            else:
                measure(floor_run, [(j.pyfile, j.basename, j.texfile, j.pyofile, j.rcfile, j.texincfile, j.errfile)
                                    for j in jobs])
        for j in jobs:
            assert contents(j.rcfile) == "0", j.rcfile


# --- the driver -------------------------------------------------------------------------

def count(workload, mode, lib, keep=None):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        work = os.path.join(tmp, "w")
        os.mkdir(work)
        env = dict(os.environ, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1",
                   PYTHONPATH=os.pathsep.join([lib, os.path.join(ROOT, "outside")]))
        # The work directory is named relative to the temporary one, so that every path the
        # workload makes, and so every hash of one, is the same from run to run.
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=sys_call_tracing",
                        "--callgrind-out-file=" + out, sys.executable, os.path.abspath(__file__),
                        "--child", workload, mode, os.path.basename(work)],
                       env=env, cwd=tmp, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if keep:
            shutil.copy(out, os.path.join(keep, "callgrind.%s.%s" % (workload, mode)))
        with open(out) as f:
            for line in f:
                if line.startswith("totals:"):
                    return int(line.split()[1])
    raise RuntimeError("no totals in the callgrind output")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", default=os.path.join(ROOT, "build", "lib"))
    parser.add_argument("--keep", metavar="DIR", help="keep the callgrind profiles in DIR")
    parser.add_argument("--child", nargs=3, metavar=("WORKLOAD", "MODE", "DIR"))
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    lib = os.path.abspath(args.lib)
    # Six counts in separate interpreters, at most four at a time; running side by side changes
    # no instruction count.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        counts = {(w, m): pool.submit(count, w, m, lib, args.keep and os.path.abspath(args.keep))
                  for w in ("build", "run", "import") for m in ("package", "floor")}
        counts = {k: f.result() for k, f in counts.items()}
    for workload, n, what in [
            ("build", BUILD_SNIPPETS, "directory build, %d up-to-date snippets in %d directories"
             % (BUILD_SNIPPETS, BUILD_DIRS)),
            ("run", RUN_SNIPPETS, "snippet runs, %d trivial snippets" % RUN_SNIPPETS)]:
        total, floor = counts[workload, "package"], counts[workload, "floor"]
        print("%s: %s instructions per snippet, floor %s, own share %.1f%%"
              % (what, format(total // n, ","), format(floor // n, ","), 100 * (1 - floor / total)))
    total, floor = counts["import", "package"], counts["import", "floor"]
    print("import dravel.make beyond its dependencies: %s instructions, floor %s, own cost %s"
          % (format(total, ","), format(floor, ","), format(total - floor, ",")))

if __name__ == "__main__":
    main()
