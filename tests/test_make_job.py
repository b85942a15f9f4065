"""dravel.make.job: the module's names, the Job class, the status read from a snippet's files,
and the three file helpers."""
import gc
import inspect
import os
import unittest
import warnings
from unittest import mock

import dravel.make.job as job_module
from dravel.make.job import (DONE_NEEDSUPDATE, DONE_UPTODATE, FAILED, NOTSTARTED, Job, contents,
                             delete_if_exists, write_to_file)

from support import TempDirTestCase, run_python, write_file


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


class ModuleTest(unittest.TestCase):
    def test_public_names_in_binding_order(self):
        public = [n for n in vars(job_module) if not n.startswith("_")]
        self.assertEqual(public, ["os", "traceback", "write_ustring_to_utf8_file", "remove_escapes", "logger",
                                  "Capture", "NOTSTARTED", "FAILED", "DONE_NEEDSUPDATE", "DONE_UPTODATE",
                                  "allStatus", "Job", "write_to_file", "delete_if_exists", "contents"])
        self.assertIsNone(job_module.__doc__)

    def test_status_codes(self):
        self.assertEqual((NOTSTARTED, FAILED, DONE_NEEDSUPDATE, DONE_UPTODATE), (0, 2, 3, 4))
        self.assertIs(type(job_module.allStatus), list)
        self.assertEqual(job_module.allStatus, [0, 2, 3, 4])

    def test_imported_names_are_the_outside_objects(self):
        import traceback

        import dravel
        import dravel.utils
        from vantor_commons.fs import write_ustring_to_utf8_file
        from vantor_commons.text import remove_escapes
        self.assertIs(job_module.os, os)
        self.assertIs(job_module.traceback, traceback)
        self.assertIs(job_module.write_ustring_to_utf8_file, write_ustring_to_utf8_file)
        self.assertIs(job_module.remove_escapes, remove_escapes)
        self.assertIs(job_module.logger, dravel.logger)
        self.assertIs(job_module.Capture, dravel.utils.Capture)

    def test_class_is_shaped_like_the_python_class(self):
        class PyJob:
            def __init__(self, dirname: str, basename: str, filename: str):
                pass

            def find_status(self):
                pass

            def run(self):
                pass

        self.assertIs(type(Job), type)
        self.assertEqual(Job.__bases__, (object,))
        self.assertEqual(list(vars(Job)), list(vars(PyJob)))
        self.assertEqual(Job.__module__, "dravel.make.job")
        self.assertEqual(Job.__qualname__, "Job")
        self.assertIsNone(Job.__doc__)
        for name in ("__init__", "find_status", "run"):
            with self.subTest(name=name):
                ours, theirs = getattr(Job, name), getattr(PyJob, name)
                self.assertEqual(inspect.signature(ours), inspect.signature(theirs))
                self.assertEqual(ours.__annotations__, theirs.__annotations__)
                self.assertEqual(ours.__qualname__, "Job." + name)
                self.assertEqual(ours.__module__, "dravel.make.job")
                self.assertIsNone(ours.__doc__)

    def test_functions_signatures(self):
        def write_to_file_(filename, what): pass
        def delete_if_exists_(x): pass
        def contents_(f): pass
        for ours, theirs in ((write_to_file, write_to_file_), (delete_if_exists, delete_if_exists_),
                             (contents, contents_)):
            with self.subTest(name=ours.__name__):
                self.assertEqual(inspect.signature(ours), inspect.signature(theirs))
                self.assertEqual(ours.__annotations__, {})
                self.assertEqual(ours.__qualname__, theirs.__name__.rstrip("_"))


