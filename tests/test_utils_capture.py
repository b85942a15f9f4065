"""dravel.utils.capture: Capture around a block, the redirection of stream-handler log records,
nested and overlapping captures, and the generator behind go(), compared with the same class
written in Python."""
import contextlib
import gc
import inspect
import io
import logging
import os
import sys
import tempfile
import unittest
from contextlib import contextmanager
from unittest import mock

import support
import dravel.utils
from dravel.utils import capture as capture_module
from kestrun.utils.capture import OutputCapture as RealOutputCapture

OutputCapture = RealOutputCapture  # what the Python reference below uses; patched with the module's


# The same class written in Python, under the same qualified names.
class Capture:
    def __init__(self, prefix, echo_stdout=True, echo_stderr=True, capture_logging=False):
        self.prefix = prefix
        self.echo_stdout = echo_stdout
        self.echo_stderr = echo_stderr
        self.capture_logging = capture_logging

    def start(self):
        self.capture = OutputCapture(None, prefix=self.prefix, echo_stdout=self.echo_stdout,
                                     echo_stderr=self.echo_stderr, publish_stdout=lambda x: None,
                                     publish_stderr=lambda x: None)
        self.old_emit = logging.StreamHandler.emit

        def my_emit(_, log_record):
            msg = log_record.msg
            name = log_record.name
            self.capture.old_stderr.write(">%s:%s\n" % (name, msg))

        logging.StreamHandler.emit = my_emit

    @contextmanager
    def go(self):
        self.start()
        try:
            yield
        finally:
            self.stop()

    def stop(self):
        self.capture.deactivate()
        logging.StreamHandler.emit = self.old_emit

    def get_logged_stderr(self):
        return self.capture.get_logged_stderr()

    def get_logged_stdout(self):
        return self.capture.get_logged_stdout()


PyCapture = Capture
Capture = capture_module.Capture  # the class under test


class Recorder:
    """A stream that keeps each write."""

    def __init__(self, fail=False):
        self.writes = []
        self.fail = fail

    def write(self, text):
        if self.fail:
            raise RuntimeError("write failed")
        self.writes.append(text)
        return len(text)

    def flush(self):
        pass


class Fakes:
    """A stand-in for OutputCapture that records what is done to it, in one event list."""

    def __init__(self, fail_make=False, fail_deactivate=False, fail_write=False):
        self.events = []
        self.made = []
        fakes = self

        class FakeOutputCapture:
            def __init__(self, *args, **kwargs):
                fakes.events.append(("make", args, list(kwargs)))
                if fail_make:
                    raise OSError("cannot capture")
                self.args, self.kwargs = args, kwargs
                self.number = len(fakes.made)
                self.old_stderr = Recorder(fail=fail_write)
                fakes.made.append(self)

            def deactivate(self):
                handled = sys.exc_info()[1]
                fakes.events.append(("deactivate", self.number, None if handled is None else repr(handled)))
                if fail_deactivate:
                    raise RuntimeError("deactivate failed")

            def get_logged_stdout(self):
                return "out%d" % self.number

            def get_logged_stderr(self):
                return "err%d" % self.number

        self.cls = FakeOutputCapture

    @contextlib.contextmanager
    def installed(self):
        global OutputCapture
        saved = OutputCapture
        OutputCapture = self.cls
        try:
            with mock.patch.object(capture_module, "OutputCapture", self.cls):
                yield self
        finally:
            OutputCapture = saved


IMPLEMENTATIONS = [("native", Capture), ("python", PyCapture)]


class CaptureTestCase(unittest.TestCase):
    def setUp(self):
        original = logging.StreamHandler.__dict__["emit"]
        self.original_emit = original
        self.addCleanup(setattr, logging.StreamHandler, "emit", original)

    def emit(self):
        return logging.StreamHandler.__dict__["emit"]

    def for_both(self, scenario, **fake_options):
        """Run scenario(CaptureClass, fakes) with each implementation; the results must agree."""
        results = []
        for name, cls in IMPLEMENTATIONS:
            logging.StreamHandler.emit = self.original_emit
            fakes = Fakes(**fake_options)
            with fakes.installed():
                results.append((scenario(cls, fakes), fakes.events))
        self.assertEqual(results[0], results[1])
        return results[0]


