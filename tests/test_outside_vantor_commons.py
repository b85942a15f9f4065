"""Tests of the vantor_commons stand-in: logging, atomic writes, escapes, exit codes."""

import contextlib
import logging
import os
import random
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

import support
from vantor_commons import fs
from vantor_commons.cmds import ExitCode
from vantor_commons.fs import DirPath, write_ustring_to_utf8_file
from vantor_commons.logs import VLogger
from vantor_commons.text import remove_escapes

OUTSIDE = os.path.dirname(os.path.dirname(os.path.abspath(fs.__file__)))


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


class VLoggerRecordTest(unittest.TestCase):
    def setUp(self):
        # A configured root keeps VLogger from adding its stderr fallback here.
        self.root_handler = logging.NullHandler()
        logging.getLogger().addHandler(self.root_handler)
        self.addCleanup(logging.getLogger().removeHandler, self.root_handler)
        self.name = f"test.vlogger.{self.id()}"
        self.logger = logging.getLogger(self.name)
        self.logger.setLevel(logging.DEBUG)
        self.logger.propagate = False
        self.records = _Records()
        self.logger.addHandler(self.records)
        self.addCleanup(self.logger.removeHandler, self.records)
        self.vlog = VLogger(self.name)

    def only_record(self):
        self.assertEqual(len(self.records.records), 1)
        record = self.records.records[0]
        self.assertFalse(record.args)
        self.assertEqual(record.getMessage(), record.msg)
        return record

    def test_keyword_data_follow_the_text_one_per_line(self):
        self.vlog.info("snippet ran", path="a/b.py", lines=3)
        self.assertEqual(self.only_record().msg, "snippet ran\npath: a/b.py\nlines: 3")

    def test_values_are_str_not_repr_and_multiline_values_are_kept(self):
        self.vlog.error("failed", reason="it's\nbroken", where=os.path.join("x", "y"))
        self.assertEqual(self.only_record().msg, "failed\nreason: it's\nbroken\nwhere: " + os.path.join("x", "y"))

    def test_percent_signs_are_not_formatting(self):
        self.vlog.info("100% of %s done", ratio="50%d")
        self.assertEqual(self.only_record().getMessage(), "100% of %s done\nratio: 50%d")

    def test_each_method_logs_at_its_level(self):
        cases = [
            ("debug", logging.DEBUG),
            ("info", logging.INFO),
            ("warn", logging.WARNING),
            ("warning", logging.WARNING),
            ("error", logging.ERROR),
        ]
        for method, level in cases:
            with self.subTest(method=method):
                self.records.records.clear()
                getattr(self.vlog, method)("text", k="v")
                record = self.only_record()
                self.assertEqual(record.levelno, level)
                self.assertEqual(record.msg, "text\nk: v")

    def test_record_names_the_caller(self):
        self.vlog.info("here")
        self.assertEqual(self.only_record().funcName, "test_record_names_the_caller")

    def test_module_greetings_are_debug_records(self):
        self.vlog.hello_module("dravelmod", "/opt/mod.so", "1.2.3", "2024-05-01")
        self.vlog.hello_module_finished("dravelmod")
        hello, ready = self.records.records
        self.assertEqual({hello.levelno, ready.levelno}, {logging.DEBUG})
        for piece in ("dravelmod", "/opt/mod.so", "1.2.3", "2024-05-01", "starting"):
            self.assertIn(piece, hello.msg)
        self.assertEqual(ready.msg, "module dravelmod ready")
        self.assertFalse(hello.args or ready.args)


def run_python(code, **kwargs):
    env = dict(os.environ, PYTHONPATH=OUTSIDE)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=60, **kwargs)


