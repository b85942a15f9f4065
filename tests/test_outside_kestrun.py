"""Tests of the kestrun stand-in: job records, making, commands, console, capture."""

import asyncio
import contextlib
import gzip
import io
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import kestrun
import support
from kestrun import (Cache, ContextImp, KRJobID, StorageError, StorageFilesystem, get_job_cache,
                     job_exists, make_jobs, mark_as_failed)
from kestrun.actions import mark_as_done, mark_as_notstarted
from kestrun.utils.capture import OutputCapture

OUTSIDE = os.path.dirname(os.path.dirname(os.path.abspath(kestrun.__file__)))

# A failure's line goes on with its reason, checked where it matters.
PROGRESS = re.compile(r"^\[(\d+)/(\d+)\] (.*?): (done|FAILED|interrupted) \(\d+\.\d\d s\)(?: .+)?$")


class TempDirTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.dbdir = os.path.join(self.tmp, "db")

    def open_relative(self, other):
        """Work in self.tmp, beside an empty directory `other`; the database opened as "db"."""
        os.makedirs(os.path.join(self.tmp, other))
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(self.tmp)
        return StorageFilesystem("db", compress=True)


def records(dbdir):
    """The record files of a database directory (its lock file left out)."""
    return sorted(n for n in os.listdir(dbdir) if n.startswith("job-"))


