"""dravel.make.meat: listing snippets, stale snippets, bringing the job database in line with the
result files, job definitions, and the orphaned result files."""
import glob as glob_module
import inspect
import os
import types
import unittest
from unittest import mock

import dravel.make
import dravel.make.job as job_module
import dravel.make.meat as meat
from dravel.make.job import Job
from kestrun import ContextImp, StorageFilesystem, get_job_cache, job_exists

from support import TempDirTestCase, write_file

T = 1_000_000_000.0  # a modification time; whole and half seconds are exact in binary


class Recorder:
    """Stands in for the job database functions, the context and the logger; one list of calls."""

    DONE, FAILED = "state done", "state failed"

    def __init__(self, known=None):
        self.calls = []
        self.known = dict(known or {})  # job_id -> recorded state
        self.db = object()
        self.cache = types.SimpleNamespace(DONE=self.DONE, FAILED=self.FAILED)

    # database
    def job_exists(self, job_id, db):
        self.calls.append(("job_exists", job_id, db))
        return job_id in self.known

    def get_job_cache(self, job_id, db):
        self.calls.append(("get_job_cache", job_id, db))
        return types.SimpleNamespace(state=self.known[job_id])

    def mark_as_done(self, *args):
        self.calls.append(("mark_as_done",) + args)

    def mark_as_failed(self, *args):
        self.calls.append(("mark_as_failed",) + args)

    def mark_as_notstarted(self, *args):
        self.calls.append(("mark_as_notstarted",) + args)

    # context
    def comp(self, f, *args, job_id, **kwargs):
        self.calls.append(("comp", f, args, job_id, kwargs))

    # logger
    def info(self, *args, **data):
        self.calls.append(("info", args, data))

    def warn(self, *args, **data):
        self.calls.append(("warn", args, data, os.path.lexists(data["fn"])))

    def patch(self, test):
        patcher = mock.patch.multiple(
            meat, job_exists=self.job_exists, get_job_cache=self.get_job_cache, mark_as_done=self.mark_as_done,
            mark_as_failed=self.mark_as_failed, mark_as_notstarted=self.mark_as_notstarted, Cache=self.cache,
            logger=self)
        patcher.start()
        test.addCleanup(patcher.stop)

    def of(self, kind):
        return [c for c in self.calls if c[0] == kind]

    def for_job(self, job_id):
        return [c[0] for c in self.calls if c[0] != "comp" and len(c) > 1 and c[1] == job_id] + \
               [c[0] for c in self.calls if c[0] == "comp" and c[3] == job_id]


