"""The interpreter's own rules where native code stands in for Python code: the recursion limit,
`raise` of a looked-up name, `==` and `!=`, the namespaces an import passes, unawaited coroutines."""
import gc
import json
import os
import resource
import unittest
import warnings
from unittest import mock

import dravel.make.main as main
import dravel.utils.lenient_option_parser as lop
from dravel.utils import CmdOptionParser, UserError
from vantor_plinth import PlinthEnv

import support

# Instrumented builds take several times the C stack per native frame; give their child the room
# the interpreter's limit assumes of a plain build. A plain build runs with the default stack.
INSTRUMENTED = "libasan" in os.environ.get("LD_PRELOAD", "")


def raise_stack_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    want = 64 * 1024 * 1024
    if hard == resource.RLIM_INFINITY or hard >= want:
        resource.setrlimit(resource.RLIMIT_STACK, (want, hard))


class RecursionTest(unittest.TestCase):
    """A chain through native functions, or native coroutines awaiting each other, ends in
    RecursionError at the depth the same Python reaches."""

    CHAIN = '''
        import functools, json, sys, types
        import dravel.make.main
        import dravel.make.meat as meat

        def py_run_job(job):
            job.run()

        class Counting:
            def __init__(self, run_job):
                self.depth = 0
                self.run_job = run_job

            def run(self):
                self.depth += 1
                self.run_job(self)

        def through_partial(run_job):
            class Job:
                pass
            job = Job()
            job.run = functools.partial(run_job, job)
            try:
                run_job(job)
            except RecursionError as e:
                return str(e)

        def alternating(run_job):
            job = Counting(run_job)
            try:
                run_job(job)
            except RecursionError:
                return job.depth

        # A coroutine that awaits what sti.started_and_yield() gives: here a new one of its own.
        async def py_main(pe):
            sti = pe.sti
            await sti.started_and_yield()

        def awaiting(main):
            pe = types.SimpleNamespace(depth=0)

            def started_and_yield():
                pe.depth += 1
                return main(pe)

            pe.sti = types.SimpleNamespace(started_and_yield=started_and_yield)
            try:
                main(pe).send(None)
            except RecursionError:
                return pe.depth

        if sys.argv[1] != "default":
            sys.setrecursionlimit(int(sys.argv[1]))
        native_main = dravel.make.main.dravel_make_main.__wrapped__
        print(json.dumps({"native": [through_partial(meat.run_job), alternating(meat.run_job), awaiting(native_main)],
                          "python": [through_partial(py_run_job), alternating(py_run_job), awaiting(py_main)]}))
    '''

    def test_native_chains_meet_the_recursion_limit_as_python_does(self):
        for limit in ("default", "8000"):
            with self.subTest(limit=limit):
                r = support.run_python(self.CHAIN, limit, timeout=300,
                                       preexec_fn=raise_stack_limit if INSTRUMENTED else None)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                out = json.loads(r.stdout)
                self.assertEqual(out["python"][0], "maximum recursion depth exceeded")
                self.assertEqual(out["native"], out["python"])

    REFUSED_RESUME = '''
        import json, os
        from dravel.utils.capture import Capture

        def python_go():
            yield None

        def native_go():
            return Capture.go.__wrapped__(Capture(prefix="p", echo_stdout=False, echo_stderr=False))

        def resume_at_the_limit(g):
            def deep(n):
                try:
                    return deep(n + 1)
                except RecursionError:
                    try:
                        for _ in g:  # no check of its own: the generator's entry meets the limit
                            return "ran"
                    except RecursionError:
                        return "refused"
            return deep(0)

        out = os.fdopen(os.dup(1), "w")  # a body that runs anyway would capture the standard output
        results = {}
        for make in (python_go, native_go):
            g = make()
            first = resume_at_the_limit(g)
            try:
                g.send(None)
                results[make.__name__] = [first, "resumed later"]
            except StopIteration:
                results[make.__name__] = [first, "finished"]
        out.write(json.dumps(results))
        out.flush()
    '''

    def test_a_generator_the_limit_refuses_to_resume_is_finished_as_python_s(self):
        r = support.run_python(self.REFUSED_RESUME, preexec_fn=raise_stack_limit if INSTRUMENTED else None)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        out = json.loads(r.stdout)
        self.assertEqual(out["python_go"], ["refused", "finished"])
        self.assertEqual(out["native_go"], out["python_go"])