class VLoggerFallbackTest(unittest.TestCase):
    def test_unconfigured_logging_shows_info_and_up_on_stderr(self):
        proc = run_python("""
            from vantor_commons.logs import VLogger
            log = VLogger("dravel.test")
            log.debug("hidden")
            log.info("shown 100%", file="x.py")
            VLogger("dravel.test").error("once")
        """)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "dravel.test: INFO: shown 100%\nfile: x.py\ndravel.test: ERROR: once\n")
        self.assertEqual(proc.stdout, "")

    def test_configured_logging_gets_no_extra_handler(self):
        proc = run_python("""
            import logging, sys
            logging.basicConfig(stream=sys.stdout, format="%(levelname)s|%(name)s|%(message)s", level=logging.INFO)
            from vantor_commons.logs import VLogger
            VLogger("dravel.test").warn("careful")
        """)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "WARNING|dravel.test|careful\n")
        self.assertEqual(proc.stderr, "")

    def test_logging_configured_after_the_logger_was_made_takes_over(self):
        # Module-level loggers exist before the application sets logging up.
        proc = run_python("""
            import logging, sys
            from vantor_commons.logs import VLogger
            log = VLogger("dravel.test")
            log.info("before")
            logging.basicConfig(stream=sys.stdout, format="%(levelname)s|%(message)s")
            log.info("after")
        """)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "dravel.test: INFO: before\n")
        self.assertEqual(proc.stdout, "INFO|after\n")

    def test_fallback_goes_through_a_replaced_streamhandler_emit(self):
        # Hosts capture log output by replacing StreamHandler.emit and
        # writing record.msg themselves.
        proc = run_python("""
            import logging
            from vantor_commons.logs import VLogger
            log = VLogger("dravel.test")
            seen = []
            logging.StreamHandler.emit = lambda self, record: seen.append((record.msg, record.args))
            log.info("a %s b", n=1)
            print(seen)
        """)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "[('a %s b\\nn: 1', ())]\n")
        self.assertEqual(proc.stderr, "")


class AtomicWriteTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.path = os.path.join(self.dir, "out.txt")

    def read(self):
        with open(self.path, "rb") as f:
            return f.read()

    def test_file_holds_the_text_as_utf8_bytes_exactly(self):
        cases = ["", "plain\n", "crlf\r\nstays\r\n", "no newline", "ünïcødé ✓ 𝄞\n"]
        for text in cases:
            with self.subTest(text=text):
                write_ustring_to_utf8_file(text, self.path)
                self.assertEqual(self.read(), text.encode("utf-8"))
                self.assertEqual(os.listdir(self.dir), ["out.txt"])

    def test_replaces_old_content_and_keeps_its_mode(self):
        with open(self.path, "w") as f:
            f.write("old content that is longer\n")
        os.chmod(self.path, 0o640)
        write_ustring_to_utf8_file("new\n", self.path)
        self.assertEqual(self.read(), b"new\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o640)

    def test_new_file_honours_the_umask(self):
        old = os.umask(0o027)
        try:
            write_ustring_to_utf8_file("x", self.path)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o640)

    def test_accepts_path_objects(self):
        import pathlib
        write_ustring_to_utf8_file("p", pathlib.Path(self.path))
        self.assertEqual(self.read(), b"p")

    def test_failure_leaves_old_file_and_no_temporary(self):
        def failing_replace(src, dst):
            raise OSError("disk went away")

        cases = [
            ("replace fails", "new text", mock.patch.object(os, "replace", failing_replace), OSError),
            ("write fails", "new text", mock.patch.object(os, "fsync", side_effect=OSError("no space")), OSError),
        ]
        for label, text, patch, error in cases:
            with self.subTest(label):
                with open(self.path, "w") as f:
                    f.write("old\n")
                with patch, self.assertRaises(error):
                    write_ustring_to_utf8_file(text, self.path)
                self.assertEqual(self.read(), b"old\n")
                self.assertEqual(os.listdir(self.dir), ["out.txt"])

    def test_lone_surrogates_are_written_as_backslash_escapes(self):
        cases = [
            ("bad \udc80 surrogate\n", b"bad \\udc80 surrogate\n"),
            ("\ud83d\ude00 apart", b"\\ud83d\\ude00 apart"),
            ("mixed \ud800 and \u00fc", b"mixed \\ud800 and \xc3\xbc"),
        ]
        for text, expected in cases:
            with self.subTest(text=ascii(text)):
                write_ustring_to_utf8_file(text, self.path)
                self.assertEqual(self.read(), expected)
                self.assertEqual(os.listdir(self.dir), ["out.txt"])

    def test_any_name_the_file_system_takes_is_writable(self):
        for name in ["n" * 237, "x" * 255, "\u00e9" * 127 + "a"]:
            with self.subTest(length=len(name.encode())):
                path = os.path.join(self.dir, name)
                write_ustring_to_utf8_file("long\n", path)
                write_ustring_to_utf8_file("again\n", path)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"again\n")
                self.assertEqual(sorted(os.listdir(self.dir)), [name])
                os.unlink(path)

    def test_stale_temporaries_are_those_of_ended_writers(self):
        dead = support.ended_pid()
        names = {
            f".wtmp-{dead}-0123abcd.tmp": False,           # its writer has ended
            f".wtmp-{os.getpid()}-0123abcd.tmp": False,    # an earlier process with this one's number
            ".wtmp-1-0123abcd.tmp": True,                 # process 1 runs: it may still be writing
            ".wtmp-99999999999999999999-0123abcd.tmp": False,  # no process has that number
            ".out.txt.k3j4l5m6.tmp": True,                # not this writer's
            ".wtmp-12-notours.tmp": True,
        }
        for name in names:
            with open(os.path.join(self.dir, name), "w") as f:
                f.write("partial")
        removed = fs.remove_stale_temporaries(self.dir)
        self.assertEqual(sorted(os.path.basename(p) for p in removed), sorted(n for n, kept in names.items() if not kept))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(n for n, kept in names.items() if kept))

    def test_a_write_killed_at_any_moment_leaves_nothing_a_later_write_does_not_remove(self):
        # Large texts keep the temporary on disk for most of each write.
        code = textwrap.dedent("""
            import sys
            from vantor_commons.fs import write_ustring_to_utf8_file
            texts = ["a" * 2_000_000, "b" * 2_000_000]
            print("writing", flush=True)
            n = 0
            while True:
                write_ustring_to_utf8_file(texts[n % 2], sys.argv[1])
                n += 1
        """)
        env = dict(os.environ, PYTHONPATH=OUTSIDE + os.pathsep + os.environ.get("PYTHONPATH", ""))
        rng = random.Random()
        killed_with_leftover = 0
        for _ in range(60):
            proc = subprocess.Popen([sys.executable, "-c", code, self.path], stdout=subprocess.PIPE, text=True,
                                    env=env)
            with proc:
                self.assertEqual(proc.stdout.readline(), "writing\n")
                time.sleep(rng.uniform(0, 0.05))
                proc.kill()
            if any(n.startswith(".") for n in os.listdir(self.dir)):
                killed_with_leftover += 1
                if killed_with_leftover == 5:
                    break
        self.assertGreater(killed_with_leftover, 0, "no kill landed inside a write")
        subprocess.run([sys.executable, "-c", code.replace("while True", "while n < 1"), self.path], env=env,
                       check=True, capture_output=True, timeout=60)
        self.assertEqual(os.listdir(self.dir), ["out.txt"])
        self.assertIn(self.read()[:1], (b"a", b"b"))

    def test_rejects_non_str(self):
        for value in (b"bytes", None, 3):
            with self.subTest(value=value), self.assertRaises(TypeError):
                write_ustring_to_utf8_file(value, self.path)
        self.assertFalse(os.path.exists(self.path))

    def test_dirpath_is_a_str(self):
        self.assertEqual(DirPath("/some/dir"), "/some/dir")
        self.assertIsInstance(DirPath("d"), str)


