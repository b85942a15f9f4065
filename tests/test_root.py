"""The root package dravel: what importing it leaves behind, its version data, its statements
and their failures, and the extension loaded as a submodule of another package."""
import json
import os
import re
import textwrap
import unittest

import support


def run_json(test, code, first_on_path=None):
    """Run `code` in a fresh interpreter; it prints one JSON value on its last line."""
    env = None
    if first_on_path:
        env = {"PYTHONPATH": first_on_path + os.pathsep + os.environ.get("PYTHONPATH", "")}
    proc = support.run_python(code, env=env)
    test.assertEqual(proc.returncode, 0, proc.stderr)
    return json.loads(proc.stdout.strip().splitlines()[-1])


# A recording stand-in for vantor_commons.logs; FAIL names the step that raises.
RECORDING_LOGS = '''
import sys

EVENTS = []
FAIL = None


class VLogger:
    def __init__(self, *args, **kwargs):
        EVENTS.append(["VLogger", list(args), kwargs])
        if FAIL == "VLogger":
            raise RuntimeError("VLogger refused")

    def hello_module(self, *args, **kwargs):
        EVENTS.append(["hello_module", list(args), list(kwargs.items()),
                       "dravel.write_source" in sys.modules])
        if FAIL == "hello_module":
            raise RuntimeError("hello refused")

    def hello_module_finished(self, *args, **kwargs):
        root = sys.modules.get(args[0]) if args else None
        EVENTS.append(["hello_module_finished", list(args), kwargs,
                       "dravel.write_source" in sys.modules,
                       type(getattr(root, "write_source", None)).__name__])
        if FAIL == "hello_module_finished":
            raise RuntimeError("finished refused")
'''

# What a fresh interpreter reports about one failing import of dravel and the import after it.
FAILING_IMPORT = '''
import json, sys, traceback
import vantor_commons.logs as logs
logs.FAIL = FAIL_AT
out = {}
try:
    import dravel
except Exception as e:
    out["error"] = [type(e).__name__, str(e)]
    out["files"] = [entry.filename for entry in traceback.extract_tb(e.__traceback__)]
out["left"] = sorted(n for n in sys.modules if n == "dravel" or n.startswith("dravel."))
out["events"] = [event[0] for event in logs.EVENTS]
finder = sys.meta_path[2]
out["finder_type"] = type(finder).__name__
logs.FAIL = None
del logs.EVENTS[:]
import dravel
out["again_events"] = [event[0] for event in logs.EVENTS]
out["again"] = {
    "loader_is_finder": dravel.__loader__ is finder,
    "spec_loader_is_finder": dravel.__spec__.loader is finder,
    "finders": sum(type(f) is type(finder) for f in sys.meta_path),
    "meta_path_2_is_finder": sys.meta_path[2] is finder,
    "file": dravel.__file__,
    "path": dravel.__path__,
    "origin_is_file": dravel.__spec__.origin == dravel.__file__,
    "has_location": dravel.__spec__.has_location,
    "search_is_path": dravel.__spec__.submodule_search_locations is dravel.__path__,
    "initializing": dravel.__spec__._initializing,
    "cached": dravel.__cached__,
    "write_source": type(dravel.write_source).__name__,
    "minted_same": dravel.write_source_minted is sys.modules["dravel.write_source"].write_source_minted,
}
print(json.dumps(out))
'''


class ImportTest(unittest.TestCase):
    def test_import_leaves_the_root_and_write_source_only(self):
        out = run_json(self, '''
            import json, sys
            import dravel
            ws = sys.modules["dravel.write_source"]
            from dravel.write_source import write_source_minted
            print(json.dumps({
                "ours": sorted(n for n in sys.modules if n == "dravel" or n.startswith("dravel.")),
                "attribute_is_function": dravel.write_source is ws.write_source,
                "minted": write_source_minted is ws.write_source_minted is dravel.write_source_minted,
                "copied": {n: getattr(dravel, n) is getattr(ws, n)
                           for n in ("inspect", "os", "textwrap", "MyClass", "write_source_minted")},
                "public": [n for n in vars(dravel) if not n.startswith("_")],
                "logger": [type(dravel.logger).__name__, dravel.logger.name],
                "VLogger": dravel.VLogger.__module__,
            }))
        ''')
        self.assertEqual(out["ours"], ["dravel", "dravel.write_source"])
        self.assertTrue(out["attribute_is_function"])
        self.assertTrue(out["minted"])
        self.assertEqual(out["copied"], dict.fromkeys(["inspect", "os", "textwrap", "MyClass", "write_source_minted"], True))
        self.assertEqual(sorted(out["public"]), sorted(["VLogger", "logger", "write_source", "inspect", "os",
                                                        "textwrap", "MyClass", "write_source_minted"]))
        self.assertEqual(out["logger"], ["VLogger", "dravel"])
        self.assertEqual(out["VLogger"], "vantor_commons.logs")

    def test_version_data(self):
        import dravel
        m = re.fullmatch(r"(\d+)\.(\d+)\.(\d{10})", dravel.__version__)
        self.assertIsNotNone(m, dravel.__version__)
        d = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)[+-]\d\d:\d\d", dravel.__date__)
        self.assertIsNotNone(d, dravel.__date__)
        year, month, day, hour, minute, _ = d.groups()
        self.assertEqual(m.group(3), year[2:] + month + day + hour + minute)
        self.assertLessEqual(int(hour), 23)