def captured(fn, *args, **kwargs):
    """Call fn with stdout and stderr collected; (result, out, err)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        result = fn(*args, **kwargs)
    return result, out.getvalue(), err.getvalue()


class StorageTest(TempDirTest):
    def test_records_read_back_with_and_without_compression(self):
        for compress in (False, True):
            with self.subTest(compress=compress):
                db = StorageFilesystem(os.path.join(self.tmp, f"db{compress}"), compress=compress)
                mark_as_failed("intro", db, "Traceback...\nValueError: no\n")
                cache = get_job_cache("intro", db)
                self.assertEqual((cache.job_id, cache.state), ("intro", Cache.FAILED))
                self.assertEqual(cache.error, "Traceback...\nValueError: no\n")
                self.assertIsNotNone(cache.finished)
                [name] = records(db.path)
                with open(os.path.join(db.path, name), "rb") as f:
                    raw = f.read()
                if compress:
                    self.assertEqual(raw[:2], b"\x1f\x8b")
                    raw = gzip.decompress(raw)
                record = json.loads(raw)
                self.assertEqual((record["job_id"], record["state"]), ("intro", "failed"))

    def test_state_values(self):
        self.assertEqual((Cache.NOT_STARTED, Cache.IN_PROGRESS, Cache.FAILED, Cache.DONE),
                         ("not started", "in progress", "failed", "done"))
        self.assertEqual(KRJobID("x"), "x")

    def test_identifiers_never_leave_the_directory(self):
        db = StorageFilesystem(self.dbdir, compress=True)
        ids = ["../escape", "..", ".", "a/b/c", "/etc/passwd", "with space", "ünïcødé", "", "x" * 300,
               "Case", "case", "back\\slash", "nul\x00byte"]
        for n, job_id in enumerate(ids):
            mark_as_failed(job_id, db, f"error {n}")
        self.assertEqual(os.listdir(self.tmp), ["db"])
        names = records(self.dbdir)
        self.assertEqual(len(names), len(ids))
        for name in names:
            self.assertTrue(os.path.isfile(os.path.join(self.dbdir, name)))
            self.assertRegex(name, r"^[0-9a-z.-]+$")
        for n, job_id in enumerate(ids):
            with self.subTest(job_id=job_id):
                self.assertTrue(job_exists(job_id, db))
                self.assertEqual(get_job_cache(job_id, db).error, f"error {n}")
                self.assertEqual(get_job_cache(job_id, db).job_id, job_id)

    def test_directory_is_made_when_opened_and_records_on_first_write(self):
        db = StorageFilesystem(os.path.join(self.dbdir, "deeper"), compress=True)
        self.assertTrue(os.path.isdir(db.path))
        self.assertFalse(job_exists("a", db))
        with self.assertRaises(KeyError):
            get_job_cache("a", db)
        ctx = ContextImp(db=db)
        ctx.comp(print, job_id="a")
        rc, out, _ = captured(asyncio.run, ctx.batch_command(None, "ls"))
        self.assertEqual((rc, out), (0, "a: not started\n"))
        self.assertEqual(records(db.path), [])
        mark_as_done("a", db, None)
        self.assertEqual(len(records(db.path)), 1)
        self.assertEqual(get_job_cache("a", db).state, Cache.DONE)

    def test_path_is_made_absolute_when_opened(self):
        db = self.open_relative("elsewhere")
        self.assertEqual(db.path, self.dbdir)
        os.chdir("elsewhere")
        mark_as_done("a", db, None)
        self.assertEqual(len(records(self.dbdir)), 1)
        self.assertEqual(os.listdir(os.path.join(self.tmp, "elsewhere")), [])

    def test_unknown_job_is_a_clear_key_error(self):
        db = StorageFilesystem(self.dbdir)
        with self.assertRaises(KeyError) as cm:
            get_job_cache("missing/job", db)
        self.assertIn("'missing/job'", str(cm.exception))

    def test_marks_work_for_jobs_no_context_defines(self):
        db = StorageFilesystem(self.dbdir, compress=True)
        # An error stays through the marks until the job is made again.
        steps = [
            (lambda: mark_as_done("ghost", db, None), Cache.DONE, None),
            (lambda: mark_as_failed("ghost", db), Cache.FAILED, None),
            (lambda: mark_as_failed("ghost", db, "why"), Cache.FAILED, "why"),
            (lambda: mark_as_notstarted("ghost", db), Cache.NOT_STARTED, "why"),
            (lambda: kestrun.mark_as_in_progress("ghost", db), Cache.IN_PROGRESS, "why"),
            (lambda: mark_as_failed("ghost", db), Cache.FAILED, "why"),
            (lambda: mark_as_done("ghost", db, None), Cache.DONE, "why"),
            (lambda: mark_as_failed("ghost", db, "new reason"), Cache.FAILED, "new reason"),
            (lambda: kestrun.mark_as_made("ghost", db), Cache.DONE, None),
        ]
        for mark, state, error in steps:
            with self.subTest(state=state, error=error):
                mark()
                self.assertTrue(job_exists("ghost", db))
                cache = get_job_cache("ghost", db)
                self.assertEqual((cache.state, cache.error), (state, error))

    def test_damaged_records_warn_once_and_count_as_absent(self):
        whole = gzip.compress(b'{"job_id": "a", "state": "done"}')
        cases = [
            ("empty", True, b""),
            ("not gzip", True, b"not gzip at all"),
            ("truncated", True, whole[:-6]),
            ("not an object", True, gzip.compress(b"[1, 2]")),
            ("empty", False, b""),
            ("truncated", False, b'{"job_id": "a", "sta'),
            ("not JSON", False, b"{not json"),
            ("unknown state", False, b'{"job_id": "a", "state": "sleeping"}'),
            ("another job's", False, b'{"job_id": "other", "state": "done"}'),
            ("not UTF-8", False, b"\xff\xfe"),
            ("a directory", True, None),
        ]
        for label, compress, content in cases:
            with self.subTest(label, compress=compress):
                db = StorageFilesystem(os.path.join(self.tmp, f"{label}-{compress}"), compress=compress)
                fn = db.filename("a")
                if content is None:
                    os.makedirs(os.path.join(fn, "inside"))
                else:
                    with open(fn, "wb") as f:
                        f.write(content)
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    self.assertFalse(job_exists("a", db))
                    with self.assertRaises(kestrun.JobNotFound):
                        get_job_cache("a", db)
                    self.assertEqual(kestrun.get_state("a", db), Cache.NOT_STARTED)
                    # The next write rebuilds it.
                    mark_as_failed("a", db, "rebuilt")
                [warning] = err.getvalue().splitlines()
                self.assertTrue(warning.startswith(f"kestrun: warning: damaged record {fn} ("), warning)
                self.assertTrue(warning.endswith("; it counts as absent"), warning)
                cache = get_job_cache("a", db)
                self.assertEqual((cache.job_id, cache.state, cache.error), ("a", Cache.FAILED, "rebuilt"))

    def test_failed_write_keeps_old_record_and_leaves_no_temporary(self):
        db = StorageFilesystem(self.dbdir, compress=True)
        mark_as_done("a", db, None)
        before = sorted(os.listdir(self.dbdir))
        with mock.patch("os.replace", side_effect=OSError("disk full")), self.assertRaises(StorageError):
            mark_as_failed("a", db, "boom")
        self.assertEqual(sorted(os.listdir(self.dbdir)), before)
        self.assertEqual(get_job_cache("a", db).state, Cache.DONE)


class MakeTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.db = StorageFilesystem(self.dbdir, compress=True)
        self.ctx = ContextImp(db=self.db)
        self.calls = []

    def job(self, name, action=None):
        def run(arg, *, extra):
            self.calls.append((name, arg, extra))
            if action is not None:
                action()
            return name
        return self.ctx.comp(run, name + "-arg", job_id=name, extra=1)

    def make(self, job_ids=None):
        ok, out, err = captured(make_jobs, self.ctx, job_ids)
        self.assertEqual(out, "")
        return ok, err.splitlines()

    def state(self, job_id):
        return get_job_cache(job_id, self.db).state

    def test_all_done_in_order_with_progress_lines(self):
        for name in ("c", "a", "b"):
            self.assertEqual(self.job(name), name)
        ok, lines = self.make()
        self.assertTrue(ok)
        self.assertEqual(self.calls, [("c", "c-arg", 1), ("a", "a-arg", 1), ("b", "b-arg", 1)])
        self.assertEqual([PROGRESS.match(line).groups() for line in lines[:3]],
                         [("1", "3", "c", "done"), ("2", "3", "a", "done"), ("3", "3", "b", "done")])
        self.assertEqual(lines[3:], ["made 3 jobs: 3 done, 0 failed"])
        self.assertEqual({self.state(j) for j in "abc"}, {Cache.DONE})

    def test_failures_are_recorded_and_the_rest_still_runs(self):
        def fail_value():
            raise ValueError("snippet broke")

        def fail_exit():
            sys.exit(3)

        cases = [("ValueError", fail_value, "ValueError: snippet broke"), ("SystemExit", fail_exit, "SystemExit: 3")]
        for label, action, expected_error in cases:
            with self.subTest(label):
                self.db = StorageFilesystem(os.path.join(self.tmp, label), compress=True)
                self.ctx = ContextImp(db=self.db)
                self.calls.clear()
                self.job("first")
                self.job("broken", action)
                self.job("last")
                ok, lines = self.make()
                self.assertFalse(ok)
                self.assertEqual([c[0] for c in self.calls], ["first", "broken", "last"])
                self.assertEqual(PROGRESS.match(lines[1]).groups(), ("2", "3", "broken", "FAILED"))
                self.assertTrue(lines[1].endswith(" s) " + expected_error), lines[1])
                self.assertEqual(lines[-1], "made 3 jobs: 2 done, 1 failed")
                cache = get_job_cache("broken", self.db)
                self.assertEqual(cache.state, Cache.FAILED)
                self.assertIn("Traceback", cache.error)
                self.assertIn(expected_error, cache.error)
                self.assertEqual(self.state("last"), Cache.DONE)

    def test_only_jobs_not_done_are_made_again(self):
        flaky = {"fail": True}

        def maybe_fail():
            if flaky["fail"]:
                raise RuntimeError("first time")

        self.job("good")
        self.job("flaky", maybe_fail)
        self.assertFalse(self.make()[0])
        flaky["fail"] = False
        self.calls.clear()
        ok, lines = self.make()
        self.assertTrue(ok)
        self.assertEqual([c[0] for c in self.calls], ["flaky"])
        self.assertEqual(PROGRESS.match(lines[0]).groups(), ("1", "1", "flaky", "done"))
        self.assertIsNone(get_job_cache("flaky", self.db).error)
        self.calls.clear()
        ok, lines = self.make()
        self.assertTrue(ok)
        self.assertEqual(self.calls, [])
        self.assertEqual(lines, ["kestrun: nothing to make"])

    def test_jobs_left_in_progress_are_made_again(self):
        self.job("crashed")
        kestrun.mark_as_in_progress("crashed", self.db)
        self.assertTrue(self.make()[0])
        self.assertEqual(self.calls, [("crashed", "crashed-arg", 1)])

    def test_selected_jobs_only(self):
        for name in ("a", "b", "c"):
            self.job(name)
        self.assertTrue(self.make(["c", "a"])[0])
        self.assertEqual([c[0] for c in self.calls], ["a", "c"])
        self.assertFalse(job_exists("b", self.db))

    def test_keyboard_interrupt_stops_records_and_propagates(self):
        def interrupt():
            raise KeyboardInterrupt

        self.job("before")
        self.job("stopped", interrupt)
        self.job("after")
        err = io.StringIO()
        with contextlib.redirect_stderr(err), self.assertRaises(KeyboardInterrupt):
            make_jobs(self.ctx)
        self.assertEqual([c[0] for c in self.calls], ["before", "stopped"])
        self.assertEqual(self.state("before"), Cache.DONE)
        stopped = get_job_cache("stopped", self.db)
        self.assertEqual(stopped.state, Cache.FAILED)
        self.assertIn("interrupted", stopped.error)
        self.assertFalse(job_exists("after", self.db))
        self.assertEqual(PROGRESS.match(err.getvalue().splitlines()[1]).groups(),
                         ("2", "3", "stopped", "interrupted"))

    def test_progress_goes_to_the_stderr_current_after_the_job(self):
        captures = []

        def capture_while_running():
            cap = OutputCapture(self.ctx, echo_stdout=False, echo_stderr=False)
            print("job talk", file=sys.stderr)
            captures.append(cap)
            cap.deactivate()

        self.job("talks", capture_while_running)
        ok, lines = self.make()
        self.assertTrue(ok)
        self.assertEqual(captures[0].get_logged_stderr(), "job talk\n")
        self.assertEqual(PROGRESS.match(lines[0]).groups(), ("1", "1", "talks", "done"))

    def test_redefinition_replaces_and_warns(self):
        self.job("dup")
        _, out, err = captured(self.ctx.comp, lambda: self.calls.append("second"), job_id="dup")
        self.job("other")
        self.assertEqual(out, "")
        self.assertEqual(err, "kestrun: job 'dup' defined again; the new definition replaces the old\n")
        self.assertEqual(self.ctx.job_ids(), ["dup", "other"])
        self.make()
        self.assertEqual(self.calls[0], "second")


def leftover_temporary(directory, pid=None):
    """A temporary as a writer of process `pid` (by default one that has ended) leaves it."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f".wtmp-{pid or support.ended_pid()}-0123abcd.tmp")
    with open(path, "w") as f:
        f.write("partial")
    return path