class StatusTest(TempDirTestCase, unittest.TestCase):
    def snippet(self, name="snip", source="print(1)\n", **results):
        """A snippet and the result files given as ext=text (bytes written as they are)."""
        py = write_file(os.path.join(self.tmp, name + ".py"), source)
        for ext, text in results.items():
            path = os.path.join(self.tmp, "%s.%s" % (name, ext.replace("_", ".")))
            if isinstance(text, bytes):
                write_bytes(path, text)
            else:
                write_file(path, text)
        return py

    def job(self, name="snip"):
        return Job(self.tmp, name, os.path.join(self.tmp, name + ".py"))

    def test_attributes_in_order(self):
        py = self.snippet()
        job = Job(dirname=self.tmp, basename="snip", filename="as given")
        join = os.path.join
        self.assertEqual(list(vars(job).items()), [
            ("dirname", self.tmp), ("basename", "snip"), ("filename", "as given"),
            ("rcfile", join(self.tmp, "snip.rc")), ("texfile", join(self.tmp, "snip.texi")), ("pyfile", py),
            ("pyofile", join(self.tmp, "snip.pyo")), ("texincfile", join(self.tmp, "snip.tex.inc")),
            ("errfile", join(self.tmp, "snip.err")), ("status", NOTSTARTED)])

    def test_status_from_result_files(self):
        cases = [
            ("only the source", {}, NOTSTARTED),
            ("rc without texi", {"rc": "0\n"}, FAILED),
            ("rc 0 and texi, no pyo", {"rc": "0\n", "texi": "out"}, DONE_NEEDSUPDATE),
            ("success, pyo equal", {"rc": "0\n", "texi": "", "pyo": "print(1)"}, DONE_UPTODATE),
            ("success, pyo edited", {"rc": "0\n", "texi": "", "pyo": "print(2)"}, DONE_NEEDSUPDATE),
            ("failure files", {"rc": "1\n", "tex_inc": "x", "err": "tb"}, FAILED),
            ("rc 1 with texi and pyo", {"rc": "1\n", "texi": "", "pyo": "print(1)"}, FAILED),
            ("tex.inc and err do not count", {"rc": "0\n", "texi": "", "pyo": "print(1)", "tex_inc": "x",
                                              "err": "y"}, DONE_UPTODATE),
        ]
        for label, results, expected in cases:
            with self.subTest(label):
                for f in os.listdir(self.tmp):
                    os.unlink(os.path.join(self.tmp, f))
                self.snippet(**results)
                self.assertEqual(self.job().status, expected)

    def test_rc_text_is_compared_stripped(self):
        for rc, expected in [("0\n", DONE_UPTODATE), ("0", DONE_UPTODATE), (" \t0\r\n\n", DONE_UPTODATE),
                             ("", FAILED), ("00", FAILED), ("0.0", FAILED), ("1\n", FAILED), ("0 0", FAILED)]:
            with self.subTest(rc=rc):
                self.snippet(rc=rc.encode(), texi="", pyo="print(1)")
                self.assertEqual(self.job().status, expected)

    def test_pyo_compared_stripped_and_with_line_ends_translated(self):
        source = "a = 1\nprint(a)\n"
        for pyo, expected in [(b"a = 1\nprint(a)", DONE_UPTODATE), (b"\n\n  a = 1\nprint(a)  \n\n", DONE_UPTODATE),
                              (b"a = 1\r\nprint(a)\r\n", DONE_UPTODATE), (b"a = 1\rprint(a)", DONE_UPTODATE),
                              (b"a = 1\n print(a)", DONE_NEEDSUPDATE), (b"a = 2\nprint(a)", DONE_NEEDSUPDATE)]:
            with self.subTest(pyo=pyo):
                self.snippet(source=source, rc="0\n", texi="", pyo=pyo)
                self.assertEqual(self.job().status, expected)

    def test_missing_source_is_an_assertion_without_message(self):
        for label, make in [("absent", lambda p: None), ("dangling link", lambda p: os.symlink(p + ".gone", p))]:
            with self.subTest(label):
                py = os.path.join(self.tmp, label.replace(" ", "_") + ".py")
                make(py)
                write_file(py[:-3] + ".rc", "0\n")
                with self.assertRaises(AssertionError) as cm:
                    Job(self.tmp, label.replace(" ", "_"), py)
                self.assertEqual(cm.exception.args, ())

    def test_files_are_read_only_when_the_decision_needs_them(self):
        # A directory in place of a file exists but cannot be read: it shows which files are read.
        self.snippet()
        os.mkdir(os.path.join(self.tmp, "snip.rc"))
        self.assertEqual(self.job().status, FAILED)  # no .texi: the .rc is not read
        write_file(os.path.join(self.tmp, "snip.texi"), "")
        with self.assertRaises(IsADirectoryError):
            self.job()

        os.rmdir(os.path.join(self.tmp, "snip.rc"))
        os.unlink(os.path.join(self.tmp, "snip.py"))
        os.mkdir(os.path.join(self.tmp, "snip.py"))
        write_file(os.path.join(self.tmp, "snip.rc"), "0\n")
        self.assertEqual(self.job().status, DONE_NEEDSUPDATE)  # no .pyo: the source is not read
        write_file(os.path.join(self.tmp, "snip.pyo"), "print(1)")
        with self.assertRaises(IsADirectoryError):
            self.job()

    def test_dangling_links_count_as_missing(self):
        self.snippet()
        os.symlink(os.path.join(self.tmp, "nowhere"), os.path.join(self.tmp, "snip.rc"))
        self.assertEqual(self.job().status, NOTSTARTED)
        os.unlink(os.path.join(self.tmp, "snip.rc"))
        write_file(os.path.join(self.tmp, "snip.rc"), "0")
        os.symlink(os.path.join(self.tmp, "nowhere"), os.path.join(self.tmp, "snip.texi"))
        self.assertEqual(self.job().status, FAILED)

    def test_undecodable_result_file(self):
        self.snippet(rc=b"\xff\xfe0", texi="")
        with self.assertRaises(UnicodeDecodeError):
            self.job()

    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their mode")
    def test_unreadable_result_file(self):
        self.snippet(rc="0\n", texi="")
        os.chmod(os.path.join(self.tmp, "snip.rc"), 0)
        with self.assertRaises(PermissionError):
            self.job()
        os.unlink(os.path.join(self.tmp, "snip.texi"))
        self.assertEqual(self.job().status, FAILED)  # not read without a .texi

    def test_find_status_recomputes_while_status_stays(self):
        self.snippet()
        job = self.job()
        self.snippet(rc="1\n")
        job.basename = "other"
        self.snippet("other", rc="0\n", texi="", pyo="print(1)")
        self.assertEqual(job.find_status(), DONE_UPTODATE)
        self.assertEqual(job.rcfile, os.path.join(self.tmp, "other.rc"))
        self.assertEqual(job.status, NOTSTARTED)

    def test_base_name_with_a_dot(self):
        self.snippet("a.b", rc="0\n", texi="", pyo="print(1)")
        job = self.job("a.b")
        self.assertEqual(job.status, DONE_UPTODATE)
        self.assertEqual(os.path.basename(job.rcfile), "a.b.rc")
        self.assertEqual(os.path.basename(job.texincfile), "a.b.tex.inc")

    def test_texts_compare_by_their_own_methods_also_when_one_object(self):
        class Text(str):
            def __eq__(self, other):
                return False

            def __ne__(self, other):
                return True

            __hash__ = str.__hash__

        self.snippet(rc="0\n", texi="", pyo="print(1)")
        same = Text("0")
        with mock.patch.object(job_module, "contents", lambda f: same):
            # As Python compares: the .rc text is not "0" by its own __ne__, whatever it holds.
            self.assertEqual(self.job().status, FAILED)
        with mock.patch.object(job_module, "contents", lambda f: same if f.endswith((".pyo", ".py")) else "0"):
            # .pyo and source are one object, and its __eq__ says unequal.
            self.assertEqual(self.job().status, DONE_NEEDSUPDATE)

    def test_module_names_are_looked_up_at_each_use(self):
        self.snippet()
        saved = job_module.NOTSTARTED, job_module.allStatus
        try:
            job_module.NOTSTARTED = 99
            with self.assertRaises(AssertionError) as cm:
                self.job()  # 99 is not in allStatus
            self.assertEqual(cm.exception.args, ())
            job_module.allStatus = [99]
            self.assertEqual(self.job().status, 99)
        finally:
            job_module.NOTSTARTED, job_module.allStatus = saved