class RootStatementsTest(support.TempDirTestCase, unittest.TestCase):
    def fake_logs(self, text):
        support.write_file(os.path.join(self.tmp, "vantor_commons", "__init__.py"), "")
        support.write_file(os.path.join(self.tmp, "vantor_commons", "logs.py"), textwrap.dedent(text))

    def failing_import(self, fail_at):
        self.fake_logs(RECORDING_LOGS)
        return run_json(self, "FAIL_AT = %r\n" % fail_at + textwrap.dedent(FAILING_IMPORT), self.tmp)

    def test_statements_in_order_with_their_arguments(self):
        self.fake_logs(RECORDING_LOGS)
        out = run_json(self, '''
            import json, sys
            import dravel
            import vantor_commons.logs as logs
            print(json.dumps({"events": logs.EVENTS, "version": dravel.__version__,
                              "date": dravel.__date__, "path": dravel.__path__}))
        ''', self.tmp)
        init, hello, finished = out["events"]
        self.assertEqual(init, ["VLogger", ["dravel"], {}])
        self.assertEqual(hello[0], "hello_module")
        self.assertEqual(hello[1], [])
        self.assertEqual([k for k, _ in hello[2]], ["name", "filename", "version", "date"])
        values = dict(hello[2])
        self.assertEqual(values["name"], "dravel")
        # The table's path, not the extension file's that dravel.__file__ ends up holding.
        self.assertEqual(values["filename"], os.path.join(out["path"][0], "__init__.py"))
        self.assertEqual(values["version"], out["version"])
        self.assertEqual(values["date"], out["date"])
        self.assertFalse(hello[3], "write_source imported before hello_module")
        self.assertEqual(finished, ["hello_module_finished", ["dravel"], {}, True, "function"])

    def test_each_failing_statement(self):
        cases = [
            ("VLogger", "VLogger refused", ["VLogger"]),
            ("hello_module", "hello refused", ["VLogger", "hello_module"]),
            ("hello_module_finished", "finished refused", ["VLogger", "hello_module", "hello_module_finished"]),
        ]
        for fail_at, message, events in cases:
            with self.subTest(fail_at=fail_at):
                out = self.failing_import(fail_at)
                self.assertEqual(out["error"], ["RuntimeError", message])
                self.assertEqual(out["events"], events)
                self.assertNotIn("dravel", out["left"])
                if fail_at == "hello_module_finished":
                    self.assertEqual(out["left"], ["dravel.write_source"])
                else:
                    self.assertEqual(out["left"], [], "write_source imported though the root failed earlier")
                self.assertTrue(any(f.endswith("/dravel/__init__.py") for f in out["files"]), out["files"])
                self.assertEqual(out["files"][-1], os.path.join(self.tmp, "vantor_commons", "logs.py"))
                # The next import is served by the finder that the failed one installed.
                self.assertEqual(out["finder_type"], "ModuleFinder")
                self.assertEqual(out["again_events"], ["VLogger", "hello_module", "hello_module_finished"])
                again = out["again"]
                self.assertTrue(again["loader_is_finder"])
                self.assertTrue(again["spec_loader_is_finder"])
                self.assertTrue(again["meta_path_2_is_finder"])
                self.assertEqual(again["finders"], 1)
                self.assertTrue(again["file"].endswith("/dravel/__init__.py"), again["file"])
                self.assertEqual(again["path"], [os.path.dirname(again["file"])])
                self.assertTrue(again["origin_is_file"])
                self.assertTrue(again["has_location"])
                self.assertTrue(again["search_is_path"])
                self.assertFalse(again["initializing"])
                self.assertIsNone(again["cached"])
                self.assertEqual(again["write_source"], "function")
                self.assertTrue(again["minted_same"])

    def python_import_error(self, statement):
        """What the interpreter itself says for `statement` with the same outside packages."""
        proc = support.run_python(statement, env={"PYTHONPATH": self.tmp + os.pathsep + os.environ["PYTHONPATH"]})
        return proc.stderr.strip().splitlines()[-1]

    def import_error(self):
        out = run_json(self, '''
            import json, sys, traceback
            try:
                import dravel
            except Exception as e:
                print(json.dumps({"error": traceback.format_exception_only(type(e), e)[-1].strip(),
                                  "files": [t.filename for t in traceback.extract_tb(e.__traceback__)],
                                  "left": [n for n in sys.modules if n.startswith("dravel")]}))
        ''', self.tmp)
        self.assertEqual(out["left"], [])
        self.assertTrue(any(f.endswith("/dravel/__init__.py") for f in out["files"]), out["files"])
        return out["error"]

    def test_logs_module_missing(self):
        support.write_file(os.path.join(self.tmp, "vantor_commons", "__init__.py"), "")
        self.assertEqual(self.import_error(), "ModuleNotFoundError: No module named 'vantor_commons.logs'")
        self.assertEqual(self.import_error(), self.python_import_error("from vantor_commons.logs import VLogger"))

    def test_logs_without_vlogger(self):
        self.fake_logs("class OtherLogger:\n    pass\n")
        error = self.import_error()
        self.assertTrue(error.startswith("ImportError: cannot import name 'VLogger' from 'vantor_commons.logs'"), error)
        self.assertEqual(error, self.python_import_error("from vantor_commons.logs import VLogger"))

    def test_logger_without_hello_module(self):
        self.fake_logs("class VLogger:\n    def __init__(self, name):\n        pass\n")
        self.assertEqual(self.import_error(), "AttributeError: 'VLogger' object has no attribute 'hello_module'")

    def test_write_source_failing_to_initialise(self):
        # write_source imports textwrap by its absolute name; this one shadows the standard library's.
        self.fake_logs(RECORDING_LOGS)
        support.write_file(os.path.join(self.tmp, "textwrap.py"), "raise LookupError('no textwrap here')\n")
        out = run_json(self, '''
            import json, sys, traceback
            try:
                import dravel
            except LookupError as e:
                files = [t.filename for t in traceback.extract_tb(e.__traceback__)]
            import vantor_commons.logs as logs
            print(json.dumps({"files": files, "events": [e[0] for e in logs.EVENTS],
                              "left": [n for n in sys.modules if n.startswith("dravel")]}))
        ''', self.tmp)
        self.assertEqual(out["left"], [])
        self.assertEqual(out["events"], ["VLogger", "hello_module"])
        ours = [f for f in out["files"] if support.is_package_file(f)]
        self.assertEqual([os.path.basename(f) for f in ours], ["__init__.py", "write_source.py"])