class Source:
    """A job argument as the snippet build passes one: where it comes from, where it explains a failure."""

    def __init__(self, filename, errfile=None):
        self.filename = filename
        self.errfile = errfile


class DefinitionTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.ctx = ContextImp(db=StorageFilesystem(self.dbdir, compress=True))

    def test_two_sources_for_one_identifier_are_refused(self):
        self.ctx.comp(print, Source("snippets/a/intro.py"), job_id="intro")
        with self.assertRaises(kestrun.DuplicateJob) as cm:
            self.ctx.comp(print, Source("snippets/b/intro.py"), job_id="intro")
        self.assertEqual(str(cm.exception), "kestrun: job 'intro' is defined twice, by snippets/a/intro.py and by "
                                            "snippets/b/intro.py; each job needs an identifier of its own")
        self.assertEqual(cm.exception.sources, ("snippets/a/intro.py", "snippets/b/intro.py"))
        # The first definition stands.
        self.assertEqual(self.ctx.jobs["intro"].args[0].filename, "snippets/a/intro.py")

    def test_the_same_source_again_replaces_with_a_warning(self):
        first, again = Source("snippets/a/intro.py"), Source("snippets/a/intro.py")
        self.ctx.comp(print, first, job_id="intro")
        _, _, err = captured(self.ctx.comp, print, again, job_id="intro")
        self.assertIn("defined again", err)
        self.assertIs(self.ctx.jobs["intro"].args[0], again)

    def test_a_definition_sweeps_leftover_temporaries_beside_its_source(self):
        # A writer killed beside a snippet that stays up to date: no later write there sweeps it.
        snippets = os.path.join(self.tmp, "snippets", "a")
        leftover = leftover_temporary(snippets)
        self.ctx.comp(print, Source(os.path.join(snippets, "intro.py")), job_id="intro")
        self.assertFalse(os.path.exists(leftover))


