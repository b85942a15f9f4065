"""dravel.utils.script_utils: UserError and wrap_script_entry_point, compared case by case with
the same function written in Python."""
import inspect
import sys
import traceback
import unittest
from unittest import mock

import support
import dravel.utils
from dravel.utils import script_utils
from dravel.utils.script_utils import UserError, wrap_script_entry_point


def _reference():
    # The same function written in Python, under the same name for its traceback entries.
    def wrap_script_entry_point(function, logger, exceptions_no_traceback=(UserError,)):
        """
        Wraps the main() of a script.
        For Exception: we exit with value 2.

        :param exceptions_no_traceback: list of exceptions for which we
         just print the error, and return 1.

        """
        try:
            ret = function(sys.argv[1:])
            if ret is None:
                ret = 0
            sys.exit(ret)
        except exceptions_no_traceback as e:
            logger.error(str(e))
            sys.exit(1)
        except Exception as e:
            logger.error(traceback.format_exc())
            sys.exit(2)

    return wrap_script_entry_point


py_wrap = _reference()


class Logger:
    def __init__(self):
        self.calls = []

    def error(self, *args, **kwargs):
        self.calls.append((args, kwargs))


class MyUserError(UserError):
    pass


def frame_names(tb):
    return [f.name for f in traceback.extract_tb(tb)]


def outcome(wrap, function, *extra, logger=None):
    """What leaves `wrap` and what it logged, in comparable form."""
    logger = Logger() if logger is None else logger
    try:
        result = ("returned", wrap(function, logger, *extra))
    except SystemExit as e:
        result = ("exit", e.code, type(e.code).__name__)
    except BaseException as e:
        context = e.__context__
        result = ("raised", type(e).__name__, str(e), id(e),
                  None if context is None else (type(context).__name__,),
                  frame_names(e.__traceback__)[1:])
    return result, [normalised(call) for call in getattr(logger, "calls", [])]


def normalised(call):
    """A logged traceback as the functions of its frames and its last line; other calls as they are."""
    args, kwargs = call
    if args and isinstance(args[0], str) and args[0].startswith("Traceback (most recent call last):"):
        lines = args[0].splitlines()
        names = [line.rsplit(" in ", 1)[1] for line in lines if line.startswith("  File ")]
        return (("traceback", names, lines[-1]),), kwargs
    return call


class UserErrorTest(unittest.TestCase):
    def test_class(self):
        class Reference(Exception):
            pass

        self.assertEqual(UserError.__bases__, (Exception,))
        self.assertIs(type(UserError), type)
        self.assertIsNone(UserError.__doc__)
        self.assertEqual(sorted(vars(UserError)), sorted(vars(Reference)))
        self.assertEqual(UserError.__module__, "dravel.utils.script_utils")
        self.assertEqual(UserError.__qualname__, "UserError")
        e = UserError("bad input")
        self.assertEqual((e.args, str(e)), (("bad input",), "bad input"))
        self.assertIs(dravel.utils.UserError, UserError)


class WrapDefinitionTest(unittest.TestCase):
    def test_function_attributes(self):
        f = wrap_script_entry_point
        self.assertEqual(inspect.signature(f), inspect.signature(py_wrap))
        self.assertEqual((f.__name__, f.__qualname__, f.__module__),
                         ("wrap_script_entry_point", "wrap_script_entry_point", "dravel.utils.script_utils"))
        self.assertEqual(f.__doc__, "\n    Wraps the main() of a script.\n    For Exception: we exit with value 2.\n\n"
                                    "    :param exceptions_no_traceback: list of exceptions for which we\n"
                                    "     just print the error, and return 1.\n\n    ")
        self.assertEqual(f.__defaults__, ((UserError,),))
        self.assertIs(f.__defaults__[0][0], UserError)
        self.assertEqual(f.__annotations__, {})

    def test_default_is_the_class_bound_at_definition(self):
        def raiser(args):
            raise UserError("original")

        with mock.patch.object(script_utils, "UserError", ValueError):
            result, calls = outcome(wrap_script_entry_point, raiser)
        self.assertEqual(result, ("exit", 1, "int"))
        self.assertEqual(calls, [(("original",), {})])