class SubmoduleOfAnotherPackageTest(support.TempDirTestCase, unittest.TestCase):
    def test_finder_serves_the_names_under_the_package(self):
        import dravel
        package = os.path.join(self.tmp, "P")
        support.write_file(os.path.join(package, "__init__.py"), "")
        # A link: the directory is the one the file was loaded from, not where it really lies.
        os.symlink(os.path.realpath(dravel.__file__), os.path.join(package, os.path.basename(dravel.__file__)))
        support.write_file(os.path.join(self.tmp, "vantor_commons", "__init__.py"), "")
        support.write_file(os.path.join(self.tmp, "vantor_commons", "logs.py"), RECORDING_LOGS)
        out = run_json(self, '''
            import json, sys
            import P.dravel
            root = sys.modules["P.dravel"]
            ws = sys.modules["P.dravel.write_source"]
            finder = sys.meta_path[2]
            from P.dravel.write_source import write_source_minted
            try:
                import P.dravel.missing
                missing = None
            except ModuleNotFoundError as e:
                missing = str(e)
            import vantor_commons.logs as logs
            print(json.dumps({
                "ours": sorted(n for n in sys.modules if "dravel" in n),
                "loaders": [root.__loader__ is finder, ws.__loader__ is finder, ws.__spec__.loader is finder],
                "spec": [finder.find_spec("P.dravel.write_source").name, finder.find_spec("P.dravel").name],
                "unserved": [finder.find_spec("dravel"), finder.find_spec("dravel.write_source"),
                             finder.is_package("dravel"), finder.is_package("dravel.write_source")],
                "is_package": [finder.is_package("P.dravel"), finder.is_package("P.dravel.write_source")],
                "path": root.__path__,
                "package": [root.__package__, ws.__package__],
                "ws_file": ws.__file__,
                "hello": dict(logs.EVENTS[1][2]),
                "logger": logs.EVENTS[0][1],
                "attribute_is_function": P.dravel.write_source is ws.write_source,
                "minted": write_source_minted is root.write_source_minted,
                "module": [ws.write_source.__module__, ws.MyClass.__module__],
                "missing": missing,
            }))
        ''', self.tmp)
        self.assertEqual(out["ours"], ["P.dravel", "P.dravel.write_source"])
        self.assertEqual(out["loaders"], [True, True, True])
        self.assertEqual(out["spec"], ["P.dravel.write_source", "P.dravel"])
        self.assertEqual(out["unserved"], [None, None, None, None])
        self.assertEqual(out["is_package"], [True, False])
        self.assertEqual(out["path"], [os.path.join(package, "dravel")])
        self.assertEqual(out["package"], ["P.dravel", "P.dravel"])
        self.assertEqual(out["ws_file"], os.path.join(package, "dravel", "write_source.py"))
        self.assertEqual(out["hello"]["name"], "P.dravel")
        self.assertEqual(out["hello"]["filename"], os.path.join(package, "dravel", "__init__.py"))
        self.assertEqual(out["logger"], ["P.dravel"])
        self.assertTrue(out["attribute_is_function"])
        self.assertTrue(out["minted"])
        self.assertEqual(out["module"], ["P.dravel.write_source", "P.dravel.write_source"])
        self.assertEqual(out["missing"], "No module named 'P.dravel.missing'")


if __name__ == "__main__":
    unittest.main()
