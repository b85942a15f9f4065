"""dravel.utils.lenient_option_parser: parsers that raise UserError instead of printing the usage
and exiting, CmdOptionParser's own argument list, and the stop at the first positional argument."""
import contextlib
import inspect
import io
import optparse
import sys
import unittest
from unittest import mock

import dravel.utils
from dravel.utils import lenient_option_parser as lop
from dravel.utils import CmdOptionParser, LenientOptionParser, MyOptionParser, UserError


def dravel_make_parser(args=None, prog="dravel-make"):
    """The parser as the build command sets it up."""
    parser = CmdOptionParser(prog, args=args)
    parser.add_option("-d", dest="snippets_dir", default="snippets", help="Directory containing snippets.")
    parser.add_option("-c", "--command", dest="command", default=None, help="Kestrun command")
    return parser


@contextlib.contextmanager
def quiet():
    """Collects whatever is written to the standard streams."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        yield out, err


class ClassesTest(unittest.TestCase):
    def test_classes_and_functions(self):
        self.assertEqual(LenientOptionParser.__bases__, (optparse.OptionParser,))
        self.assertEqual(CmdOptionParser.__bases__, (LenientOptionParser,))
        own = lambda cls: [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
        self.assertEqual(own(LenientOptionParser), ["parse_args", "error"])
        self.assertEqual(own(CmdOptionParser), ["__init__", "parse", "parse_options"])
        for cls in (LenientOptionParser, CmdOptionParser):
            self.assertIsNone(cls.__doc__)
            self.assertEqual(cls.__module__, "dravel.utils.lenient_option_parser")
        for f, qualname, doc in [
            (LenientOptionParser.parse_args, "LenientOptionParser.parse_args", None),
            (LenientOptionParser.error, "LenientOptionParser.error", None),
            (CmdOptionParser.__init__, "CmdOptionParser.__init__", None),
            (CmdOptionParser.parse, "CmdOptionParser.parse", None),
            (CmdOptionParser.parse_options, "CmdOptionParser.parse_options",
             "Returns only the options, checking no spurious args"),
            (MyOptionParser, "MyOptionParser", None),
        ]:
            with self.subTest(qualname):
                self.assertEqual(f.__qualname__, qualname)
                self.assertEqual(f.__module__, "dravel.utils.lenient_option_parser")
                self.assertEqual(f.__doc__, doc)

    def test_signatures_as_in_python(self):
        class Reference:
            def parse_args(self, args): pass
            def error(self, msg): pass
            def __init__(self, prog, usage=None, args=None): pass
            def parse(self): pass
            def parse_options(self): pass

        def my_option_parser(prog, usage): pass

        for native, reference in [(LenientOptionParser.parse_args, Reference.parse_args),
                                  (LenientOptionParser.error, Reference.error),
                                  (CmdOptionParser.__init__, Reference.__init__),
                                  (CmdOptionParser.parse, Reference.parse),
                                  (CmdOptionParser.parse_options, Reference.parse_options),
                                  (MyOptionParser, my_option_parser)]:
            with self.subTest(native.__qualname__):
                self.assertEqual(inspect.signature(native), inspect.signature(reference))

    def test_help_layout(self):
        for parser in (CmdOptionParser("p", args=[]), MyOptionParser("p", "usage text")):
            with self.subTest(type(parser).__name__):
                f = parser.formatter
                self.assertIs(type(f), optparse.IndentedHelpFormatter)
                self.assertEqual((f.indent_increment, f.max_help_position, f.width, f.short_first), (2, 80, 100, 1))
                self.assertFalse(parser.allow_interspersed_args)
                self.assertIsNot(f, CmdOptionParser("q", args=[]).formatter)


class CmdOptionParserTest(unittest.TestCase):
    def test_given_comes_from_the_process_arguments_when_built(self):
        with mock.patch.object(sys, "argv", ["dravel-make", "-d", "x"]):
            parser = dravel_make_parser()
        self.assertEqual(parser.given, ["-d", "x"])
        with mock.patch.object(sys, "argv", ["dravel-make", "-d", "other"]):
            options, args = parser.parse()
        self.assertEqual((options.snippets_dir, args), ("x", []))

    def test_given_list_is_kept_itself(self):
        given = []
        with mock.patch.object(sys, "argv", ["dravel-make", "-d", "x"]):
            parser = dravel_make_parser(given)
            self.assertIs(parser.given, given)
            options, args = parser.parse()
            self.assertEqual((options.snippets_dir, options.command, args), ("snippets", None, []))
        # parse() reads the list when it is called, and leaves it as it was.
        given.extend(["-c", "build", "rest"])
        options, args = parser.parse()
        self.assertEqual((options.command, args), ("build", ["rest"]))
        self.assertEqual(given, ["-c", "build", "rest"])
        self.assertEqual(parser.arguments, given)
        self.assertIsNot(parser.arguments, given)

    def test_command_lines(self):
        cases = [
            ([], {"snippets_dir": "snippets", "command": None}, []),
            (["-d", "dir", "extra", "-c", "cmd"], {"snippets_dir": "dir", "command": None}, ["extra", "-c", "cmd"]),
            (["-ddir", "--comm=x"], {"snippets_dir": "dir", "command": "x"}, []),
            (["--"], {"snippets_dir": "snippets", "command": None}, []),
            (["--", "-d", "x"], {"snippets_dir": "snippets", "command": None}, ["-d", "x"]),
            (["-", "-d", "x"], {"snippets_dir": "snippets", "command": None}, ["-", "-d", "x"]),
            (["-c", "--", "x"], {"snippets_dir": "snippets", "command": "--"}, ["x"]),
        ]
        for argv, values, leftovers in cases:
            with self.subTest(argv=argv):
                parser = dravel_make_parser(list(argv))
                options, args = parser.parse()
                self.assertEqual((vars(options), args), (values, leftovers))
                if leftovers:
                    with self.assertRaises(UserError) as cm:
                        parser.parse_options()
                    self.assertEqual(cm.exception.args, ("Spurious arguments: %s" % (leftovers,),))
                else:
                    self.assertEqual(vars(parser.parse_options()), values)

    def test_spurious_arguments_message(self):
        with self.assertRaises(UserError) as cm:
            dravel_make_parser(["-d", "dir", "extra", "-c", "cmd"]).parse_options()
        self.assertEqual(str(cm.exception), "Spurious arguments: ['extra', '-c', 'cmd']")

    def test_bad_command_lines_raise_user_error(self):
        cases = [
            (["-x"], "no such option: -x"),
            (["-d"], "-d option requires 1 argument"),
            (["-c", "cmd", "-d"], "-d option requires 1 argument"),
            (["-d", "a", "-x", "later", "-y"], "no such option: -x"),
            (["--command=a", "--snippets"], "no such option: --snippets"),
            (["--co"], "--command option requires 1 argument"),
            (["-x", "-h"], "no such option: -x"),
        ]
        for argv, first_line in cases:
            for method in ("parse", "parse_options"):
                with self.subTest(argv=argv, method=method), quiet() as (out, err):
                    with self.assertRaises(UserError) as cm:
                        getattr(dravel_make_parser(list(argv)), method)()
                    self.assertEqual(str(cm.exception), first_line + "\nArguments: dravel-make " + " ".join(argv))
                    self.assertEqual(len(cm.exception.args), 1)
                    self.assertEqual((out.getvalue(), err.getvalue()), ("", ""))

    def test_value_attached_to_a_flag_option(self):
        parser = CmdOptionParser("tool", args=["--verbose=yes"])
        parser.add_option("--verbose", action="store_true")
        with self.assertRaises(UserError) as cm:
            parser.parse()
        self.assertEqual(str(cm.exception), "--verbose option does not take a value\nArguments: tool --verbose=yes")

    def test_program_name_from_argv_when_prog_is_none(self):
        with mock.patch.object(sys, "argv", ["/some/where/tool.py", "-x"]):
            parser = CmdOptionParser(None)
            with self.assertRaises(UserError) as cm:
                parser.parse()
        self.assertEqual(str(cm.exception), "no such option: -x\nArguments: tool.py -x")

    def test_help(self):
        reference = optparse.OptionParser(
            prog="dravel-make",
            formatter=optparse.IndentedHelpFormatter(indent_increment=2, max_help_position=80, width=100, short_first=1))
        reference.add_option("-d", dest="snippets_dir", default="snippets", help="Directory containing snippets.")
        reference.add_option("-c", "--command", dest="command", default=None, help="Kestrun command")
        for argv in (["-h"], ["--help", "-x"], ["-d", "x", "--help"]):
            for method in ("parse", "parse_options"):
                with self.subTest(argv=argv, method=method), quiet() as (out, err):
                    with self.assertRaises(SystemExit) as cm:
                        getattr(dravel_make_parser(list(argv)), method)()
                    self.assertEqual(cm.exception.code, 0)
                    self.assertEqual(out.getvalue(), reference.format_help())
                    self.assertEqual(err.getvalue(), "")
        text = reference.format_help()
        self.assertTrue(text.startswith("Usage: dravel-make [options]\n"))
        self.assertIn("-c COMMAND, --command=COMMAND", text)

    def test_each_parse_starts_afresh(self):
        parser = dravel_make_parser(["-d", "a"])
        first, _ = parser.parse()
        arguments = parser.arguments
        second, _ = parser.parse()
        self.assertIsNot(first, second)
        self.assertEqual(vars(first), vars(second))
        self.assertIsNot(parser.arguments, arguments)
        self.assertEqual(parser.arguments, arguments)

    def test_parse_result_must_unpack_into_two(self):
        for make in [lambda: (1, 2, 3), lambda: (1,), lambda: 5, lambda: iter([None, []]), lambda: iter([])]:
            with self.subTest(value=make()):
                class Odd(CmdOptionParser):
                    def parse(self):
                        return make()

                try:
                    a, b = make()
                except Exception as e:
                    expected = (type(e), str(e))
                else:
                    expected = None
                if expected is None:
                    self.assertIsNone(Odd("p", args=[]).parse_options())
                else:
                    with self.assertRaises(Exception) as cm:
                        Odd("p", args=[]).parse_options()
                    self.assertEqual((type(cm.exception), str(cm.exception)), expected)

    def test_user_error_looked_up_when_raised(self):
        class Other(Exception):
            pass

        with mock.patch.object(lop, "UserError", Other):
            with self.assertRaises(Other):
                dravel_make_parser(["extra"]).parse_options()
            with self.assertRaises(Other):
                dravel_make_parser(["-x"]).parse()
        self.assertIs(lop.UserError, dravel.utils.UserError)


class LenientOptionParserTest(unittest.TestCase):
    def test_parse_args_remembers_a_new_list(self):
        parser = LenientOptionParser(prog="p")
        parser.add_option("-v", action="store_true")
        args = ["-v", "rest"]
        options, left = parser.parse_args(args)
        self.assertEqual((options.v, left), (True, ["rest"]))
        self.assertEqual(parser.arguments, args)
        self.assertIsNot(parser.arguments, args)
        self.assertEqual(args, ["-v", "rest"])

    def test_parse_args_bad_argument(self):
        parser = LenientOptionParser(prog="p")
        parser.parse_args(["a"])
        with self.assertRaises(TypeError):
            parser.parse_args(None)
        self.assertEqual(parser.arguments, ["a"])
        with self.assertRaises(TypeError):
            parser.parse_args()

    def test_arguments_replaced_before_a_failing_parse(self):
        parser = LenientOptionParser(prog="p")
        parser.parse_args(["ok"])
        with self.assertRaises(UserError):
            parser.parse_args(["-z"])
        self.assertEqual(parser.arguments, ["-z"])

    def test_error(self):
        parser = LenientOptionParser(prog="dravel-make")
        with self.assertRaises(AttributeError) as cm:
            parser.error("too early")
        self.assertIn("arguments", str(cm.exception))
        parser.parse_args([])
        with self.assertRaises(UserError) as cm:
            parser.error("message")
        self.assertEqual(cm.exception.args, ("message\nArguments: dravel-make ",))

    def test_interspersed_arguments_stay_on(self):
        parser = LenientOptionParser(prog="p")
        parser.add_option("-v", action="store_true")
        options, left = parser.parse_args(["a", "-v", "b"])
        self.assertEqual((options.v, left), (True, ["a", "b"]))


class MyOptionParserTest(unittest.TestCase):
    def test_made_parser(self):
        parser = MyOptionParser("tool", "%prog [stuff]")
        self.assertIs(type(parser), LenientOptionParser)
        self.assertEqual(parser.get_prog_name(), "tool")
        self.assertEqual(parser.get_usage(), "Usage: tool [stuff]\n")
        for name in ("given", "parse", "parse_options"):
            self.assertFalse(hasattr(parser, name), name)
        parser.add_option("-v", action="store_true")
        options, left = parser.parse_args(["-v", "a", "-v"])
        self.assertEqual((options.v, left), (True, ["a", "-v"]))
        with self.assertRaises(UserError) as cm:
            parser.parse_args(["-q", "z"])
        self.assertEqual(str(cm.exception), "no such option: -q\nArguments: tool -q z")


if __name__ == "__main__":
    unittest.main()