class RemoveEscapesTest(unittest.TestCase):
    def test_table(self):
        cases = [
            ("plain text\n", "plain text\n"),
            ("\x1b[31mred\x1b[0m", "red"),
            ("\x1b[1;32;40mbold\x1b[m", "bold"),
            ("line\x1b[0K\n", "line\n"),
            ("\x1b[?25lhidden cursor\x1b[?25h", "hidden cursor"),
            ("\x1b[2J\x1b[H", ""),
            ("\x1b]0;title\x07after", "after"),
            ("\x1b]8;;http://x.example/\x1b\\link\x1b]8;;\x1b\\", "link"),
            ("\x1b(Bcharset", "charset"),
            ("\x1bcreset", "reset"),
            ("\x1b7saved\x1b8", "saved"),
            ("tabs\tand\r\nbell\x07stay", "tabs\tand\r\nbell\x07stay"),
            ("ünïcødé [31m not an escape", "ünïcødé [31m not an escape"),
            ("a\x1b[38;5;196mb\x1b[39mc", "abc"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(remove_escapes(text), expected)


class ExitCodeTest(unittest.TestCase):
    def test_values(self):
        self.assertEqual(ExitCode.OK, 0)
        self.assertEqual(ExitCode.FAILED, 1)
        self.assertEqual(int(ExitCode.INVALID_USAGE), 2)
        self.assertNotEqual(ExitCode.OK, ExitCode.FAILED)


if __name__ == "__main__":
    unittest.main()
