"""Job.run: a snippet run under output capture, its result files, and every way it can fail."""
import contextlib
import io
import json
import os
import sys
import traceback
import unittest
from unittest import mock

import dravel.make.job as job_module
from dravel.make.job import DONE_UPTODATE, FAILED, Job

from support import TempDirTestCase, run_python, write_file

RESULT_EXTS = ("rc", "texi", "pyo", "tex.inc", "err")


class RecordingLogger:
    def __init__(self):
        self.calls = []

    def __getattr__(self, level):
        return lambda *args, **data: self.calls.append((level, args, data))


class RunTestCase(TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.log = RecordingLogger()
        patcher = mock.patch.object(job_module, "logger", self.log)
        patcher.start()
        self.addCleanup(patcher.stop)
        # The capture echoes standard error to the stream in place when it starts.
        self.echo = io.StringIO()
        redirect = contextlib.redirect_stderr(self.echo)
        redirect.__enter__()
        self.addCleanup(redirect.__exit__, None, None, None)

    def job(self, source, name="snip"):
        write_file(os.path.join(self.tmp, name + ".py"), source)
        return Job(self.tmp, name, os.path.join(self.tmp, name + ".py"))

    def path(self, ext, name="snip"):
        return os.path.join(self.tmp, "%s.%s" % (name, ext))

    def text(self, ext, name="snip"):
        with open(self.path(ext, name), "rb") as f:
            return f.read().decode("utf-8")

    def results(self, name="snip"):
        return {ext: self.text(ext, name) for ext in RESULT_EXTS if os.path.isfile(self.path(ext, name))}

    def succeed_once(self, name="snip"):
        """Leave the files of a successful earlier run."""
        self.job("print('earlier')", name).run()
        self.assertEqual(set(self.results(name)), {"rc", "texi", "pyo"})

    def run_failing(self, job, exc_type=BaseException):
        """The exception run() raised, with its traceback (assertRaises would drop it)."""
        try:
            job.run()
        except BaseException as e:  # noqa: B902 - interrupts and exit requests included
            self.assertIsInstance(e, exc_type)
            return e
        self.fail("run() returned")

    def global_of_snippets(self, name):
        return vars(job_module).pop(name)


class SuccessTest(RunTestCase):
    def test_success_writes_output_source_and_rc_and_removes_failure_files(self):
        write_file(self.path("tex.inc"), "old output")
        write_file(self.path("err"), "old error")
        source = "\n\nimport sys\nprint('hello é')\nprint('to err', file=sys.stderr)\n\n"
        job = self.job(source)
        before = dict(vars(job))
        self.assertIsNone(job.run())
        self.assertEqual(self.results(), {"texi": "hello é\n", "pyo": source.strip(), "rc": "0\n"})
        self.assertEqual(vars(job), before)  # run sets no attribute
        self.assertEqual(Job(self.tmp, "snip", "").status, DONE_UPTODATE)
        self.assertEqual(self.log.calls, [])
        # Standard error is echoed under the base name, standard output is not.
        self.assertEqual(self.echo.getvalue(), "snip| to err\n")

    def test_what_a_snippet_sees(self):
        job = self.job("""
import sys
print(list(locals())[:4])
print(self.basename, pycode == open(self.pyfile).read().strip())
print(type(cap).__name__, pycode_compiled.co_filename == self.pyfile)
print(__name__, globals() is vars(sys.modules["dravel.make.job"]))
print(os.path.basename(self.pyfile), traceback.__name__, Job.__name__)
if __name__ == "__main__":
    print("main block")
self = pycode = cap = None
""")
        job.run()
        self.assertEqual(self.text("texi").splitlines(), [
            "['self', 'pycode', 'cap', 'pycode_compiled']",
            "snip True", "Capture True", "dravel.make.job True", "snip.py traceback Job"])
        # Rebinding self, pycode and cap in the snippet does not change what run goes on to use.
        self.assertTrue(self.text("pyo").startswith("import sys"))
        self.assertEqual(self.text("rc"), "0\n")

    def test_global_binding_is_seen_by_a_later_snippet(self):
        self.addCleanup(vars(job_module).pop, "SHARED", None)
        self.job("global SHARED\nSHARED = 41", "first").run()
        self.job("print(SHARED + 1)", "second").run()
        self.assertEqual(self.text("texi", "second"), "42\n")

    def test_compile_and_eval_are_the_interpreters_own(self):
        for name in ("compile", "eval"):
            setattr(job_module, name, lambda *a, **k: 1 / 0)
            self.addCleanup(delattr, job_module, name)
        self.job("print('ran')").run()
        self.assertEqual(self.text("texi"), "ran\n")


class ScopeTest(RunTestCase):
    def test_top_level_names_are_local_to_the_snippet(self):
        cases = [
            ("function", "x = 1\ndef f():\n    return x\nf()"),
            ("class body", "x = 1\nclass C:\n    y = x"),
            ("comprehension body", "x = 1\nprint([x for i in range(1)])"),
            ("outermost iterable", "x = [1]\nprint([i for i in x])"),
            ("top level", "x = 1\nprint(x)"),
        ]
        for label, source in cases:
            with self.subTest(label):
                # What Python does with separate global and local namespaces.
                try:
                    with contextlib.redirect_stdout(io.StringIO()):
                        exec(compile(source, "<py>", "exec"), {}, {})
                    expected = None
                except NameError:
                    expected = NameError
                job = self.job(source)
                if expected is None:
                    job.run()
                    self.assertEqual(self.text("rc"), "0\n")
                else:
                    self.run_failing(job, NameError)
                    self.assertEqual(self.text("rc"), "1\n")
                    self.assertTrue(self.text("err").endswith("NameError: name 'x' is not defined\n"))

    def test_future_features_of_the_caller_are_not_inherited(self):
        write_file(os.path.join(self.tmp, "snip.py"), "def f(x: undefined_name):\n    pass\nprint('defined')")
        r = run_python("""
            from __future__ import annotations
            import sys
            from dravel.make.job import Job
            try:
                Job(sys.argv[1], "snip", "").run()
            except NameError as e:
                print("NameError", e)
            """, self.tmp)
        self.assertEqual(r.stdout, "NameError name 'undefined_name' is not defined\n", r.stderr)

    def test_line_numbers_are_the_files_own_while_the_text_stays_stripped(self):
        # (label, text in front of the code, line of `def f` in the file)
        cases = [("blank lines", "\n\n   \n", 4), ("carriage returns and tabs", "\r\n\t\r\n", 3),
                 ("nothing stripped", "", 1)]
        body = ("def f():\n    return 1\nprint(f.__code__.co_firstlineno)\n"
                "from dravel import write_source\nwrite_source(f)\nraise ValueError('x')\n\n")
        for label, front, line in cases:
            with self.subTest(label):
                job = self.job(front + body)
                self.run_failing(job, ValueError)
                self.assertEqual(self.text("tex.inc"),
                                 "%d\n\\begin{verbatim}\ndef f():\n    return 1\n\\end{verbatim}%%\n" % line)
                err = self.text("err")
                self.assertIn('File "%s", line %d, in <module>\n    raise ValueError(\'x\')\n' % (job.pyfile, line + 5),
                              err)
                # What ran, what is logged and what is kept stay the stripped text.
                self.assertEqual(self.log.calls[-1][2], {"pycode": body.strip()})
                write_file(self.path("texi"), "")
                write_file(self.path("rc"), "0\n")
                write_file(self.path("pyo"), body.strip())
                self.assertEqual(Job(self.tmp, "snip", "").status, DONE_UPTODATE)

    def test_syntax_error_line_is_the_files_own(self):
        job = self.job("\n\nprint('never')\nx = = 1\n")
        self.run_failing(job, SyntaxError)
        self.assertIn('File "%s", line 4\n    x = = 1\n' % job.pyfile, self.text("err"))

    def test_no_shift_when_the_file_does_not_hold_the_text_that_ran(self):
        # `contents` rebound: the text that runs is not the file's, so its own lines count.
        write_file(self.path("py"), "\n\n\nprint('in the file')\n")
        self.addCleanup(setattr, job_module, "contents", job_module.contents)
        job_module.contents = lambda f: "import sys\nprint(sys._getframe().f_lineno)"
        Job(self.tmp, "snip", self.path("py")).run()
        self.assertEqual(self.text("texi"), "2\n")


class FailureTest(RunTestCase):
    def test_failure_is_logged_recorded_and_the_same_exception_raised(self):
        self.succeed_once()
        source = ("import sys\nprint('out é')\nprint('warn', file=sys.stderr)\n"
                  "global RAISED\nRAISED = ValueError('boom')\nraise RAISED")
        job = self.job(source)
        exc = self.run_failing(job, ValueError)
        self.assertIs(exc, self.global_of_snippets("RAISED"))
        self.assertEqual(traceback.extract_tb(exc.__traceback__)[-1][:3], (job.pyfile, 6, "<module>"))
        self.assertEqual(self.log.calls, [("error", ("Failed running snippets snip",), {"pycode": source})])
        results = self.results()
        self.assertEqual(set(results), {"tex.inc", "err", "rc"})
        self.assertEqual(results["tex.inc"], "out é\n")
        self.assertEqual(results["rc"], "1\n")
        err = results["err"]
        self.assertTrue(err.startswith("warn\n\nTraceback (most recent call last):\n"), err)
        self.assertIn('File "%s", line 6, in <module>\n    raise RAISED\n' % job.pyfile, err)
        self.assertTrue(err.endswith("\nValueError: boom\n"), err)
        self.assertNotIn("Failed running", err)
        self.assertEqual(Job(self.tmp, "snip", "").status, FAILED)

    def test_interrupts_and_exit_requests_are_failures_and_go_on(self):
        for source, exc_type, last_line in [("import sys\nsys.exit(0)", SystemExit, "SystemExit: 0"),
                                            ("raise KeyboardInterrupt", KeyboardInterrupt, "KeyboardInterrupt")]:
            with self.subTest(exc_type.__name__):
                self.succeed_once()
                exc = self.run_failing(self.job(source), exc_type)
                self.assertIs(type(exc), exc_type)
                self.assertEqual(set(self.results()), {"tex.inc", "err", "rc"})
                self.assertEqual(self.text("rc"), "1\n")
                self.assertEqual(self.text("err").splitlines()[-1], last_line)

    def test_syntax_error_names_the_source_path(self):
        job = self.job("print('never')\nx = = 1\n")
        self.run_failing(job, SyntaxError)
        self.assertEqual(self.text("tex.inc"), "")
        err = self.text("err")
        self.assertIn('File "%s", line 2\n' % job.pyfile, err)
        self.assertTrue(err.endswith("SyntaxError: invalid syntax\n"), err)

    def test_error_text_is_ascii_without_escapes_while_output_keeps_its_characters(self):
        source = ("import sys\nprint('Grüße')\n"
                  "print('\\x1b[31mrot\\x1b[0m ü \\udcff', file=sys.stderr)\nraise ValueError('ß')")
        self.run_failing(self.job(source), ValueError)
        self.assertEqual(self.text("tex.inc"), "Grüße\n")
        with open(self.path("err"), "rb") as f:
            err = f.read()
        self.assertTrue(err.isascii())
        self.assertTrue(err.startswith(b"rot ? ?\n\nTraceback"), err)
        self.assertTrue(err.endswith(b"ValueError: ?\n"), err)

    def test_missing_source_at_run_time_changes_nothing(self):
        self.succeed_once()
        job = Job(self.tmp, "snip", "")
        os.unlink(job.pyfile)
        before = self.results()
        self.run_failing(job, FileNotFoundError)
        self.assertEqual(self.results(), before)
        self.assertEqual(self.log.calls, [])


class FailingFileOperationTest(RunTestCase):
    def test_failed_success_write_goes_to_the_failure_path(self):
        real = job_module.write_to_file
        full = OSError("disk full")

        def write_to_file(filename, what):
            if filename.endswith(".pyo"):
                raise full
            real(filename, what)

        job = self.job("print('x')")
        with mock.patch.object(job_module, "write_to_file", write_to_file):
            exc = self.run_failing(job, OSError)
        self.assertIs(exc, full)
        self.assertEqual(self.results()["tex.inc"], "x\n")
        self.assertEqual(set(self.results()), {"tex.inc", "err", "rc"})  # the .texi of step 7 deleted again
        self.assertEqual(self.text("rc"), "1\n")
        self.assertTrue(self.text("err").endswith("OSError: disk full\n"))
        self.assertEqual(len(self.log.calls), 1)

    def test_pyo_path_is_a_directory(self):
        os.mkdir(self.path("pyo"))
        job = self.job("print('x')")
        exc = self.run_failing(job, IsADirectoryError)
        # Writing the .pyo failed; the failure path then failed to delete it, so it stopped there.
        self.assertEqual(exc.filename, self.path("pyo"))
        self.assertIsInstance(exc.__context__, IsADirectoryError)
        self.assertIsNone(exc.__context__.__context__)
        self.assertEqual(self.results(), {"texi": "x\n"})
        self.assertEqual(len(self.log.calls), 1)

    def test_failing_write_on_the_failure_path_carries_the_snippet_error(self):
        self.succeed_once()
        os.mkdir(self.path("err"))
        exc = self.run_failing(self.job("print('y')\nglobal RAISED\nRAISED = ValueError('v')\nraise RAISED"), OSError)
        self.assertIs(exc.__context__, self.global_of_snippets("RAISED"))
        results = self.results()
        self.assertEqual(results["rc"], "0\n")  # not reached: keeps the earlier success
        self.assertEqual(results["tex.inc"], "y\n")
        self.assertNotIn("texi", results)
        self.assertNotIn("pyo", results)


class KilledSuccessTest(TempDirTestCase, unittest.TestCase):
    """A successful run killed at any of its file operations: the next build ends with exactly
    the files of a success, remaking the snippet where it must."""

    # The run, in its own process, dies (os._exit) at file operation N: a write or an unlink.
    KILLED_RUN = '''
        import json, os, sys
        import dravel.make.job as job_module
        from dravel.make.job import Job
        directory, kill_at = sys.argv[1], int(sys.argv[2])
        done = []

        def counted(what, operation):
            def step(*args):
                if len(done) + 1 == kill_at:
                    os._exit(9)
                done.append([what, os.path.basename(args[-1] if what == "write" else args[0])])
                return operation(*args)
            return step

        job_module.write_ustring_to_utf8_file = counted("write", job_module.write_ustring_to_utf8_file)
        os.unlink = counted("unlink", os.unlink)
        Job(directory, "snip", os.path.join(directory, "snip.py")).run()
        print(json.dumps(done))
    '''

    NEXT_BUILD = '''
        import os, sys
        from kestrun import ContextImp, StorageFilesystem
        from dravel.make.meat import dravel_make
        db = StorageFilesystem(os.path.join(sys.argv[1], "kestrun"), compress=True)
        context = ContextImp(db)
        dravel_make(context, db, sys.argv[1])
        sys.exit(0 if context.make() else 1)
    '''

    SUCCESS = {"snip.py": "print('new')\n", "snip.texi": "new\n", "snip.pyo": "print('new')", "snip.rc": "0\n"}

    def test_kill_at_each_file_operation(self):
        before_states = {
            "after a failure": {"snip.rc": "1\n", "snip.tex.inc": "old\n", "snip.err": "old error\n"},
            "after an older success": {"snip.rc": "0\n", "snip.texi": "old\n", "snip.pyo": "print('old')"},
            "never run": {},
        }
        for label, before in before_states.items():
            operations = None
            for kill_at in range(1, 10):
                with self.subTest(label, kill_at=kill_at):
                    snips = os.path.join(self.tmp, label.replace(" ", "_"), str(kill_at))
                    directory = os.path.join(snips, "ch")
                    write_file(os.path.join(directory, "snip.py"), "print('new')\n")
                    for name, text in before.items():
                        write_file(os.path.join(directory, name), text)
                    run = run_python(self.KILLED_RUN, directory, str(kill_at))
                    if run.returncode == 0:
                        operations = json.loads(run.stdout.splitlines()[-1])
                    else:
                        self.assertEqual(run.returncode, 9, run.stderr)
                    build = run_python(self.NEXT_BUILD, snips)
                    self.assertEqual(build.returncode, 0, build.stderr)
                    files = {}
                    for name in os.listdir(directory):
                        with open(os.path.join(directory, name), encoding="utf-8") as f:
                            files[name] = f.read()
                    self.assertEqual(files, self.SUCCESS)
                if operations is not None:
                    break
            # Every operation of the success was a kill point; the failure files go before the .rc.
            self.assertEqual(kill_at, len(operations) + 1)
            self.assertEqual(operations[-1], ["write", "snip.rc"])
            removed = [name for what, name in operations if what == "unlink"]
            self.assertEqual(removed, [n for n in ("snip.tex.inc", "snip.err") if n in before])


class FakeCapture:
    """A capture whose stop raises: what happens when leaving the capture fails."""
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.exits = []
        FakeCapture.made.append(self)

    def go(self):
        cap = self

        class Manager:
            def __enter__(self):
                return None

            def __exit__(self, *exc):
                cap.exits.append((exc, sys.exc_info()[1]))
                raise RuntimeError("stop failed")
        return Manager()

    def get_logged_stdout(self):
        return "collected"

    def get_logged_stderr(self):
        return ""


class LeavingCaptureTest(RunTestCase):
    def setUp(self):
        super().setUp()
        FakeCapture.made = []
        patcher = mock.patch.object(job_module, "Capture", FakeCapture)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_capture_is_made_with_the_base_name_and_echo_flags(self):
        self.run_failing(self.job("pass", "name"), RuntimeError)
        [cap] = FakeCapture.made
        self.assertEqual(list(cap.kwargs.items()), [("prefix", "name"), ("echo_stdout", False), ("echo_stderr", True)])

    def test_exit_failure_after_a_clean_snippet_is_the_failure(self):
        exc = self.run_failing(self.job("pass"), RuntimeError)
        self.assertIsNone(exc.__context__)
        self.assertEqual(FakeCapture.made[0].exits, [((None, None, None), None)])
        self.assertEqual(self.results(), {"tex.inc": "collected", "rc": "1\n",
                                          "err": self.text("err")})

    def test_exit_gets_the_snippet_exception_while_it_is_handled(self):
        exc = self.run_failing(self.job("global RAISED\nRAISED = ValueError('v')\nraise RAISED"), RuntimeError)
        raised = self.global_of_snippets("RAISED")
        self.assertIs(exc.__context__, raised)
        [(args, handled)] = FakeCapture.made[0].exits
        self.assertEqual(args[:2], (ValueError, raised))
        self.assertIs(args[2], raised.__traceback__)
        self.assertIs(handled, raised)
        self.assertTrue(self.text("err").endswith("RuntimeError: stop failed\n"))


if __name__ == "__main__":
    unittest.main()