class AssertionsUnderOptimisationTest(TempDirTestCase, unittest.TestCase):
    def test_both_assertions_hold_under_dash_O(self):
        write_file(os.path.join(self.tmp, "snip.py"), "pass")
        r = run_python("""
            import sys
            import dravel.make.job as m
            assert False  # skipped under -O: shows the flag is in force
            d = sys.argv[1]
            for label, basename in [("missing source", "absent"), ("status not in allStatus", "snip")]:
                if basename == "snip":
                    m.allStatus = []
                try:
                    m.Job(d, basename, "")
                except AssertionError as e:
                    print(label, "AssertionError", e.args)
            """, self.tmp, env={"PYTHONOPTIMIZE": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "missing source AssertionError ()\nstatus not in allStatus AssertionError ()\n")


class FileHelpersTest(TempDirTestCase, unittest.TestCase):
    def test_write_to_file_swaps_the_arguments_and_returns_none(self):
        calls = []
        saved = job_module.write_ustring_to_utf8_file
        job_module.write_ustring_to_utf8_file = lambda *a: calls.append(a) or "ignored"
        try:
            self.assertIsNone(write_to_file("the/path", "the text"))
        finally:
            job_module.write_ustring_to_utf8_file = saved
        self.assertEqual(calls, [("the text", "the/path")])

    def test_write_to_file_stores_utf8_exactly(self):
        path = os.path.join(self.tmp, "out.texi")
        write_to_file(path, "é\r\nx")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), "é\r\nx".encode("utf-8"))
        with self.assertRaises(TypeError):
            write_to_file(path, b"bytes")

    def test_delete_if_exists(self):
        f = write_file(os.path.join(self.tmp, "f.rc"), "0")
        self.assertIsNone(delete_if_exists(f))
        self.assertFalse(os.path.lexists(f))
        self.assertIsNone(delete_if_exists(f))  # missing: nothing happens
        link = os.path.join(self.tmp, "dangling.rc")
        os.symlink(os.path.join(self.tmp, "nowhere"), link)
        delete_if_exists(link)
        self.assertTrue(os.path.islink(link))  # a dangling link counts as missing and stays
        d = os.path.join(self.tmp, "d.rc")
        os.mkdir(d)
        with self.assertRaises(IsADirectoryError):
            delete_if_exists(d)

    def test_contents_strips_and_closes(self):
        path = write_file(os.path.join(self.tmp, "w.txt"), " \n\t word  \n\n")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertEqual(contents(path), "word")
            gc.collect()
        self.assertEqual([w for w in caught if issubclass(w.category, ResourceWarning)], [])
        with self.assertRaises(FileNotFoundError):
            contents(os.path.join(self.tmp, "absent"))

    def test_builtin_open_is_used_even_when_the_module_binds_open(self):
        path = write_file(os.path.join(self.tmp, "w.txt"), "x")
        job_module.open = lambda *a: 1 / 0
        try:
            self.assertEqual(contents(path), "x")
        finally:
            del job_module.open


if __name__ == "__main__":
    unittest.main()
