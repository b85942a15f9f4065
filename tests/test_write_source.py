"""dravel.write_source: LaTeX listings of an object's source on standard output."""
import builtins
import contextlib
import importlib
import io
import os
import sys
import tempfile
import traceback
import types
import unittest

import support

import dravel

WS = sys.modules["dravel.write_source"]
write_source = WS.write_source
write_source_minted = WS.write_source_minted

BEGIN_V, END_V = "\\begin{verbatim}\n", "\n\\end{verbatim}%\n"
BEGIN_M, END_M = "\\begin{minted}[mathescape]{python}\n", "\n\\end{minted}"

FIXTURE = '''\
def deco(*args, **kwargs):
    if len(args) == 1 and callable(args[0]) and not kwargs:
        return args[0]
    return lambda f: f


class Shape:
    def area(self, scale):
        if scale:
            return 2 * scale

        return 0

    @deco
    def corners(self):
        return 4


@deco
@deco(level=1)
def twice():
    return 2


@deco(1,
      2)
def spread():
    return "spread"


def with_text():
    text = """
    @not a decorator
    """
    return text
'''


def listing(function, *args, **kwargs):
    """What the call prints, and its result."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = function(*args, **kwargs)
    return out.getvalue(), result


class ListingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        support.write_file(os.path.join(cls._tmp.name, "listing_fixture.py"), FIXTURE)
        sys.path.insert(0, cls._tmp.name)
        cls.fx = importlib.import_module("listing_fixture")

    @classmethod
    def tearDownClass(cls):
        sys.path.remove(cls._tmp.name)
        sys.modules.pop("listing_fixture", None)
        cls._tmp.cleanup()

    def test_verbatim_of_a_method_is_dedented(self):
        out, result = listing(write_source, self.fx.Shape.area)
        self.assertIsNone(result)
        self.assertEqual(out, BEGIN_V + "def area(self, scale):\n    if scale:\n        return 2 * scale\n\n"
                                        "    return 0" + END_V)
        # A bound method and the root's copy list the same text.
        self.assertEqual(listing(dravel.write_source, self.fx.Shape().area)[0], out)

    def test_minted(self):
        fx = self.fx
        corners_class = ("class Shape:\n    def area(self, scale):\n        if scale:\n            return 2 * scale\n"
                         "\n        return 0\n\n{}    def corners(self):\n        return 4")
        cases = [
            ("decorators kept by default", (fx.twice,), {},
             "@deco\n@deco(level=1)\ndef twice():\n    return 2"),
            ("two decorators dropped", (fx.twice,), {"nodec": True}, "def twice():\n    return 2"),
            ("nodec given by position", (fx.twice, 1), {}, "def twice():\n    return 2"),
            ("false nodec of another type", (fx.twice, []), {},
             "@deco\n@deco(level=1)\ndef twice():\n    return 2"),
            ("indented decorator dropped, blank lines kept", (fx.Shape,), {"nodec": True},
             corners_class.format("")),
            ("indented decorator kept by default", (fx.Shape,), {}, corners_class.format("    @deco\n")),
            ("only the first line of a continued decorator", (fx.spread,), {"nodec": True},
             '      2)\ndef spread():\n    return "spread"'),
            ("an @ line inside a string", (fx.with_text,), {"nodec": True},
             'def with_text():\n    text = """\n    """\n    return text'),
            ("a module", (fx,), {"nodec": True}, None),
        ]
        for label, args, kwargs, text in cases:
            with self.subTest(label):
                out, result = listing(write_source_minted, *args, **kwargs)
                self.assertIsNone(result)
                if text is None:  # the module's text with every "@" line gone
                    text = "\n".join(line for line in FIXTURE.strip().split("\n")
                                     if not line.strip().startswith("@"))
                self.assertEqual(out, BEGIN_M + text + END_M)

    def test_output_endings(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            write_source(self.fx.twice)
            print("after verbatim")
            write_source_minted(self.fx.twice)
            print("after minted")
        lines = out.getvalue().split("\n")
        self.assertEqual(lines[0], "\\begin{verbatim}")
        self.assertEqual(lines[5:8], ["\\end{verbatim}%", "after verbatim", "\\begin{minted}[mathescape]{python}"])
        self.assertEqual(lines[-2:], ["\\end{minted}after minted", ""])
        # Three print calls each: the text goes to sys.stdout as it is at the call.
        writes = []
        stream = types.SimpleNamespace(write=writes.append, flush=lambda: None)
        with contextlib.redirect_stdout(stream):
            write_source_minted(self.fx.twice, True)
        self.assertEqual(writes, ["\\begin{minted}[mathescape]{python}", "\n", "def twice():\n    return 2", "\n",
                                  "\\end{minted}", ""])

    def test_nothing_printed_when_the_source_cannot_be_had(self):
        namespace = {}
        exec(compile("def nowhere():\n    pass\n", "<no such file>", "exec"), namespace)
        cases = [(len, TypeError), (sys, TypeError), (int, TypeError), (3, TypeError),
                 (namespace["nowhere"], OSError), (dravel.MyClass, OSError)]
        for function in (write_source, write_source_minted):
            for obj, error in cases:
                with self.subTest(function=function.__name__, obj=obj):
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out), self.assertRaises(error) as cm:
                        function(obj)
                    self.assertEqual(out.getvalue(), "")
                    with self.assertRaises(error) as expected:
                        __import__("inspect").getsource(obj)
                    self.assertEqual(str(cm.exception), str(expected.exception))

    def test_traceback_names_the_listing_function(self):
        try:
            write_source(len)
        except TypeError as e:
            entries = traceback.extract_tb(e.__traceback__)
        else:
            self.fail("no TypeError")
        ours = [(os.path.basename(e.filename), e.name) for e in entries
                if support.is_package_file(e.filename)]
        self.assertEqual(ours, [("write_source.py", "write_source")])
        self.assertEqual(entries[-1].name, "getfile")

    def test_failing_truth_test_of_nodec_prints_nothing(self):
        class Undecided:
            def __bool__(self):
                raise ZeroDivisionError("undecided")

        out = io.StringIO()
        with contextlib.redirect_stdout(out), self.assertRaisesRegex(ZeroDivisionError, "undecided"):
            write_source_minted(self.fx.twice, Undecided())
        self.assertEqual(out.getvalue(), "")

    def test_failing_stdout_keeps_what_was_printed(self):
        class Breaking(io.StringIO):
            def write(self, text):
                if "twice" in text:
                    raise OSError("stream gone")
                return super().write(text)

        out = Breaking()
        with contextlib.redirect_stdout(out), self.assertRaisesRegex(OSError, "stream gone"):
            write_source(self.fx.twice)
        self.assertEqual(out.getvalue(), "\\begin{verbatim}\n")


# The same class written in Python, for comparison.
class MyClass:
    def f(self):
        pass


class MyClassTest(unittest.TestCase):
    def test_f(self):
        self.assertIsNone(dravel.MyClass().f())
        for cls in (dravel.MyClass, MyClass):
            with self.subTest(cls=cls), self.assertRaises(TypeError) as cm:
                cls().f(1)
            self.assertEqual(str(cm.exception), "MyClass.f() takes 1 positional argument but 2 were given")

    def test_class_as_a_class_statement_makes_it(self):
        ours = dravel.MyClass
        self.assertIs(type(ours), type)
        self.assertEqual(ours.__bases__, (object,))
        self.assertEqual(ours.__module__, "dravel.write_source")
        self.assertEqual(ours.__qualname__, "MyClass")
        self.assertEqual(ours.__name__, "MyClass")
        self.assertIsNone(ours.__doc__)
        self.assertEqual(list(vars(ours)), list(vars(MyClass)))
        self.assertEqual(ours.f.__qualname__, "MyClass.f")
        self.assertEqual(repr(ours), "<class 'dravel.write_source.MyClass'>")


class LookupAtEachUseTest(unittest.TestCase):
    def setUp(self):
        saved = {name: WS.__dict__[name] for name in ("inspect", "textwrap")}
        self.addCleanup(WS.__dict__.update, saved)

    def test_rebinding_inspect_and_textwrap(self):
        seen = []
        WS.inspect = types.SimpleNamespace(getsource=lambda m: seen.append(("getsource", m)) or "    @d\n    x = 1\n")
        self.assertEqual(listing(write_source, "anything")[0], BEGIN_V + "@d\nx = 1" + END_V)
        self.assertEqual(seen, [("getsource", "anything")])
        WS.textwrap = types.SimpleNamespace(dedent=lambda s: seen.append(("dedent", s)) or "  dedented  \n")
        self.assertEqual(listing(write_source_minted, "other", nodec=True)[0], BEGIN_M + "dedented" + END_M)
        self.assertEqual(seen[1:], [("getsource", "other"), ("dedent", "    @d\n    x = 1\n")])
        # The root's copy is the same function and so reads the same namespace.
        self.assertEqual(listing(dravel.write_source, "third")[0], BEGIN_V + "dedented" + END_V)

    def test_carriage_returns_and_blank_lines_stay(self):
        text = "@d\r\ndef f():\r\n\r\n\n    return 1\r\n"
        WS.inspect = types.SimpleNamespace(getsource=lambda m: text)
        self.assertEqual(listing(write_source_minted, None, nodec=True)[0],
                         BEGIN_M + "def f():\r\n\r\n\n    return 1" + END_M)
        self.assertEqual(listing(write_source_minted, None)[0], BEGIN_M + text.strip() + END_M)

    def test_missing_name_falls_back_to_builtins_then_name_error(self):
        def twin(m):
            return inspect.getsource(m)  # noqa: F821 - the name is missing on purpose

        del WS.inspect
        for function in (write_source, twin):
            with self.subTest(function=function), self.assertRaises(NameError) as cm:
                function(len)
            self.assertEqual(str(cm.exception), "name 'inspect' is not defined")
            self.assertEqual(cm.exception.name, "inspect")
        builtins.inspect = types.SimpleNamespace(getsource=lambda m: "from builtins")
        self.addCleanup(delattr, builtins, "inspect")
        self.assertEqual(listing(write_source, len)[0], BEGIN_V + "from builtins" + END_V)

    def test_module_print_does_not_replace_the_builtin(self):
        called = []
        WS.print = lambda *a, **k: called.append(a)
        self.addCleanup(delattr, WS, "print")
        WS.inspect = types.SimpleNamespace(getsource=lambda m: "body")
        self.assertEqual(listing(write_source, None)[0], BEGIN_V + "body" + END_V)
        self.assertEqual(listing(write_source_minted, None)[0], BEGIN_M + "body" + END_M)
        self.assertEqual(called, [])


if __name__ == "__main__":
    unittest.main()