class FailureReasonTest(TempDirTest):
    """What a failed job's progress line and record tell."""

    def setUp(self):
        super().setUp()
        self.db = StorageFilesystem(self.dbdir, compress=True)
        self.ctx = ContextImp(db=self.db)
        self.errfile = os.path.join(self.tmp, "job.err")

    def make_one(self, run, *args):
        """The reason on the progress line of one failed job."""
        self.ctx = ContextImp(db=self.db)
        self.ctx.comp(run, *args, job_id="job")
        ok, out, err = captured(make_jobs, self.ctx)
        self.assertFalse(ok)
        line = err.splitlines()[0]
        self.assertEqual(PROGRESS.match(line).groups(), ("1", "1", "job", "FAILED"))
        return line.split(" s) ", 1)[1]

    def test_reason_and_the_explanation_file_written_by_this_run(self):
        def no_value(*args):
            with open(self.errfile, "w") as f:
                f.write("details\n")
            raise ValueError("no such value")

        def multi_line(*args):
            raise RuntimeError("first line\nsecond line")

        def syntax(*args):
            compile("x = (", "snippet.py", "exec")

        def long(*args):
            raise ValueError("x" * 500)

        cases = [
            ("writes its .err", no_value, (Source("s.py", self.errfile),),
             f"ValueError: no such value (see {self.errfile})"),
            ("names no .err", no_value, (Source("s.py"),), "ValueError: no such value"),
            ("no argument", no_value, (), "ValueError: no such value"),
            ("first line only", multi_line, (Source("s.py"),), "RuntimeError: first line"),
            ("syntax error", syntax, (), "SyntaxError: '(' was never closed"),
            ("cut when long", long, (), "ValueError: " + "x" * 185 + "..."),
        ]
        for label, run, args, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.make_one(run, *args), expected)

    def test_an_explanation_file_left_from_before_is_not_named(self):
        with open(self.errfile, "w") as f:
            f.write("an old failure\n")

        def fails_early(source):
            raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")

        reason = self.make_one(fails_early, Source("s.py", self.errfile))
        self.assertEqual(reason, "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: "
                                 "invalid start byte")

    def test_error_is_kept_until_the_job_is_made_again(self):
        fail = {"now": True}

        def run(source):
            if fail["now"]:
                raise ValueError("kept")

        self.make_one(run, Source("s.py"))
        for command in ("clean", "ls", "stats"):
            captured(asyncio.run, self.ctx.batch_command(None, command))
        rc, out, _ = captured(asyncio.run, self.ctx.batch_command(None, "details job"))
        self.assertEqual(rc, 0)
        self.assertIn("state: not started\n", out)
        self.assertIn("last error:\nTraceback", out)
        self.assertIn("ValueError: kept", out)
        fail["now"] = False
        self.assertEqual(captured(asyncio.run, self.ctx.batch_command(None, "make"))[0], 0)
        _, out, _ = captured(asyncio.run, self.ctx.batch_command(None, "details job"))
        self.assertNotIn("error", out)