class RaiseTest(unittest.TestCase):
    """`raise UserError(...)` with UserError rebound: what the same raise does in Python."""

    def outcome(self, call):
        try:
            call()
        except BaseException as e:  # noqa: B902 - whatever the raise gives
            return type(e), str(e)
        self.fail("nothing raised")

    def test_raise_of_a_rebound_name(self):
        class NotAnInstance(Exception):
            def __new__(cls, *args):
                return 5

        replacements = [
            ("a class", ValueError),
            ("gives a class", lambda msg: KeyError),
            ("gives an instance", lambda msg: LookupError(msg.upper())),
            ("gives a text", lambda msg: msg),
            ("gives None", lambda msg: None),
            ("gives a class whose call is no instance", lambda msg: NotAnInstance),
        ]
        sites = [("error", lambda: CmdOptionParser("prog", args=["--nope"]).parse_options()),
                 ("spurious arguments", lambda: CmdOptionParser("prog", args=["x"]).parse_options())]
        for label, replacement in replacements:
            for site, call in sites:
                with self.subTest(replacement=label, site=site):
                    messages = []

                    def recording(msg, replacement=replacement):
                        messages.append(msg)
                        return replacement(msg)

                    with mock.patch.object(lop, "UserError", recording):
                        native = self.outcome(call)

                    def python(msg=messages[0]):
                        raise replacement(msg)

                    self.assertEqual(native, self.outcome(python))

    def test_the_usual_user_error(self):
        with self.assertRaises(UserError) as cm:
            CmdOptionParser("prog", args=["x"]).parse_options()
        self.assertEqual(str(cm.exception), "Spurious arguments: ['x']")


class ImportNamespacesTest(unittest.TestCase):
    def test_module_level_imports_pass_the_namespace_as_locals_and_function_imports_none(self):
        r = support.run_python('''
            import builtins, json, os, sys, tempfile
            calls = []
            real = builtins.__import__

            def spy(name, globals=None, locals=None, fromlist=(), level=0):
                owner = (globals or {}).get("__name__", "")
                if owner.startswith("dravel") or owner == "reference":
                    same = "namespace" if locals is globals else repr(locals)
                    calls.append([owner, name, same])
                return real(name, globals, locals, fromlist, level)

            builtins.__import__ = spy
            exec("import os\\nfrom glob import glob\\ndef f():\\n    import glob\\nf()", {"__name__": "reference"})
            import dravel.make, dravel.utils
            import dravel.make.meat as meat
            with tempfile.TemporaryDirectory() as d:
                open(os.path.join(d, "a.py"), "w").close()
                meat.get_last_mtime(d)
            print(json.dumps(calls))
        ''')
        self.assertEqual(r.returncode, 0, r.stderr)
        calls = json.loads(r.stdout)
        reference = [c[1:] for c in calls if c[0] == "reference"]
        self.assertEqual(reference, [["os", "namespace"], ["glob", "namespace"], ["glob", "None"]])
        ours = [c for c in calls if c[0] != "reference"]
        modules = {c[0] for c in ours}
        self.assertEqual(len(modules), 10, modules)
        in_function = [c for c in ours if c[2] != "namespace"]
        self.assertEqual(in_function, [["dravel.make.meat", "glob", "None"]])


class UnawaitedCoroutineTest(unittest.TestCase):
    def warnings_of(self, make):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            make()
            gc.collect()
        return [(w.category, str(w.message)) for w in caught]

    def test_a_coroutine_dropped_unawaited_warns_as_the_interpreter_does(self):
        native = main.dravel_make_main.__wrapped__

        async def dravel_make_main(pe):
            pass
        dravel_make_main.__qualname__ = "dravel_make_main"

        cases = [("dropped", lambda f: f(PlinthEnv())),
                 ("closed first", lambda f: f(PlinthEnv()).close())]
        for label, use in cases:
            with self.subTest(label):
                expected = self.warnings_of(lambda: use(dravel_make_main))
                self.assertEqual(self.warnings_of(lambda: use(native)), expected)
        self.assertEqual(self.warnings_of(lambda: native(PlinthEnv())),
                         [(RuntimeWarning, "coroutine 'dravel_make_main' was never awaited")])

    def test_one_still_alive_when_the_interpreter_ends_warns_as_python_s(self):
        r = support.run_python('''
            import dravel.make.main
            async def python_main(pe):
                pass
            native = dravel.make.main.dravel_make_main.__wrapped__(None)
            python = python_main(None)
        ''')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.replace("dravel_make_main", "python_main").splitlines(),
                         ["sys:1: RuntimeWarning: coroutine 'python_main' was never awaited"] * 2)


if __name__ == "__main__":
    unittest.main()
