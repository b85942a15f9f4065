"""dravel-make end to end, in subprocesses, against the bundled outside packages."""
import os
import signal
import subprocess
import sys
import time
import unittest

import support

PROGRAM = os.path.join(os.environ.get("DRAVEL_BUILD_BIN", ""), "dravel-make")


def dravel_make(*args, cwd=None, input=None):
    return subprocess.run([PROGRAM, *args], cwd=cwd, input=input, capture_output=True, text=True, timeout=300)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@unittest.skipUnless(os.path.exists(PROGRAM), "dravel-make is not built")
class EndToEndTest(support.TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.snippets = os.path.join(self.tmp, "snippets")
        support.write_file(os.path.join(self.snippets, "a", "hello.py"), "print('hello, world')\n")
        support.write_file(os.path.join(self.snippets, "b", "table.py"), "for i in range(3):\n    print(i, i * i)\n")

    def path(self, *parts):
        return os.path.join(self.snippets, *parts)

    def test_make_then_nothing_then_only_the_edited_snippet(self):
        first = dravel_make("-d", self.snippets, "-c", "make")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(read(self.path("a", "hello.texi")), "hello, world\n")
        self.assertEqual(read(self.path("a", "hello.rc")), "0\n")
        self.assertEqual(read(self.path("a", "hello.pyo")), "print('hello, world')")
        self.assertEqual(read(self.path("b", "table.texi")), "0 0\n1 1\n2 4\n")
        self.assertTrue(os.path.isdir(self.path("kestrun")))

        stamp = os.stat(self.path("a", "hello.texi")).st_mtime_ns
        second = dravel_make("-d", self.snippets, "-c", "make")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(os.stat(self.path("a", "hello.texi")).st_mtime_ns, stamp)
        self.assertNotIn("hello: done", second.stderr)

        support.write_file(self.path("a", "hello.py"), "print('hello again')\n")
        third = dravel_make("-d", self.snippets, "-c", "make")
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertEqual(read(self.path("a", "hello.texi")), "hello again\n")
        self.assertIn("hello: done", third.stderr)
        self.assertNotIn("table: done", third.stderr)

    def test_failing_snippet_gives_err_and_nonzero_exit(self):
        support.write_file(self.path("b", "broken.py"), "print('before')\nraise ValueError('on purpose')\n")
        r = dravel_make("-d", self.snippets, "-c", "make")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(read(self.path("b", "broken.tex.inc")), "before\n")
        self.assertEqual(read(self.path("b", "broken.rc")), "1\n")
        err = read(self.path("b", "broken.err"))
        self.assertIn("ValueError: on purpose", err)
        self.assertIn(self.path("b", "broken.py"), err)
        self.assertFalse(os.path.exists(self.path("b", "broken.texi")))
        # The others were still made.
        self.assertEqual(read(self.path("a", "hello.rc")), "0\n")
        self.assertIn("Failed running snippets broken", r.stderr)

    def test_stale_snippet_and_orphaned_results_are_deleted(self):
        stale = support.write_file(self.path("a", "old.py"), "print('old')\n")
        now = time.time()
        os.utime(stale, (now - 120, now - 120))
        for name in ["gone.texi", "gone.rc", "gone.err", "gone.pyo", "gone.tex.inc"]:
            support.write_file(self.path("b", name), "x\n")
        r = dravel_make("-d", self.snippets, "-c", "make")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(stale))
        self.assertEqual(sorted(n for n in os.listdir(self.path("b")) if n.startswith("gone")), ["gone.tex.inc"])
        self.assertIn("Is this an old file? deleting", r.stderr)
        self.assertIn("Found 3 snippets in directory " + self.snippets, r.stderr)

    def test_console_through_standard_input(self):
        r = dravel_make("-d", self.snippets, input="ls\nmake\nls hel*\nquit\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("hello: not started", r.stdout)
        self.assertIn("hello: done", r.stdout)
        self.assertEqual(read(self.path("a", "hello.texi")), "hello, world\n")

    def test_bad_command_line_is_one_line_and_status_1(self):
        for args, text in [(["x"], "Spurious arguments: ['x']"), (["--nope"], "no such option: --nope")]:
            with self.subTest(args=args):
                r = dravel_make("-d", self.snippets, *args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertFalse(os.path.exists(self.path("kestrun")))

    def test_help_exits_0(self):
        r = dravel_make("-h")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Directory containing snippets.", r.stdout)
        self.assertIn("Kestrun command", r.stdout)

    def test_unexpected_error_is_a_traceback_and_status_2(self):
        # A file where the database directory must go: opening the database fails.
        support.write_file(self.path("kestrun"), "not a directory\n")
        r = dravel_make("-d", self.snippets, "-c", "make")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("Traceback", r.stderr)

    def test_interrupt_during_the_pause_ends_the_program_as_sigint(self):
        proc = subprocess.Popen([PROGRAM, "-d", self.snippets, "-c", "make"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        # The directory build is done once its log line is out; the 4-second pause follows.
        line = proc.stderr.readline()
        self.assertIn("Found 2 snippets", line)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertIn("KeyboardInterrupt", err)
        self.assertFalse(os.path.exists(self.path("a", "hello.texi")))

    def test_snippet_interrupted_is_recorded_and_stops_the_make(self):
        support.write_file(self.path("a", "hello.py"), "print('partial')\nraise KeyboardInterrupt\n")
        r = dravel_make("-d", self.snippets, "-c", "make")
        self.assertEqual(r.returncode, -signal.SIGINT, r.stderr)
        self.assertEqual(read(self.path("a", "hello.rc")), "1\n")
        self.assertEqual(read(self.path("a", "hello.tex.inc")), "partial\n")
        self.assertIn("KeyboardInterrupt", read(self.path("a", "hello.err")))
        # The make stopped there: no job was made after the interrupted one.
        self.assertIn("hello: interrupted", r.stderr)
        self.assertNotIn("table: done", r.stderr.split("hello: interrupted", 1)[1])

    def test_run_as_module(self):
        r = subprocess.run([sys.executable, "-m", "dravel.make.main", "-d", self.snippets, "-c", "make"],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.path("a", "hello.texi")), "hello, world\n")


if __name__ == "__main__":
    unittest.main()