class WorkingDirectoryTest(TempDirTest):
    def test_each_job_starts_where_make_was_called(self):
        ctx = ContextImp(db=self.open_relative("away"))
        seen = []

        def wander(name, fail):
            seen.append((name, os.getcwd()))
            os.chdir("away")
            if fail:
                raise ValueError(name)

        for name, fail in [("one", False), ("two", True), ("three", False)]:
            ctx.comp(wander, name, fail, job_id=name)
        ok, _, err = captured(make_jobs, ctx)
        self.assertFalse(ok)
        self.assertEqual(seen, [("one", self.tmp), ("two", self.tmp), ("three", self.tmp)])
        self.assertEqual(os.getcwd(), self.tmp)
        self.assertEqual(err.splitlines()[-1], "made 3 jobs: 2 done, 1 failed")
        self.assertEqual(len(records(self.dbdir)), 3)
        self.assertEqual(os.listdir("away"), [])


HOLD = """
import sys, time
from kestrun import StorageFilesystem
db = StorageFilesystem(sys.argv[1], compress=True)
print("holding", flush=True)
sys.stdin.read()
"""


class LockTest(TempDirTest):
    def hold(self):
        env = dict(os.environ, PYTHONPATH=OUTSIDE + os.pathsep + os.environ.get("PYTHONPATH", ""))
        proc = subprocess.Popen([sys.executable, "-c", HOLD, self.dbdir, "--flag"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(proc.wait, 60)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stdin.close)
        self.assertEqual(proc.stdout.readline(), "holding\n")
        return proc

    def test_a_second_process_is_told_who_holds_the_database(self):
        proc = self.hold()
        with self.assertRaises(kestrun.DatabaseLocked) as cm:
            StorageFilesystem(self.dbdir, compress=True)
        message = str(cm.exception)
        self.assertIn(f"the database {self.dbdir} is in use by process {proc.pid} (-c {self.dbdir} --flag)", message)
        self.assertIsInstance(cm.exception, StorageError)
        proc.stdin.close()
        proc.wait(60)
        # Free again once the holder has ended.
        db = StorageFilesystem(self.dbdir, compress=True)
        mark_as_done("a", db, None)

    def test_one_process_may_open_a_database_more_than_once(self):
        first = StorageFilesystem(self.dbdir, compress=True)
        second = StorageFilesystem(os.path.join(self.dbdir, "..", "db"), compress=True)
        mark_as_done("a", first, None)
        self.assertEqual(get_job_cache("a", second).state, Cache.DONE)
        # Each sees what the other wrote since, however quickly it follows.
        for mark, state in [(mark_as_failed, "failed"), (mark_as_notstarted, "not started"),
                            (kestrun.mark_as_made, "done"), (mark_as_failed, "failed")]:
            mark("a", first)
            self.assertEqual(get_job_cache("a", second).state, state)
            self.assertEqual(get_job_cache("a", first).state, state)
        first.close()
        second.close()
        # Once every storage has let go, another process can open it.
        proc = self.hold()
        proc.stdin.close()
        self.assertEqual(proc.wait(60), 0)

    def test_a_forked_child_that_outlives_its_parent_does_not_hold_the_database(self):
        # A snippet may fork; the child shares the parent's descriptors but must not keep the lock.
        code = ("import os, sys, time\n"
                "from kestrun import StorageFilesystem\n"
                "db = StorageFilesystem(sys.argv[1], compress=True)\n"
                "child = os.fork()\n"
                "if child == 0:\n"
                "    null = os.open(os.devnull, os.O_RDWR)\n"
                "    for fd in (0, 1, 2):\n"
                "        os.dup2(null, fd)\n"
                "    time.sleep(60)\n"
                "    os._exit(0)\n"
                "print(child)\n")
        env = dict(os.environ, PYTHONPATH=OUTSIDE + os.pathsep + os.environ.get("PYTHONPATH", ""))
        parent = subprocess.run([sys.executable, "-c", code, self.dbdir], env=env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(parent.returncode, 0, parent.stderr)
        child = int(parent.stdout)
        self.addCleanup(os.kill, child, signal.SIGKILL)
        db = StorageFilesystem(self.dbdir, compress=True)
        mark_as_done("a", db, None)
        self.assertEqual(get_job_cache("a", db).state, Cache.DONE)

    def test_a_closed_storage_neither_reads_nor_writes(self):
        db = StorageFilesystem(self.dbdir, compress=True)
        mark_as_done("a", db, None)
        db.close()
        for use in (lambda: mark_as_done("b", db, None), lambda: get_job_cache("a", db), lambda: db.delete("a")):
            with self.assertRaisesRegex(StorageError, "is closed"):
                use()
        self.assertEqual(len(records(self.dbdir)), 1)

    def test_leftover_temporaries_of_ended_writers_are_removed_when_opened(self):
        leftover = leftover_temporary(self.dbdir)
        live = leftover_temporary(self.dbdir, "1")  # process 1 always runs: it may still be writing
        StorageFilesystem(self.dbdir, compress=True)
        self.assertFalse(os.path.exists(leftover))
        self.assertTrue(os.path.exists(live))


class BatchCommandTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.db = StorageFilesystem(self.dbdir, compress=True)
        self.ctx = ContextImp(db=self.db)
        asyncio.run(self.ctx.init(None))
        self.ran = []
        for job_id in ("intro", "intro-2", "broken", "outro"):
            self.ctx.comp(self.run_job, job_id, job_id=job_id)

    def run_job(self, job_id):
        self.ran.append(job_id)
        if job_id == "broken":
            raise ValueError("bad snippet")

    def cmd(self, text):
        return captured(asyncio.run, self.ctx.batch_command(None, text))

    def states(self):
        return {j: kestrun.get_state(j, self.db) for j in self.ctx.job_ids()}

    def test_blank_commands_do_nothing(self):
        for text in ("", "   ", "\t\n"):
            with self.subTest(text=text):
                self.assertEqual(self.cmd(text), (0, "", ""))
        self.assertEqual(records(self.dbdir), [])

    def test_errors_are_one_line_and_non_zero(self):
        cases = [
            ("mke", "kestrun: unknown command 'mke'; try 'help'"),
            ("ls zz", "kestrun: no job matches 'zz'"),
            ("make intro zz*", "kestrun: no job matches 'zz*'"),
            ("details nothing", "kestrun: no job matches 'nothing'"),
            ("remake", "kestrun: remake needs at least one job"),
            ("ls 'unclosed", "kestrun: cannot read the command: No closing quotation"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.assertEqual(self.cmd(text), (1, "", message + "\n"))
        self.assertEqual(self.ran, [])

    def test_ls_lists_identifiers_and_states(self):
        mark_as_done("outro", self.db, None)
        cases = [
            ("ls", "intro: not started\nintro-2: not started\nbroken: not started\noutro: done\n"),
            ("ls 'intro*'", "intro: not started\nintro-2: not started\n"),
            ("ls outro intro", "intro: not started\noutro: done\n"),
            ("ls intro?2", "intro-2: not started\n"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(self.cmd(text), (0, expected, ""))

    def test_make_reports_failure_by_exit_code(self):
        rc, out, err = self.cmd("make")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err.splitlines()[-1], "made 4 jobs: 3 done, 1 failed")
        self.assertEqual(self.ran, ["intro", "intro-2", "broken", "outro"])
        self.assertEqual(self.cmd("make intro*")[0], 0)
        self.assertEqual(self.ran, ["intro", "intro-2", "broken", "outro"])
        self.assertEqual(self.cmd("make broken")[0], 1)
        self.assertEqual(self.ran[-1], "broken")

    def test_remake_runs_done_jobs_again(self):
        self.cmd("make intro")
        rc, _, err = self.cmd("remake intro")
        self.assertEqual(rc, 0)
        self.assertEqual(self.ran, ["intro", "intro"])
        self.assertEqual(PROGRESS.match(err.splitlines()[0]).groups(), ("1", "1", "intro", "done"))

    def test_clean_marks_not_started(self):
        self.cmd("make")
        self.assertEqual(self.cmd("clean 'intro*'")[0], 0)
        self.assertEqual(self.states(), {"intro": "not started", "intro-2": "not started",
                                         "broken": "failed", "outro": "done"})
        self.assertEqual(self.cmd("clean")[0], 0)
        self.assertEqual(set(self.states().values()), {"not started"})

    def test_details_shows_state_and_error(self):
        self.cmd("make")
        rc, out, err = self.cmd("details broken")
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith("job: broken\nstate: failed\n"), out)
        self.assertIn("error:\nTraceback (most recent call last):", out)
        self.assertIn("ValueError: bad snippet", out)
        rc, out, _ = self.cmd("details outro")
        self.assertEqual(rc, 0)
        self.assertNotIn("error", out)
        self.assertIn("state: done", out)

    def test_stats_counts_per_state(self):
        self.cmd("make intro broken")
        rc, out, _ = self.cmd("stats")
        self.assertEqual(rc, 0)
        self.assertEqual(out, "not started: 2\nin progress: 0\nfailed: 1\ndone: 1\ntotal: 4\n")

    def test_help_and_quit(self):
        rc, out, _ = self.cmd("help")
        self.assertEqual(rc, 0)
        for name in ("make", "remake", "ls", "clean", "details", "stats", "help", "quit"):
            self.assertRegex(out, rf"(?m)^  {name}\b")
        self.assertEqual(self.cmd("quit"), (0, "", ""))

    def test_damaged_record_is_one_warning_and_the_command_goes_on(self):
        mark_as_done("intro", self.db, None)
        [name] = records(self.dbdir)
        with open(os.path.join(self.dbdir, name), "wb") as f:
            f.write(b"garbage")
        rc, out, err = self.cmd("ls")
        self.assertEqual(rc, 0)
        self.assertEqual(out.splitlines()[0], "intro: not started")
        self.assertEqual(len(err.splitlines()), 1)
        self.assertTrue(err.startswith(f"kestrun: warning: damaged record {os.path.join(self.dbdir, name)} ("), err)


SCRIPT = """
import asyncio, sys
from kestrun import ContextImp, StorageFilesystem

def run(name):
    print("running", name)
    if name == "broken":
        raise ValueError("bad")
    if name == "ctrl-c":
        raise KeyboardInterrupt

ctx = ContextImp(db=StorageFilesystem(sys.argv[1], compress=True))
for name in sys.argv[3:]:
    ctx.comp(run, name, job_id=name)
if sys.argv[2] == "console":
    sys.exit(asyncio.run(ctx.kestrun_console(None)))
sys.exit(asyncio.run(ctx.batch_command(None, sys.argv[2])))
"""


class ProcessTest(TempDirTest):
    def run_script(self, command, *jobs, stdin=""):
        env = dict(os.environ, PYTHONPATH=OUTSIDE + os.pathsep + os.environ.get("PYTHONPATH", ""))
        return subprocess.run([sys.executable, "-c", SCRIPT, self.dbdir, command, *jobs], input=stdin,
                              capture_output=True, text=True, env=env, timeout=60)

    def test_second_process_sees_what_the_first_recorded(self):
        first = self.run_script("make", "a", "broken", "c")
        self.assertEqual(first.returncode, 1, first.stderr)
        self.assertEqual(first.stdout, "running a\nrunning broken\nrunning c\n")
        db = StorageFilesystem(self.dbdir, compress=True)
        self.assertEqual(get_job_cache("broken", db).state, Cache.FAILED)
        self.assertIn("ValueError: bad", get_job_cache("broken", db).error)
        mark_as_notstarted("a", db)
        db.close()  # else the second process finds the database locked
        second = self.run_script("ls", "a", "broken", "c")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout, "a: not started\nbroken: failed\nc: done\n")

    def test_console_reads_commands_until_quit(self):
        proc = self.run_script("console", "a", "b", stdin="ls\nmake\n\nmke\nls\nquit\nclean\n")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.replace("kestrun> ", ""),
                         "a: not started\nb: not started\nrunning a\nrunning b\na: done\nb: done\n")
        self.assertEqual(proc.stdout.count("kestrun> "), 6)
        self.assertIn("kestrun: unknown command 'mke'; try 'help'\n", proc.stderr)
        self.assertIn("made 2 jobs: 2 done, 0 failed\n", proc.stderr)
        self.assertNotIn("marked not started", proc.stderr)

    def test_console_ends_at_end_of_input(self):
        proc = self.run_script("console", "a", stdin="make\nls")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.endswith("a: done\nkestrun> \n"), proc.stdout)

    def test_console_survives_an_interrupted_make(self):
        proc = self.run_script("console", "a", "ctrl-c", "z", stdin="make\nls\nquit\n")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("\ninterrupted\n", proc.stderr)
        self.assertIn("a: done\nctrl-c: failed\nz: not started\n", proc.stdout)
        self.assertNotIn("running z", proc.stdout)


class OutputCaptureTest(unittest.TestCase):
    def setUp(self):
        self.out, self.err = io.StringIO(), io.StringIO()
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        stack.enter_context(contextlib.redirect_stdout(self.out))
        stack.enter_context(contextlib.redirect_stderr(self.err))

    def test_collects_both_streams_and_restores_them(self):
        cap = OutputCapture(None, echo_stdout=False, echo_stderr=False)
        self.assertIsNot(sys.stdout, self.out)
        self.assertIs(cap.old_stdout, self.out)
        self.assertIs(cap.old_stderr, self.err)
        print("to out", 1)
        print("to err", end="", file=sys.stderr)
        sys.stdout.writelines(["ü\r\n", "partial"])
        sys.stdout.flush()
        cap.deactivate()
        self.assertIs(sys.stdout, self.out)
        self.assertIs(sys.stderr, self.err)
        cap.deactivate()
        self.assertIs(sys.stdout, self.out)
        print("after")
        self.assertEqual(cap.get_logged_stdout(), "to out 1\nü\r\npartial")
        self.assertEqual(cap.get_logged_stderr(), "to err")
        self.assertEqual(self.out.getvalue(), "after\n")
        self.assertEqual(self.err.getvalue(), "")

    def test_echo_marks_lines_with_the_prefix(self):
        cases = [("intro", "intro| one\nintro| two\n", "intro| three\n"), ("", "one\ntwo\n", "three\n")]
        for prefix, complete, rest in cases:
            with self.subTest(prefix=prefix):
                self.out.seek(0)
                self.out.truncate()
                cap = OutputCapture(None, prefix=prefix, echo_stderr=False)
                sys.stdout.write("one\ntwo\nthr")
                sys.stdout.write("ee")
                self.assertEqual(self.out.getvalue(), complete)
                cap.deactivate()
                self.assertEqual(self.out.getvalue(), complete + rest)
                self.assertEqual(cap.get_logged_stdout(), "one\ntwo\nthree")

    def test_echo_per_stream(self):
        cap = OutputCapture(None, prefix="p", echo_stdout=False, echo_stderr=True)
        print("out")
        print("err", file=sys.stderr)
        cap.deactivate()
        self.assertEqual((self.out.getvalue(), self.err.getvalue()), ("", "p| err\n"))

    def test_publish_gets_each_line_without_newline(self):
        got_out, got_err = [], []
        cap = OutputCapture(None, echo_stdout=False, echo_stderr=False,
                            publish_stdout=got_out.append, publish_stderr=got_err.append)
        sys.stdout.write("a\n\nb")
        self.assertEqual(got_out, ["a", ""])
        sys.stdout.write("c\nd")
        print("e", file=sys.stderr)
        cap.deactivate()
        self.assertEqual(got_out, ["a", "", "bc", "d"])
        self.assertEqual(got_err, ["e"])

    def test_stream_behaves_like_a_text_file(self):
        cap = OutputCapture(None, echo_stdout=False, echo_stderr=False)
        try:
            stream = sys.stdout
            self.assertFalse(stream.isatty())
            self.assertEqual(stream.encoding, "utf-8")
            self.assertTrue(stream.errors)
            with self.assertRaises(io.UnsupportedOperation):
                stream.fileno()
            with self.assertRaises(TypeError):
                stream.write(b"bytes")
            self.assertEqual(stream.write("four"), 4)
        finally:
            cap.deactivate()
        self.assertEqual(cap.get_logged_stdout(), "four")


if __name__ == "__main__":
    unittest.main()