class MeatTestCase(TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.snips = os.path.join(self.tmp, "snips")
        os.makedirs(self.snips)

    def snippet(self, rel, source="print(1)\n", mtime=T, **results):
        py = write_file(os.path.join(self.snips, rel), source)
        base = py[:-3]
        for ext, text in results.items():
            write_file("%s.%s" % (base, ext.replace("_", ".")), text)
        if mtime is not None:
            os.utime(py, (mtime, mtime))
        return py

    def path(self, rel):
        return os.path.join(self.snips, rel)

    def build(self, recorder):
        recorder.patch(self)
        return meat.dravel_make(recorder, recorder.db, self.snips)

    def sorted_glob(self):
        """List in name order, so that a test can say which snippet comes first."""
        patcher = mock.patch.object(meat, "glob", lambda pattern: sorted(glob_module.glob(pattern)))
        patcher.start()
        self.addCleanup(patcher.stop)


class ModuleTest(unittest.TestCase):
    def test_public_names_in_binding_order(self):
        public = [n for n in vars(meat) if not n.startswith("_")]
        self.assertEqual(public, ["os", "glob", "cast", "Cache", "KRJobID", "Context", "get_job_cache", "job_exists",
                                  "mark_as_failed", "StorageFilesystem", "mark_as_done", "mark_as_notstarted",
                                  "DirPath", "DONE_NEEDSUPDATE", "DONE_UPTODATE", "FAILED", "Job", "logger",
                                  "NOTSTARTED", "run_job", "get_last_mtime", "dravel_make"])
        self.assertIs(meat.glob, glob_module.glob)
        self.assertIs(meat.Job, dravel.make.Job)
        self.assertIs(meat.logger, dravel.logger)
        self.assertIsNone(meat.__doc__)

    def test_signatures_and_annotations_as_in_python(self):
        from kestrun import Context
        from vantor_commons.fs import DirPath

        def run_job(job: Job) -> None: pass
        def get_last_mtime(d: DirPath): pass
        def dravel_make(c: Context, db: StorageFilesystem, dirname: DirPath): pass
        for theirs in (run_job, get_last_mtime, dravel_make):
            ours = getattr(meat, theirs.__name__)
            with self.subTest(theirs.__name__):
                self.assertEqual(inspect.signature(ours), inspect.signature(theirs))
                self.assertEqual(ours.__annotations__, theirs.__annotations__)
                self.assertEqual(list(ours.__annotations__), list(theirs.__annotations__))
                self.assertEqual((ours.__qualname__, ours.__module__), (theirs.__name__, "dravel.make.meat"))

    def test_run_job_calls_run_and_returns_none(self):
        calls = []
        job = types.SimpleNamespace(run=lambda: calls.append("run") or "result")
        self.assertIsNone(meat.run_job(job))
        self.assertEqual(calls, ["run"])
        job.run = lambda: 1 / 0
        with self.assertRaises(ZeroDivisionError):
            meat.run_job(job)


class GetLastMtimeTest(MeatTestCase):
    def test_newest_py_entry(self):
        self.snippet("a/x.py", mtime=T)
        self.snippet("a/y.py", mtime=T + 7.5)
        write_file(self.path("a/z.txt"), "")
        os.utime(self.path("a/z.txt"), (T + 100, T + 100))
        self.assertEqual(meat.get_last_mtime(self.path("a")), T + 7.5)

    def test_no_py_entry(self):
        write_file(self.path("a/z.txt"), "")
        with self.assertRaisesRegex(ValueError, "^max\\(\\) arg is an empty sequence$"):
            meat.get_last_mtime(self.path("a"))


class ListingTest(MeatTestCase):
    def test_only_py_entries_one_level_down_not_hidden(self):
        for rel in ("a/x.py", "a/y.py", "b/z.py", "top.py", "a/deep/w.py", ".hidden/h.py", "a/.h.py"):
            self.snippet(rel)
        write_file(self.path("a/notes.txt"), "")
        rec = Recorder()
        self.assertIsNone(self.build(rec))
        self.assertEqual(rec.of("info"), [("info", ("Found 3 snippets in directory %s" % self.snips,), {})])
        comps = {c[3]: c for c in rec.of("comp")}
        self.assertEqual(set(comps), {"x", "y", "z"})
        f, (job,), job_id, kwargs = comps["x"][1:]
        self.assertIs(f, meat.run_job)
        self.assertIsInstance(job, Job)
        self.assertEqual((job.dirname, job.basename, job.filename),
                         (self.path("a"), "x", os.path.join(self.path("a"), "x.py")))
        self.assertIs(job_id, job.basename)
        self.assertEqual(kwargs, {})
        self.assertEqual(rec.of("warn"), [])

    def test_empty_or_missing_directory(self):
        for label, dirname in [("empty", self.snips), ("missing", os.path.join(self.tmp, "absent"))]:
            with self.subTest(label):
                write_file(os.path.join(self.snips, "top.py"), "")
                rec = Recorder()
                rec.patch(self)
                meat.dravel_make(rec, rec.db, dirname)
                self.assertEqual(rec.calls, [("info", ("Found 0 snippets in directory %s" % dirname,), {})])

    def test_stale_snippets_and_the_60_second_boundary(self):
        self.snippet("a/new.py", mtime=T)
        self.snippet("a/exact.py", mtime=T - 60)
        old = self.snippet("a/old.py", mtime=T - 60.5, texi="", rc="0\n", err="", pyo="", tex_inc="kept")
        rec = Recorder()
        self.build(rec)
        self.assertEqual(rec.of("info")[0][1], ("Found 3 snippets in directory %s" % self.snips,))
        self.assertEqual(sorted(c[3] for c in rec.of("comp")), ["exact", "new"])
        # Warned about while it still exists, then deleted.
        self.assertIn(("warn", ("Is this an old file? deleting",), {"fn": old, "delta": 60.5}, True), rec.calls)
        self.assertFalse(os.path.exists(old))
        self.assertEqual([c for c in rec.calls if c[0] != "comp" and len(c) > 1 and c[1] == "old"], [])
        # Its result files are orphans of the same run; the .tex.inc stays.
        self.assertEqual(sorted(os.listdir(self.path("a"))), ["exact.py", "new.py", "old.tex.inc"])
        self.assertEqual(rec.of("warn")[0][1], ("Is this an old file? deleting",))
        self.assertEqual(len(rec.of("warn")), 5)

    def test_the_newest_snippet_is_never_stale(self):
        self.snippet("a/only.py", mtime=T - 10_000)
        rec = Recorder()
        self.build(rec)
        self.assertEqual([c[3] for c in rec.of("comp")], ["only"])


class MarkingTest(MeatTestCase):
    SUCCESS = {"rc": "0\n", "texi": "", "pyo": "print(1)"}
    NEEDS_UPDATE = {"rc": "0\n", "texi": ""}
    FAILURE = {"rc": "1\n", "tex_inc": "", "err": ""}

    def test_marks_follow_status_and_recorded_state(self):
        D, F = Recorder.DONE, Recorder.FAILED
        rows = [
            # job id, result files, recorded state (absent: unknown), calls before comp
            ("uptodate_new", self.SUCCESS, None, ["job_exists", "mark_as_done"]),
            ("uptodate_done", self.SUCCESS, D, ["job_exists", "get_job_cache"]),
            ("uptodate_failed", self.SUCCESS, F, ["job_exists", "get_job_cache", "mark_as_done"]),
            ("failed_new", self.FAILURE, None, ["job_exists", "mark_as_failed"]),
            ("failed_failed", self.FAILURE, F, ["job_exists", "get_job_cache"]),
            ("failed_done", self.FAILURE, D, ["job_exists", "get_job_cache", "mark_as_failed"]),
            ("needs_done", self.NEEDS_UPDATE, D, ["job_exists", "get_job_cache", "mark_as_notstarted"]),
            ("needs_new", self.NEEDS_UPDATE, None, ["job_exists", "mark_as_notstarted"]),
            ("new_done", {}, D, ["job_exists", "get_job_cache", "mark_as_notstarted"]),
            ("new_new", {}, None, ["job_exists", "mark_as_notstarted"]),
        ]
        for job_id, results, _, _ in rows:
            self.snippet("a/%s.py" % job_id, **results)
        rec = Recorder({job_id: state for job_id, _, state, _ in rows if state is not None})
        self.build(rec)
        for job_id, _, _, expected in rows:
            with self.subTest(job_id):
                self.assertEqual(rec.for_job(job_id), expected + ["comp"])
        # Exact arguments: the identifier and the storage, and None for mark_as_done.
        self.assertIn(("mark_as_done", "uptodate_new", rec.db, None), rec.calls)
        self.assertIn(("mark_as_failed", "failed_new", rec.db), rec.calls)
        self.assertIn(("mark_as_notstarted", "new_new", rec.db), rec.calls)
        self.assertIn(("get_job_cache", "new_done", rec.db), rec.calls)
        # Per snippet the database calls come before its job definition, and the next snippet after.
        kinds = [c[0] for c in rec.calls if c[0] not in ("info", "warn")]
        self.assertEqual(kinds.count("comp"), len(rows))
        self.assertEqual(kinds[-1], "comp")

    def test_a_status_equal_to_no_code_gets_no_mark(self):
        self.snippet("a/odd.py")

        class OddJob:
            def __init__(self, dirname, basename, filename):
                self.basename, self.status = basename, 99

        rec = Recorder()
        with mock.patch.object(meat, "Job", OddJob):
            self.build(rec)
        self.assertEqual(rec.for_job("odd"), ["job_exists", "comp"])

    def test_one_base_name_in_two_directories_shares_the_identifier(self):
        self.snippet("a/same.py", **self.SUCCESS)
        self.snippet("b/same.py")
        rec = Recorder()
        self.build(rec)
        comps = rec.of("comp")
        self.assertEqual([c[3] for c in comps], ["same", "same"])
        self.assertEqual(sorted(c[2][0].dirname for c in comps), [self.path("a"), self.path("b")])
        marks = sorted(c[0] for c in rec.calls if c[0].startswith("mark_"))
        self.assertEqual(marks, ["mark_as_done", "mark_as_notstarted"])

    def test_failure_midway_keeps_what_was_done(self):
        self.sorted_glob()
        self.snippet("a/1.py")
        self.snippet("a/2.py", texi="")
        os.mkdir(self.path("a/2.rc"))  # with a .texi, reading it fails
        self.snippet("a/3.py")
        orphan = write_file(self.path("a/gone.rc"), "0\n")
        rec = Recorder()
        with self.assertRaises(IsADirectoryError):
            self.build(rec)
        self.assertEqual(rec.for_job("1"), ["job_exists", "mark_as_notstarted", "comp"])
        self.assertEqual(rec.for_job("2"), [])
        self.assertEqual(rec.for_job("3"), [])
        self.assertTrue(os.path.exists(orphan))  # the orphan pass did not run


class DirectoryNamesAreNamesTest(MeatTestCase):
    """Characters that glob reads as pattern syntax, in directory names."""

    def build_in(self, snips):
        rec = Recorder()
        rec.patch(self)
        meat.dravel_make(rec, rec.db, snips)
        return rec

    def test_a_subdirectory_with_brackets(self):
        py = self.snippet("ch[1]/intro.py")
        rec = self.build_in(self.snips)
        self.assertEqual([(c[3], c[2][0].filename) for c in rec.of("comp")], [("intro", py)])
        self.assertEqual(meat.get_last_mtime(self.path("ch[1]")), T)

    def test_a_question_mark_does_not_match_a_neighbour(self):
        only = self.snippet("a?/only.py", mtime=T - 3600)
        self.snippet("ab/new.py", mtime=T)
        rec = self.build_in(self.snips)
        self.assertTrue(os.path.exists(only))
        self.assertEqual(sorted(c[3] for c in rec.of("comp")), ["new", "only"])
        self.assertEqual(rec.of("warn"), [])

    def test_the_snippets_directory_name_is_a_name(self):
        for label, name, neighbour in [("brackets", "book [draft]", "book d"), ("star", "*", "other")]:
            with self.subTest(label):
                snips = os.path.join(self.tmp, label, name)
                own = write_file(os.path.join(snips, "ch", "own.py"), "print(1)\n")
                theirs = write_file(os.path.join(self.tmp, label, neighbour, "ch", "theirs.py"), "print(1)\n")
                orphan = write_file(os.path.join(self.tmp, label, neighbour, "ch", "gone.rc"), "0\n")
                now = os.stat(own).st_mtime
                os.utime(theirs, (now - 3600, now - 3600))
                rec = self.build_in(snips)
                self.assertEqual(rec.of("info")[0][1], ("Found 1 snippets in directory %s" % snips,))
                self.assertEqual([c[3] for c in rec.of("comp")], ["own"])
                self.assertTrue(os.path.exists(theirs))
                self.assertTrue(os.path.exists(orphan))


class ComparisonTest(MeatTestCase):
    """`!=` and `==` ask the operands also when both are one object, as the operators do."""

    def test_a_state_unequal_to_itself_is_marked(self):
        nan = float("nan")
        self.snippet("a/done.py", **MarkingTest.SUCCESS)
        rec = Recorder({"done": nan})
        rec.DONE = rec.cache.DONE = nan
        self.build(rec)
        # As in Python: nan != nan is true, so the job is marked done again.
        self.assertEqual(rec.for_job("done"), ["job_exists", "get_job_cache", "mark_as_done", "comp"])

    def test_a_status_unequal_to_itself_matches_no_code(self):
        nan = float("nan")
        self.snippet("a/odd.py", **MarkingTest.SUCCESS)
        patches = [mock.patch.object(job_module, "DONE_UPTODATE", nan),
                   mock.patch.object(job_module, "allStatus", [0, 2, 3, nan]),
                   mock.patch.object(meat, "DONE_UPTODATE", nan)]
        for patcher in patches:
            patcher.start()
            self.addCleanup(patcher.stop)
        rec = Recorder()
        self.build(rec)
        # `in` keeps the identity shortcut (the job is made); `==` does not (no code matches).
        self.assertEqual(rec.for_job("odd"), ["job_exists", "comp"])


class OrphanTest(MeatTestCase):
    def test_which_result_files_are_orphans(self):
        self.snippet("a/snip.py", texi="", rc="0\n", err="", pyo="")
        self.snippet("a/a.b.py", rc="0\n")                     # a.b.rc: extension text "b.rc"
        os.mkdir(self.path("a/k.py"))                          # a directory ending in .py has a stem too
        os.utime(self.path("a/k.py"), (T, T))                  # (and is listed like a snippet)
        os.mkdir(self.path("a/d.rc"))                          # not a regular file
        outside = write_file(os.path.join(self.tmp, "target"), "")
        os.symlink(outside, self.path("a/lnk.rc"))             # a link to a regular file
        os.symlink(self.path("a/nowhere"), self.path("a/dang.rc"))
        kept = ["a.texi", "k.rc", "gone.tex.inc", "gone.txt", "gone.RC", "gone.texi.bak"]
        deleted = ["gone.texi", "gone.rc", "gone.err", "gone.pyo", ".rc", "lnk.rc"]
        for name in kept + deleted[:-1]:
            write_file(self.path("a/" + name), "")
        # In b, a hidden entry ending in .py gives the empty stem, which keeps ".rc".
        self.snippet("b/x.py")
        write_file(self.path("b/.h.py"), "")
        write_file(self.path("b/.rc"), "")
        # A directory without snippets is not visited.
        write_file(self.path("c/gone.rc"), "")

        rec = Recorder()
        self.build(rec)
        self.assertEqual(sorted(os.listdir(self.path("a"))),
                         sorted(["snip.py", "snip.texi", "snip.rc", "snip.err", "snip.pyo", "a.b.py", "a.b.rc",
                                 "k.py", "d.rc", "dang.rc"] + kept))
        self.assertTrue(os.path.exists(outside))
        self.assertEqual(sorted(os.listdir(self.path("b"))), [".h.py", ".rc", "x.py"])
        self.assertEqual(os.listdir(self.path("c")), ["gone.rc"])

        warns = rec.of("warn")
        self.assertEqual(sorted(w[2]["fn"] for w in warns), sorted(self.path("a/" + n) for n in deleted))
        for level, args, data, existed in warns:
            self.assertEqual(args, ("deleted",))
            self.assertEqual(list(data), ["fn", "good"])
            self.assertFalse(existed)  # deleted before it is warned about
            self.assertEqual(data["good"], {"snip", "a", "k"})
            self.assertIs(data["good"], warns[0][2]["good"])


class RealDatabaseTest(MeatTestCase):
    def setUp(self):
        super().setUp()
        patcher = mock.patch.object(job_module, "logger", types.SimpleNamespace(error=lambda *a, **k: None))
        patcher.start()
        self.addCleanup(patcher.stop)
        self.db = StorageFilesystem(os.path.join(self.snips, "kestrun"), compress=True)

    def build_real(self):
        context = ContextImp(db=self.db)
        with mock.patch.object(meat, "logger", Recorder()):
            meat.dravel_make(context, self.db, self.snips)
        return context

    def state(self, job_id):
        return get_job_cache(job_id, self.db).state if job_exists(job_id, self.db) else None

    def test_database_follows_the_result_files(self):
        self.snippet("a/ok.py", "print('ok')", mtime=None)
        self.snippet("a/bad.py", "raise ValueError('bad')", mtime=None)
        self.snippet("b/was_done.py", "print(1)", mtime=None, rc="0\n", texi="1\n", pyo="print(1)")
        self.snippet("b/was_failed.py", "print(1)", mtime=None, rc="1\n", err="", tex_inc="")
        context = self.build_real()
        self.assertEqual(sorted(context.job_ids()), ["bad", "ok", "was_done", "was_failed"])
        self.assertEqual([self.state(j) for j in ("ok", "bad", "was_done", "was_failed")],
                         ["not started", "not started", "done", "failed"])

        with mock.patch("sys.stderr"):
            self.assertFalse(context.make())  # one job failed
        self.assertEqual((self.state("ok"), self.state("bad")), ("done", "failed"))
        with open(self.path("a/ok.texi")) as f:
            self.assertEqual(f.read(), "ok\n")
        with open(self.path("a/bad.rc")) as f:
            self.assertEqual(f.read(), "1\n")

        # Next build: records already in line get no mark; an edited snippet is not started again.
        with open(self.path("a/ok.py"), "a") as f:
            f.write("\nprint('more')")
        marks = []
        real = {n: getattr(meat, n) for n in ("mark_as_done", "mark_as_failed", "mark_as_notstarted")}
        wrappers = {n: (lambda n: lambda *a: marks.append((n, a[0])) or real[n](*a))(n) for n in real}
        with mock.patch.multiple(meat, **wrappers):
            context = self.build_real()
        self.assertEqual(marks, [("mark_as_notstarted", "ok")])
        self.assertEqual(self.state("ok"), "not started")
        self.assertEqual(sorted(context.job_ids()), ["bad", "ok", "was_done", "was_failed"])


if __name__ == "__main__":
    unittest.main()
