"""Benchmarks of dravel: prints figures, checks nothing.

Run from the repository root after building:
    PYTHONPATH=build/lib:outside python3.10 bench/bench.py

Each figure is measured in a fresh interpreter, so that peak memory (maximum resident set size)
belongs to that measurement alone.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

REPEAT = 5

# The standard and outside modules that dravel.make needs; importing them first leaves only
# the package's own import time to measure.
PRELOAD = """
import asyncio, contextlib, glob, inspect, logging, optparse, os, sys, textwrap, traceback, typing
import kestrun, kestrun.actions, kestrun.utils.capture, vantor_commons.cmds, vantor_commons.fs
import vantor_commons.logs, vantor_commons.text, vantor_plinth
import pstats


def shares(profile, snippets_dir):
    # Own time of each function, grouped, as fractions. The package's functions are native: the
    # profiler sees no frame for them, so their time counts in the Python frame that called them
    # (this driver, or kestrun's make_jobs, whose own loop is small).
    groups = {"snippets' own code": 0.0, "outside packages (Python code)": 0.0,
              "package code (native; counted in its caller's frame)": 0.0,
              "standard library and built-ins (files, stat, glob, compile, gzip)": 0.0}
    for (filename, line, name), (cc, nc, tottime, cumtime, callers) in pstats.Stats(profile).stats.items():
        if filename.startswith(snippets_dir):
            groups["snippets' own code"] += tottime
        elif filename == "<string>" or ("/outside/" in filename and name == "make_jobs"):
            groups["package code (native; counted in its caller's frame)"] += tottime
        elif "/outside/" in filename:
            groups["outside packages (Python code)"] += tottime
        else:
            groups["standard library and built-ins (files, stat, glob, compile, gzip)"] += tottime
    total = sum(groups.values())
    return {k: v / total for k, v in groups.items()}
"""


def in_fresh_interpreter(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         check=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    return json.loads(out.stdout.strip().splitlines()[-1])


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def import_time():
    times = [in_fresh_interpreter(PRELOAD + """
import json, resource, time
t = time.perf_counter()
import dravel.make
t = time.perf_counter() - t
print(json.dumps([t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))
""") for _ in range(REPEAT)]
    return median([t for t, _ in times]), max(m for _, m in times)


def make_tree(root, n, dirs=20, up_to_date=True, body="x = 1"):
    """n snippets in `dirs` subdirectories; up to date: result files as a success leaves them."""
    for i in range(n):
        d = os.path.join(root, "d%02d" % (i % dirs))
        os.makedirs(d, exist_ok=True)
        src = "%s  # %d" % (body, i)
        with open(os.path.join(d, "s%05d.py" % i), "w") as f:
            f.write(src + "\n")
        if up_to_date:
            for ext, text in [("texi", ""), ("pyo", src), ("rc", "0\n")]:
                with open(os.path.join(d, "s%05d.%s" % (i, ext)), "w") as f:
                    f.write(text)


def dravel_make_time(n):
    with tempfile.TemporaryDirectory() as tmp:
        make_tree(tmp, n)
        # The first call brings the fresh database in line; the measured one finds everything in order.
        return in_fresh_interpreter(PRELOAD + """
import json, resource, time, io, contextlib
import dravel.make
from kestrun import ContextImp, StorageFilesystem
d = %r
db = StorageFilesystem(os.path.join(d, "kestrun"), compress=True)
with contextlib.redirect_stderr(io.StringIO()):
    dravel.make.dravel_make(ContextImp(db=db), db, d)
    t = time.perf_counter()
    dravel.make.dravel_make(ContextImp(db=db), db, d)
    t = time.perf_counter() - t
    import cProfile
    profile = cProfile.Profile()
    profile.enable()
    dravel.make.dravel_make(ContextImp(db=db), db, d)
    profile.disable()
print(json.dumps([t, shares(profile, d), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))
""" % tmp)


def make_time(n):
    """A make of n trivial snippets; then the same make profiled, to split where the time goes."""
    with tempfile.TemporaryDirectory() as tmp:
        make_tree(os.path.join(tmp, "a"), n, up_to_date=False, body="print('x')")
        make_tree(os.path.join(tmp, "b"), n, up_to_date=False, body="print('x')")
        return in_fresh_interpreter(PRELOAD + """
import cProfile, contextlib, io, json, pstats, resource, time
import dravel.make
from kestrun import ContextImp, StorageFilesystem, make_jobs

def prepare(d):
    db = StorageFilesystem(os.path.join(d, "kestrun"), compress=True)
    c = ContextImp(db=db)
    dravel.make.dravel_make(c, db, d)
    return c

with contextlib.redirect_stderr(io.StringIO()):
    c = prepare(%r)
    t = time.perf_counter()
    assert make_jobs(c)
    t = time.perf_counter() - t
    c = prepare(%r)
    profile = cProfile.Profile()
    profile.enable()
    assert make_jobs(c)
    profile.disable()

print(json.dumps([t, shares(profile, %r), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))
""" % (os.path.join(tmp, "a"), os.path.join(tmp, "b"), tmp))


def report(split):
    for name, share in sorted(split.items(), key=lambda kv: -kv[1]):
        print("    %5.1f%%  %s" % (100 * share, name))


def main():
    t, rss = import_time()
    print("import dravel.make beyond its standard and outside modules: %.2f ms (peak RSS %.1f MiB)"
          % (t * 1e3, rss / 1024))
    for n in (1000, 5000):
        t, split, rss = dravel_make_time(n)
        print("dravel_make, %d up-to-date snippets in 20 directories: %.1f ms, %.0f us per snippet "
              "(peak RSS %.1f MiB); where the time goes:" % (n, t * 1e3, t / n * 1e6, rss / 1024))
        report(split)
    n = 1000
    t, split, rss = make_time(n)
    print("make of %d trivial snippets: %.2f s, %.2f ms per snippet (peak RSS %.1f MiB); where the time goes:"
          % (n, t, t / n * 1e3, rss / 1024))
    report(split)

if __name__ == "__main__":
    main()
