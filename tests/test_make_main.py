"""dravel.make.main: the build command's async main, driven with recording stand-ins."""
import asyncio
import inspect
import os
import sys
import tempfile
import types
import unittest

import support


class Recorder:
    """Records every call made on the stand-ins, in order."""

    def __init__(self):
        self.calls = []

    def add(self, *call):
        self.calls.append(call)

    def names(self):
        return [c[0] for c in self.calls]


class Awaitable:
    """An awaitable that records when it is awaited, optionally yields once, then returns or raises."""

    def __init__(self, rec, name, result=None, error=None, suspend=False):
        self.rec, self.name, self.result, self.error, self.suspend = rec, name, result, error, suspend

    def __await__(self):
        self.rec.add("await " + self.name)
        if self.suspend:
            yield "suspended at " + self.name
        if self.error is not None:
            raise self.error
        return self.result


def install_stand_ins(main, rec, batch_result=None, errors=None, suspend=False):
    """Rebind the module's names: functions read them from the namespace at each use."""
    errors = errors or {}

    class Db:
        def __init__(self, path, compress):
            rec.add("StorageFilesystem", path, compress)
            self.path = path

    class Context:
        def __init__(self, **kwargs):
            rec.add("ContextImp", sorted(kwargs))
            self.db = kwargs["db"]

        def init(self, sti):
            rec.add("init", sti)
            return Awaitable(rec, "init", error=errors.get("init"), suspend=suspend)

        def batch_command(self, sti, text):
            rec.add("batch_command", sti, text)
            return Awaitable(rec, "batch_command", result=batch_result, error=errors.get("batch_command"),
                             suspend=suspend)

        def kestrun_console(self, sti):
            rec.add("kestrun_console", sti)
            return Awaitable(rec, "kestrun_console", result="console result", error=errors.get("console"),
                             suspend=suspend)

    def dravel_make(c, db, dirname):
        rec.add("dravel_make", type(c).__name__, db.path, dirname)
        if "dravel_make" in errors:
            raise errors["dravel_make"]

    def sleep(seconds):
        rec.add("sleep", seconds)
        return Awaitable(rec, "sleep", error=errors.get("sleep"), suspend=suspend)

    main.StorageFilesystem = Db
    main.ContextImp = Context
    main.dravel_make = dravel_make
    main.asyncio = types.SimpleNamespace(sleep=sleep)


class Env:
    def __init__(self, rec, error=None, suspend=False):
        self.sti = self
        self.rec, self.error, self.suspend = rec, error, suspend

    def started_and_yield(self):
        self.rec.add("started_and_yield")
        return Awaitable(self.rec, "started", error=self.error, suspend=self.suspend)