class WrapOutcomeTest(unittest.TestCase):
    def setUp(self):
        patcher = mock.patch.object(sys, "argv", ["prog", "a", "b"])
        patcher.start()
        self.addCleanup(patcher.stop)

    def same_as_python(self, function, *extra, logger_factory=Logger):
        native = outcome(wrap_script_entry_point, function, *extra, logger=logger_factory())
        reference = outcome(py_wrap, function, *extra, logger=logger_factory())
        # Exception identities differ between the runs except where the same object passes through.
        strip = lambda o: (o[0][:3] + o[0][4:] if o[0][0] == "raised" else o[0], o[1])
        self.assertEqual(strip(native), strip(reference))
        return native

    def test_argument_list(self):
        for argv, expected in [(["prog", "a", "b"], ["a", "b"]), (["prog"], [])]:
            with self.subTest(argv=argv):
                seen = []
                with mock.patch.object(sys, "argv", argv):
                    outcome(wrap_script_entry_point, seen.append)
                self.assertEqual(seen, [expected])
                self.assertIsNot(seen[0], sys.argv)

    def test_outcomes(self):
        def raising(cls, *args):
            def f(a):
                raise cls(*args)
            return f

        cases = [
            ("returns None", lambda a: None, (), ("exit", 0, "int"), []),
            ("returns 3", lambda a: 3, (), ("exit", 3, "int"), []),
            ("returns False", lambda a: False, (), ("exit", False, "bool"), []),
            ("returns empty list", lambda a: [], (), ("exit", [], "list"), []),
            ("UserError", raising(UserError, "bad input"), (), ("exit", 1, "int"), [(("bad input",), {})]),
            ("UserError subclass", raising(MyUserError, "sub"), (), ("exit", 1, "int"), [(("sub",), {})]),
            ("sys.exit(5) inside", lambda a: sys.exit(5), (), ("exit", 5, "int"), []),
            ("a class, not a tuple", raising(KeyError, "k"), (KeyError,), ("exit", 1, "int"), [(("'k'",), {})]),
            ("empty tuple", raising(UserError, "u"), ((),), ("exit", 2, "int"),
             [((("traceback", ["wrap_script_entry_point", "f"], "dravel.utils.script_utils.UserError: u"),), {})]),
            ("BaseException, normal return", lambda a: None, ((BaseException,),), ("exit", 1, "int"),
             [(("0",), {})]),
            ("BaseException, interrupt", raising(KeyboardInterrupt), ((BaseException,),), ("exit", 1, "int"),
             [(("",), {})]),
            ("SystemExit covered", lambda a: 7, ((SystemExit, UserError),), ("exit", 1, "int"), [(("7",), {})]),
        ]
        for name, function, extra, result, calls in cases:
            with self.subTest(name):
                (got, logged) = self.same_as_python(function, *extra)
                self.assertEqual(got, result)
                self.assertEqual(logged, calls)

    def test_other_exception_logs_the_traceback(self):
        def failing_main(args):
            raise ValueError("boom")

        (result, logged) = self.same_as_python(failing_main)
        self.assertEqual(result, ("exit", 2, "int"))
        # The frames from wrap_script_entry_point down to the raising one.
        self.assertEqual(logged, [((("traceback", ["wrap_script_entry_point", "failing_main"], "ValueError: boom"),), {})])
        with mock.patch.object(sys, "exit"):
            logger = Logger()
            wrap_script_entry_point(failing_main, logger)
        self.assertIn("dravel/utils/script_utils.py", logger.calls[0][0][0].splitlines()[1])

    def test_exceptions_outside_exception_pass_unchanged(self):
        for make in [lambda: KeyboardInterrupt("stop"), GeneratorExit, lambda: SystemExit(4)]:
            for wrap in (wrap_script_entry_point, py_wrap):
                raised = []

                def interrupted(args):
                    raised.append(make())
                    raise raised[-1]

                with self.subTest(type(make()).__name__, native=wrap is wrap_script_entry_point):
                    logger = Logger()
                    try:
                        wrap(interrupted, logger)
                    except BaseException as e:
                        left = e
                    self.assertIs(left, raised[0])
                    self.assertIsNone(left.__context__)
                    # The same traceback, with no entry added as it passes through.
                    self.assertEqual(frame_names(left.__traceback__)[1:], ["wrap_script_entry_point", "interrupted"])
                    self.assertEqual(logger.calls, [])

    def test_not_an_except_clause_value(self):
        message = "catching classes that do not inherit from BaseException is not allowed"
        for spec in [[UserError], UserError("x"), (UserError, "text"), ((UserError,),)]:
            for function, context in [(lambda a: None, "SystemExit"), (lambda a: 1 / 0, "ZeroDivisionError")]:
                with self.subTest(spec=spec, context=context):
                    result, logged = self.same_as_python(function, spec)
                    self.assertEqual(result[:3], ("raised", "TypeError", message))
                    # Raised while the first exception is being handled.
                    self.assertEqual(result[4][0], context)
                    self.assertEqual(logged, [])

    def test_failures_while_handling(self):
        class NoError:
            pass

        class FailingLogger(Logger):
            def error(self, text):
                raise RuntimeError("log down")

        class BadStr(UserError):
            def __str__(self):
                raise LookupError("no text")

        def raising(cls, *args):
            def f(a):
                raise cls(*args)
            return f

        cases = [
            ("no error attribute", raising(UserError, "u"), NoError, "AttributeError", "UserError"),
            ("no error attribute, traceback path", raising(ValueError, "v"), NoError, "AttributeError", "ValueError"),
            ("error raises", raising(UserError, "u"), FailingLogger, "RuntimeError", "UserError"),
            ("str raises", raising(BadStr), Logger, "LookupError", "BadStr"),
        ]
        for name, function, factory, raised, context in cases:
            with self.subTest(name):
                result, logged = self.same_as_python(function, logger_factory=factory)
                self.assertEqual(result[0:2], ("raised", raised))
                self.assertEqual(result[4][0], context)
                self.assertIn(logged, (None, []))

    def test_replaced_exit_that_returns(self):
        for function, expected_exits, expected_log in [
            (lambda a: None, [0], []),
            (lambda a: "done", ["done"], []),
            (lambda a: (_ for _ in ()).throw(UserError("u")), [1], [(("u",), {})]),
        ]:
            with self.subTest(expected_exits=expected_exits):
                for wrap in (wrap_script_entry_point, py_wrap):
                    exits = []
                    logger = Logger()
                    with mock.patch.object(sys, "exit", exits.append):
                        self.assertIsNone(wrap(function, logger))
                    self.assertEqual((exits, logger.calls), (expected_exits, expected_log))

    def test_process_exit_status(self):
        for body, status, stderr_part in [
            ("raise UserError('bad command line')", 1, "bad command line"),
            ("raise ValueError('boom')", 2, "ValueError: boom"),
            ("return 0", 0, ""),
        ]:
            with self.subTest(status=status):
                proc = support.run_python(f'''
import sys
from dravel.utils import UserError, wrap_script_entry_point

class Logger:
    def error(self, text):
        sys.stderr.write("LOGGED:" + text)

def main(args):
    assert args == ["x", "y"], args
    {body}

wrap_script_entry_point(main, Logger())
print("not reached")
''', "x", "y")
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertIn(stderr_part, proc.stderr)
                self.assertEqual("LOGGED:" in proc.stderr, status != 0)


if __name__ == "__main__":
    unittest.main()