def outcome(call, *args):
    try:
        return ("ok", call(*args))
    except BaseException as e:
        return ("raised", type(e).__name__, str(e))


class ClassTest(CaptureTestCase):
    def test_class_namespace(self):
        own = [k for k in vars(Capture) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__", "__doc__")]
        self.assertEqual(own, ["__init__", "start", "go", "stop", "get_logged_stderr", "get_logged_stdout"])
        self.assertEqual(Capture.__bases__, (object,))
        self.assertIsNone(Capture.__doc__)
        self.assertEqual(Capture.__module__, "dravel.utils.capture")
        for name in own:
            f = vars(Capture)[name]
            with self.subTest(name):
                self.assertEqual(f.__qualname__, "Capture." + name)
                self.assertIsNone(f.__doc__)
                self.assertEqual(inspect.signature(f), inspect.signature(vars(PyCapture)[name]))
        self.assertIs(dravel.utils.Capture, Capture)

    def test_go_is_made_by_contextmanager(self):
        go = vars(Capture)["go"]
        self.assertEqual((go.__name__, go.__qualname__, go.__module__), ("go", "Capture.go", "dravel.utils.capture"))
        generator_function = go.__wrapped__
        self.assertEqual(generator_function.__qualname__, "Capture.go")
        self.assertTrue(generator_function.__code__.co_flags & inspect.CO_GENERATOR)
        self.assertIsInstance(Capture("p").go(), contextlib._GeneratorContextManager)

    def test_contextmanager_looked_up_in_the_module_when_the_class_is_made(self):
        self.assertIs(capture_module.contextmanager, contextlib.contextmanager)
        self.assertIs(capture_module.logging, logging)
        self.assertIs(capture_module.OutputCapture, RealOutputCapture)

    def test_constructor(self):
        def scenario(cls, fakes):
            made = [vars(cls("p")), vars(cls("p", False, 0, 1)),
                    vars(cls(prefix=None, capture_logging="x", echo_stderr=False))]
            return made, outcome(cls), hasattr(cls("p"), "capture"), hasattr(cls("p"), "old_emit")

        made, missing, has_capture, has_old_emit = self.for_both(scenario)[0]
        self.assertEqual(made[0], {"prefix": "p", "echo_stdout": True, "echo_stderr": True, "capture_logging": False})
        self.assertEqual(list(made[1].values()), ["p", False, 0, 1])
        self.assertEqual(missing[:2], ("raised", "TypeError"))
        self.assertFalse(has_capture or has_old_emit)

    def test_before_start(self):
        def scenario(cls, fakes):
            cap = cls("p")
            return [outcome(cap.stop)[:2], outcome(cap.get_logged_stdout)[:2], outcome(cap.get_logged_stderr)[:2]]

        self.assertEqual(self.for_both(scenario)[0], [("raised", "AttributeError")] * 3)
        self.assertIs(self.emit(), self.original_emit)


class StartStopTest(CaptureTestCase):
    def test_start_hands_its_arguments_on(self):
        prefix = object()
        fakes = Fakes()
        with fakes.installed():
            cap = Capture(prefix, echo_stdout=0, echo_stderr="yes")
            cap.start()
            cap.start()
        first, second = fakes.made
        self.assertEqual(first.args, (None,))
        self.assertEqual(list(first.kwargs), ["prefix", "echo_stdout", "echo_stderr", "publish_stdout", "publish_stderr"])
        self.assertIs(first.kwargs["prefix"], prefix)
        self.assertEqual((first.kwargs["echo_stdout"], first.kwargs["echo_stderr"]), (0, "yes"))
        publish = [first.kwargs["publish_stdout"], first.kwargs["publish_stderr"]]
        self.assertIsNot(publish[0], publish[1])
        for f in publish:
            self.assertEqual((f.__name__, f.__qualname__), ("<lambda>", "Capture.start.<locals>.<lambda>"))
            self.assertEqual(inspect.signature(f), inspect.signature(lambda x: None))
            self.assertIsNone(f("line"))
        self.assertIsNot(second.kwargs["publish_stdout"], publish[0])
        self.assertIs(cap.capture, second)
        my_emit = self.emit()
        self.assertEqual((my_emit.__name__, my_emit.__qualname__), ("my_emit", "Capture.start.<locals>.my_emit"))
        self.assertEqual(inspect.signature(my_emit), inspect.signature(lambda _, log_record: None))
        self.assertEqual(cap.old_emit.__qualname__, my_emit.__qualname__)
        self.assertIsNot(cap.old_emit, my_emit)

    def test_functions_made_afresh_share_their_code_not_their_attributes(self):
        # As with a Python def run twice: two function objects, one code object; what is set on
        # one (name, annotations, free attributes) stays with it.
        def scenario(cls, fakes):
            cap = cls("p")
            cap.start()
            cap.start()
            first, second = cap.old_emit, self.emit()
            publish = [fakes.made[0].kwargs["publish_stdout"], fakes.made[1].kwargs["publish_stdout"]]
            first.__name__ = "renamed"
            first.__annotations__["x"] = int
            first.note = 1
            return [first is second, first.__code__ is second.__code__, publish[0] is publish[1],
                    publish[0].__code__ is publish[1].__code__, second.__name__, second.__annotations__,
                    hasattr(second, "note"), first.__name__, first.__annotations__]

        self.assertEqual(self.for_both(scenario)[0],
                         [False, True, False, True, "my_emit", {}, False, "renamed", {"x": int}])

    def test_stop_and_getters(self):
        def scenario(cls, fakes):
            cap = cls("p")
            cap.start()
            during = self.emit() is not self.original_emit
            cap.stop()
            after = self.emit() is self.original_emit
            cap.stop()
            return during, after, self.emit() is self.original_emit, cap.get_logged_stdout(), cap.get_logged_stderr()

        result, events = self.for_both(scenario)
        self.assertEqual(result, (True, True, True, "out0", "err0"))
        self.assertEqual([e[:2] for e in events[1:]], [("deactivate", 0), ("deactivate", 0)])

    def test_failing_start_and_stop(self):
        def failing_make(cls, fakes):
            cap = cls("p")
            return outcome(cap.start), hasattr(cap, "capture"), hasattr(cap, "old_emit"), self.emit() is self.original_emit

        self.assertEqual(self.for_both(failing_make, fail_make=True)[0],
                         (("raised", "OSError", "cannot capture"), False, False, True))

        def failing_deactivate(cls, fakes):
            cap = cls("p")
            cap.start()
            my_emit = self.emit()
            return outcome(cap.stop), self.emit() is my_emit

        self.assertEqual(self.for_both(failing_deactivate, fail_deactivate=True)[0],
                         (("raised", "RuntimeError", "deactivate failed"), True))

    def test_strictly_nested(self):
        def scenario(cls, fakes):
            outer, inner = cls("outer"), cls("inner")
            seen = []
            with outer.go():
                outer_emit = self.emit()
                with inner.go():
                    seen.append(self.emit() is not outer_emit and self.emit() is not self.original_emit)
                seen.append(self.emit() is outer_emit)
            seen.append(self.emit() is self.original_emit)
            return seen

        result, events = self.for_both(scenario)
        self.assertEqual(result, [True, True, True])
        self.assertEqual([e[:2] for e in events if e[0] == "deactivate"], [("deactivate", 1), ("deactivate", 0)])

    def test_overlapping(self):
        def scenario(cls, fakes):
            a, b = cls("a"), cls("b")
            a.start()
            a_emit = self.emit()
            b.start()
            a.stop()
            b.stop()
            left = self.emit() is a_emit
            handler = logging.StreamHandler(io.StringIO())
            handler.handle(logging.makeLogRecord({"name": "x", "msg": "after both"}))
            return left, [f.old_stderr.writes for f in fakes.made]

        self.assertEqual(self.for_both(scenario)[0], (True, [[">x:after both\n"], []]))

    def test_same_capture_started_twice(self):
        def scenario(cls, fakes):
            cap = cls("p")
            with cap.go():
                first_emit = self.emit()
                with cap.go():
                    pass
                left = self.emit() is first_emit
                handler = logging.StreamHandler(io.StringIO())
                handler.handle(logging.makeLogRecord({"name": "n", "msg": "m"}))
            return left, self.emit() is first_emit, [f.old_stderr.writes for f in fakes.made]

        result, events = self.for_both(scenario)
        # The first output capture is never deactivated; its my_emit stays and writes to the second.
        self.assertEqual(result, (True, True, [[], [">n:m\n"]]))
        self.assertEqual([e[:2] for e in events if e[0] == "deactivate"], [("deactivate", 1), ("deactivate", 1)])


class LogRedirectionTest(CaptureTestCase):
    def setUp(self):
        super().setUp()
        self.logger = logging.getLogger("a.b")
        self.logger.setLevel(logging.WARNING)
        self.logger.propagate = False
        self.addCleanup(self.logger.handlers.clear)
        self.addCleanup(setattr, self.logger, "propagate", True)
        self.addCleanup(self.logger.setLevel, logging.NOTSET)

    def test_stream_handlers_write_short_lines_to_the_earlier_stderr(self):
        for capture_logging in (False, True):
            with self.subTest(capture_logging=capture_logging):
                self.logger.handlers.clear()
                streams = [io.StringIO(), io.StringIO()]
                for s in streams:
                    self.logger.addHandler(logging.StreamHandler(s))
                before = Recorder()
                cap = Capture("p", capture_logging=capture_logging)
                with contextlib.redirect_stderr(before):
                    with cap.go() as value:
                        self.logger.warning("value=%s", 5)
                        self.logger.warning(["x", 1])
                        self.logger.error("two\nlines")
                        self.logger.info("below the level")
                    self.logger.warning("after the block")
                self.assertIsNone(value)
                self.assertEqual(before.writes, [">a.b:value=%s\n"] * 2 + [">a.b:['x', 1]\n"] * 2
                                 + [">a.b:two\nlines\n"] * 2)
                self.assertEqual([s.getvalue() for s in streams], ["after the block\n"] * 2)
                self.assertIs(self.emit(), self.original_emit)

    def test_last_resort_and_file_handlers(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "log.txt")
            file_logger = logging.getLogger("with.file")
            file_logger.propagate = False
            handler = logging.FileHandler(path, delay=True)
            file_logger.addHandler(handler)
            self.addCleanup(file_logger.removeHandler, handler)
            self.addCleanup(handler.close)
            lonely = logging.getLogger("no.handlers")
            lonely.propagate = False
            before = Recorder()
            with contextlib.redirect_stderr(before):
                with Capture("p").go():
                    lonely.warning("alone %d", 1)
                    file_logger.warning("to the file")
            handler.close()
            with open(path) as f:
                self.assertEqual(f.read(), "")
            self.assertEqual(before.writes, [">no.handlers:alone %d\n", ">with.file:to the file\n"])

    def test_my_emit_binds_like_a_python_function(self):
        handler = logging.StreamHandler(io.StringIO())
        with Capture("p").go():
            bound = handler.emit
            self.assertIs(bound.__self__, handler)
            self.assertIs(bound.__func__, self.emit())
            self.assertIs(logging.StreamHandler.emit, self.emit())

    def test_failing_write_reaches_the_logging_call(self):
        def scenario(cls, fakes):
            handler = logging.StreamHandler(io.StringIO())
            handler.handleError = lambda record: fakes.events.append("handleError")
            self.logger.addHandler(handler)
            cap = cls("p")
            cap.start()
            try:
                return outcome(self.logger.warning, "boom")
            finally:
                cap.stop()
                self.logger.removeHandler(handler)

        result, events = self.for_both(scenario, fail_write=True)
        self.assertEqual(result, ("raised", "RuntimeError", "write failed"))
        self.assertNotIn("handleError", events)

    def test_real_output_capture(self):
        before_err = Recorder()
        with contextlib.redirect_stdout(io.StringIO()) as before_out, contextlib.redirect_stderr(before_err):
            cap = Capture("snip", echo_stdout=False, echo_stderr=True)
            with cap.go():
                print("printed")
                sys.stderr.write("warned\n")
                logging.getLogger("a.b").addHandler(logging.StreamHandler())
                self.logger.warning("logged")
            self.assertIs(sys.stderr, before_err)
        self.assertEqual(cap.get_logged_stdout(), "printed\n")
        self.assertEqual(cap.get_logged_stderr(), "warned\n")
        self.assertEqual(before_out.getvalue(), "")
        self.assertEqual(before_err.writes, ["snip| warned\n", ">a.b:logged\n"])


class WithStatementTest(CaptureTestCase):
    def test_never_entered(self):
        def scenario(cls, fakes):
            manager = cls("p").go()
            del manager
            gc.collect()
            return self.emit() is self.original_emit

        result, events = self.for_both(scenario)
        self.assertEqual((result, events), (True, []))

    def test_exception_in_the_block(self):
        def scenario(cls, fakes):
            cap = cls("p")
            error = ValueError("in block")
            try:
                with cap.go():
                    raise error
            except ValueError as e:
                return e is error, self.emit() is self.original_emit

        result, events = self.for_both(scenario)
        self.assertEqual(result, (True, True))
        self.assertEqual(events[1], ("deactivate", 0, "ValueError('in block')"))

    def test_stop_raising(self):
        def scenario(cls, fakes):
            out = []
            for block_error in (None, KeyError("k")):
                try:
                    with cls("p").go():
                        if block_error:
                            raise block_error
                except RuntimeError as e:
                    out.append((str(e), repr(e.__context__)))
            return out

        self.assertEqual(self.for_both(scenario, fail_deactivate=True)[0],
                         [("deactivate failed", "None"), ("deactivate failed", "KeyError('k')")])

    def test_start_raising(self):
        def scenario(cls, fakes):
            ran = []
            try:
                with cls("p").go():
                    ran.append("block")
            except OSError as e:
                return ran, str(e), self.emit() is self.original_emit

        result, events = self.for_both(scenario, fail_make=True)
        self.assertEqual(result, ([], "cannot capture", True))
        self.assertEqual([e[0] for e in events], ["make"])

    def test_entered_then_dropped(self):
        def scenario(cls, fakes):
            manager = cls("p").go()
            manager.__enter__()
            active = self.emit() is not self.original_emit
            del manager
            gc.collect()
            return active, self.emit() is self.original_emit

        result, events = self.for_both(scenario)
        self.assertEqual(result, (True, True))
        self.assertEqual(events[1], ("deactivate", 0, "GeneratorExit()"))


class GeneratorTest(CaptureTestCase):
    """The generator function behind go(), driven by hand."""

    def drive(self, steps, **fake_options):
        def scenario(cls, fakes):
            cap = cls("p")
            gen = cls.go.__wrapped__(cap)
            out = [(gen.__name__, gen.__qualname__, type(gen).__name__)]
            for step in steps:
                thrown = []
                try:
                    out.append(("ok", step(gen, thrown)))
                except BaseException as e:
                    out.append(("raised", repr(e), bool(thrown) and e is thrown[0], repr(e.__context__)))
                out.append(self.emit() is self.original_emit)
            return out

        return self.for_both(scenario, **fake_options)

    @staticmethod
    def throw(*args):
        def step(gen, thrown):
            exc = args[1] if len(args) > 1 else args[0]
            thrown.append(exc)
            return gen.throw(*args)
        return step

    def test_names(self):
        result, events = self.drive([])
        self.assertEqual(result, [("go", "Capture.go", "generator")])
        self.assertEqual(events, [])

    def test_next_then_finish(self):
        result, events = self.drive([lambda g, t: next(g), lambda g, t: next(g), lambda g, t: next(g)])
        self.assertEqual(result[1:], [("ok", None), False, ("raised", "StopIteration()", False, "None"), True,
                                      ("raised", "StopIteration()", False, "None"), True])
        self.assertEqual([e[0] for e in events], ["make", "deactivate"])

    def test_send(self):
        result, events = self.drive([lambda g, t: g.send(1), lambda g, t: g.send(None), lambda g, t: g.send(5)])
        self.assertEqual(result[1][:2], ("raised", "TypeError(\"can't send non-None value to a just-started generator\")"))
        self.assertEqual(result[3], ("ok", None))
        self.assertEqual(result[5][:2], ("raised", "StopIteration()"))
        self.assertEqual([e[0] for e in events], ["make", "deactivate"])

    def test_throw(self):
        try:
            raise ValueError("with traceback")
        except ValueError as e:
            tb = e.__traceback__
        for name, throw in [("one argument", self.throw(ValueError("x"))),
                            ("three arguments", self.throw(ValueError, ValueError("y"), tb)),
                            ("a class", lambda g, t: g.throw(KeyError))]:
            with self.subTest(name):
                result, events = self.drive([lambda g, t: next(g), throw, lambda g, t: next(g)])
                self.assertEqual(result[3][0], "raised")
                if name != "a class":
                    self.assertTrue(result[3][2], "the thrown exception itself comes back")
                self.assertEqual(result[4], True)
                self.assertEqual(result[5][:2], ("raised", "StopIteration()"))
                # stop() runs while the thrown exception is being handled.
                self.assertEqual(events[1][:2], ("deactivate", 0))
                self.assertIsNotNone(events[1][2])

    def test_throw_with_stop_raising(self):
        result, events = self.drive([lambda g, t: next(g), self.throw(ValueError("x"))], fail_deactivate=True)
        self.assertEqual(result[3], ("raised", "RuntimeError('deactivate failed')", False, "ValueError('x')"))

    def test_throw_before_start(self):
        result, events = self.drive([self.throw(ValueError("early")), lambda g, t: next(g)])
        self.assertEqual(result[1][:3], ("raised", "ValueError('early')", True))
        self.assertEqual(result[3][:2], ("raised", "StopIteration()"))
        self.assertEqual(events, [])

    def test_close(self):
        result, events = self.drive([lambda g, t: next(g), lambda g, t: g.close(), lambda g, t: g.close(),
                                     lambda g, t: next(g)])
        self.assertEqual(result[3:], [("ok", None), True, ("ok", None), True, ("raised", "StopIteration()", False, "None"),
                                      True])
        self.assertEqual(events[1], ("deactivate", 0, "GeneratorExit()"))

        result, events = self.drive([lambda g, t: g.close(), lambda g, t: next(g)])
        self.assertEqual(result[1], ("ok", None))
        self.assertEqual(events, [])

    def test_close_with_stop_raising(self):
        result, events = self.drive([lambda g, t: next(g), lambda g, t: g.close()], fail_deactivate=True)
        self.assertEqual(result[3], ("raised", "RuntimeError('deactivate failed')", False, "GeneratorExit()"))


class CaptureCollectedTest(unittest.TestCase):
    def assert_freed(self, setup):
        """After `setup` has made the capture `c`, dropping it frees it (the cycle collector sees it)."""
        r = support.run_python(setup + """
ref = weakref.ref(c)
del c
gc.collect()
print(ref() is None)
""")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "True")

    def test_capture_started_twice_is_freed_once_unreferenced(self):
        # The second start() keeps the first my_emit as old_emit, and my_emit refers back to the
        # capture: the cycle collector must see through the function to free them.
        self.assert_freed("""
import gc, logging, sys, weakref
import dravel.utils
saved = logging.StreamHandler.emit
c = dravel.utils.Capture("p", echo_stdout=False)
c.start()
c.start()
c.stop()
logging.StreamHandler.emit = saved
sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
""")

    def test_capture_holding_its_own_context_manager_is_freed(self):
        # The suspended generator behind go() refers to the capture: a cycle through its locals.
        self.assert_freed("""
import gc, weakref
import dravel.utils
c = dravel.utils.Capture("p")
c.cm = c.go()
""")

if __name__ == "__main__":
    unittest.main()