class MainTestCase(support.TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        import dravel.make.main as main
        self.main = main
        self.saved = {n: getattr(main, n) for n in ("StorageFilesystem", "ContextImp", "dravel_make", "asyncio")}
        self.saved_argv = sys.argv
        self.cwd = os.getcwd()
        os.chdir(self.tmp)
        self.rec = Recorder()

    def tearDown(self):
        for n, v in self.saved.items():
            setattr(self.main, n, v)
        sys.argv = self.saved_argv
        os.chdir(self.cwd)
        super().tearDown()

    def raw(self):
        return self.main.dravel_make_main.__wrapped__

    def run_main(self, argv, **kw):
        sys.argv = ["dravel-make", *argv]
        install_stand_ins(self.main, self.rec, **kw)
        env = Env(self.rec)
        return asyncio.run(self.raw()(env)), env


class CommandLineTest(MainTestCase):
    def test_steps_in_order_for_each_command_line(self):
        sentinel = object()
        cases = [
            # argv, database dir, snippets dir handed to dravel_make, last step, result
            ([], os.path.join("snippets", "kestrun"), "snippets", "kestrun_console", "OK"),
            (["-c", ""], os.path.join("snippets", "kestrun"), "snippets", "kestrun_console", "OK"),
            (["-d", "docs/snips", "-c", "make"], os.path.join("docs/snips", "kestrun"), "docs/snips",
             "batch_command", sentinel),
            (["--command", "ls x"], os.path.join("snippets", "kestrun"), "snippets", "batch_command", None),
            (["-d", ""], "kestrun", "", "kestrun_console", "OK"),
        ]
        for argv, dbdir, snippets, last, result in cases:
            with self.subTest(argv=argv):
                self.rec = Recorder()
                got, env = self.run_main(argv, batch_result=None if result is None else sentinel)
                self.assertEqual(self.rec.names(), [
                    "started_and_yield", "await started", "StorageFilesystem", "ContextImp", "init", "await init",
                    "dravel_make", "sleep", "await sleep", last, "await " + last])
                self.assertEqual(self.rec.calls[2], ("StorageFilesystem", dbdir, True))
                self.assertEqual(self.rec.calls[3], ("ContextImp", ["db"]))
                self.assertIs(self.rec.calls[4][1], env)
                self.assertEqual(self.rec.calls[6], ("dravel_make", "Context", dbdir, snippets))
                self.assertEqual(self.rec.calls[7], ("sleep", 4))
                self.assertIs(type(self.rec.calls[7][1]), int)
                if last == "batch_command":
                    self.assertEqual(self.rec.calls[9][2], argv[-1])
                    self.assertIs(got, None if result is None else sentinel)
                else:
                    from vantor_commons.cmds import ExitCode
                    self.assertIs(got, ExitCode.OK)

    def test_positional_argument_refused_before_anything_is_made(self):
        from dravel.utils import UserError
        for argv, leftovers in [(["x"], ["x"]), (["-d", "d", "extra", "-c", "make"], ["extra", "-c", "make"])]:
            with self.subTest(argv=argv):
                self.rec = Recorder()
                with self.assertRaises(UserError) as cm:
                    self.run_main(argv)
                self.assertEqual(str(cm.exception), "Spurious arguments: %s" % leftovers)
                self.assertEqual(self.rec.names(), ["started_and_yield", "await started"])
                self.assertEqual(os.listdir(self.tmp), [])

    def test_unknown_option_is_user_error_naming_the_command_line(self):
        from dravel.utils import UserError
        with self.assertRaises(UserError) as cm:
            self.run_main(["-x"])
        self.assertTrue(str(cm.exception).endswith("\nArguments: dravel-make -x"), str(cm.exception))

    def test_names_are_read_at_each_run(self):
        self.run_main([])
        self.assertIn("dravel_make", self.rec.names())
        # A second run with other stand-ins uses the new ones.
        rec2 = Recorder()
        install_stand_ins(self.main, rec2)
        asyncio.run(self.raw()(Env(rec2)))
        self.assertIn("dravel_make", rec2.names())

    def test_an_exception_at_each_step_ends_the_run(self):
        # step that raises -> the next step, which must not happen
        for step, next_step in [("init", "dravel_make"), ("dravel_make", "sleep"), ("sleep", "batch_command"),
                                ("batch_command", None)]:
            with self.subTest(step=step):
                self.rec = Recorder()
                boom = RuntimeError(step)
                with self.assertRaises(RuntimeError) as cm:
                    self.run_main(["-c", "make"], errors={step: boom})
                self.assertIs(cm.exception, boom)
                self.assertIn(step, self.rec.names())
                if next_step:
                    self.assertNotIn(next_step, self.rec.names())


class CoroutineTest(MainTestCase):
    def test_function_looks_like_an_async_function(self):
        raw = self.raw()
        from vantor_plinth import PlinthEnv
        from vantor_commons.cmds import ExitCode
        self.assertTrue(inspect.iscoroutinefunction(raw))
        self.assertEqual(raw.__name__, "dravel_make_main")
        self.assertEqual(raw.__qualname__, "dravel_make_main")
        self.assertEqual(raw.__module__, "dravel.make.main")
        self.assertIsNone(raw.__doc__)
        self.assertEqual(str(inspect.signature(raw)), str(inspect.signature(_py_twin(PlinthEnv, ExitCode))))
        self.assertEqual(raw.__annotations__, {"pe": PlinthEnv, "return": ExitCode})

    def test_call_returns_a_coroutine_and_runs_nothing(self):
        env = Env(self.rec)
        coro = self.raw()(env)
        try:
            self.assertEqual(coro.__name__, "dravel_make_main")
            self.assertEqual(coro.__qualname__, "dravel_make_main")
            self.assertTrue(asyncio.iscoroutine(coro))
            self.assertEqual(self.rec.calls, [])
        finally:
            coro.close()
        self.assertEqual(self.rec.calls, [])

    def test_driven_by_hand_send_throw_close(self):
        sys.argv = ["dravel-make", "-c", "make"]
        install_stand_ins(self.main, self.rec, batch_result=7, suspend=True)
        coro = self.raw()(Env(self.rec, suspend=True))
        self.assertEqual(coro.send(None), "suspended at started")
        self.assertEqual(coro.send(None), "suspended at init")
        self.assertEqual(coro.send(None), "suspended at sleep")
        self.assertEqual(coro.send(None), "suspended at batch_command")
        with self.assertRaises(StopIteration) as cm:
            coro.send(None)
        self.assertEqual(cm.exception.value, 7)
        with self.assertRaises(RuntimeError):
            coro.send(None)  # a finished coroutine cannot be reused

    def test_throw_at_an_await_propagates_and_finishes(self):
        install_stand_ins(self.main, self.rec, suspend=True)
        for args in [(KeyError("k"),), (KeyError, KeyError("k"), None)]:
            with self.subTest(args=len(args)):
                coro = self.raw()(Env(self.rec, suspend=True))
                coro.send(None)
                with self.assertRaises(KeyError):
                    coro.throw(*args)
                with self.assertRaises(RuntimeError):
                    coro.send(None)

    def test_close_while_suspended_and_before_start(self):
        install_stand_ins(self.main, self.rec, suspend=True)
        coro = self.raw()(Env(self.rec, suspend=True))
        coro.send(None)
        self.assertIsNone(coro.close())
        self.assertIsNone(coro.close())
        coro2 = self.raw()(Env(self.rec))
        coro2.close()
        self.assertEqual(self.rec.names(), ["started_and_yield", "await started"])

    def test_close_and_throw_reach_what_is_being_awaited(self):
        events = []

        class Pending:
            def __await__(self):
                try:
                    yield "waiting"
                except KeyError:
                    events.append("thrown in")
                    return "recovered"
                finally:
                    events.append("closed")

        class EnvWaiting(Env):
            def started_and_yield(self):
                return Pending()

        coro = self.raw()(EnvWaiting(self.rec))
        self.assertEqual(coro.send(None), "waiting")
        coro.close()
        self.assertEqual(events, ["closed"])

        # A throw is handed to the awaited iterator first; it recovers, so the body goes on.
        events.clear()
        sys.argv = ["dravel-make", "extra"]
        coro = self.raw()(EnvWaiting(self.rec))
        coro.send(None)
        from dravel.utils import UserError
        with self.assertRaises(UserError):
            coro.throw(KeyError("k"))
        self.assertEqual(events, ["thrown in", "closed"])

    def test_exception_from_first_await(self):
        boom = ValueError("no start")
        coro = self.raw()(Env(self.rec, error=boom))
        with self.assertRaises(ValueError) as cm:
            coro.send(None)
        self.assertIs(cm.exception, boom)

    def test_runs_as_a_task_and_under_await(self):
        sys.argv = ["dravel-make", "-c", "stats"]
        install_stand_ins(self.main, self.rec, batch_result="done")

        async def outer():
            task = asyncio.ensure_future(self.raw()(Env(self.rec, suspend=False)))
            first = await task
            second = await self.raw()(Env(self.rec))
            return first, second

        self.assertEqual(asyncio.run(outer()), ("done", "done"))

    def test_real_sleep_through_a_real_loop(self):
        sys.argv = ["dravel-make", "-c", "make"]
        install_stand_ins(self.main, self.rec, batch_result=0)
        self.main.asyncio = types.SimpleNamespace(sleep=lambda s: asyncio.sleep(0))
        self.assertEqual(asyncio.run(self.raw()(Env(self.rec))), 0)


def _py_twin(PlinthEnv, ExitCode):
    async def dravel_make_main(pe: PlinthEnv) -> ExitCode:
        pass
    return dravel_make_main


class ImportTest(support.TempDirTestCase, unittest.TestCase):
    def test_plinth1_called_once_at_import_and_decorated_object_not_called(self):
        fake = os.path.join(self.tmp, "vantor_plinth")
        support.write_file(os.path.join(fake, "__init__.py"), """
import sys
calls = []
class PlinthEnv: pass
def plinth1(*args, **kwargs):
    calls.append(("plinth1", args, kwargs))
    def decorate(f):
        calls.append(("decorate", f.__name__))
        def decorated(*a, **k):
            calls.append(("called",))
        decorated.inner = f
        return decorated
    return decorate
""")
        r = support.run_python("""
import vantor_plinth, dravel.make, dravel.make.main as m
print(vantor_plinth.calls)
print(m.dravel_make_main is dravel.make.dravel_make_main, m.dravel_make_main.inner.__name__)
""", env={"PYTHONPATH": self.tmp + os.pathsep + os.environ["PYTHONPATH"]})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["[('plinth1', (), {}), ('decorate', 'dravel_make_main')]",
                                                 "True dravel_make_main"])

    def test_namespace_of_the_module(self):
        r = support.run_python("""
import dravel.make.main as m
print([k for k in vars(m) if not k.startswith('_')])
""")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), str(["asyncio", "os", "ContextImp", "StorageFilesystem", "ExitCode",
                                                "plinth1", "PlinthEnv", "dravel_make", "CmdOptionParser",
                                                "dravel_make_main"]))

    def test_vantor_plinth_missing(self):
        fake = os.path.join(self.tmp, "vantor_plinth")
        support.write_file(os.path.join(fake, "__init__.py"), "raise ModuleNotFoundError(\"No module named 'vantor_plinth'\", name='vantor_plinth')\n")
        r = support.run_python("""
import sys
try:
    import dravel.make
except ModuleNotFoundError as e:
    print("failed:", e)
print(sorted(k for k in sys.modules if k.startswith('dravel')))
""", env={"PYTHONPATH": self.tmp + os.pathsep + os.environ["PYTHONPATH"]})
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "failed: No module named 'vantor_plinth'")
        self.assertEqual(lines[1], str(sorted(["dravel", "dravel.write_source", "dravel.make.job", "dravel.make.meat",
                                               "dravel.utils", "dravel.utils.script_utils",
                                               "dravel.utils.lenient_option_parser", "dravel.utils.capture"])))


if __name__ == "__main__":
    unittest.main()
