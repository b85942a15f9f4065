"""The package dravel.utils: what importing it runs and in which order, its namespace, and a
failed import of one of its modules. Every case runs in a fresh interpreter."""
import json
import unittest

import support


def run_json(test, code):
    """Run `code` in a fresh interpreter; it prints one JSON value on its last line."""
    proc = support.run_python(code)
    test.assertEqual(proc.returncode, 0, proc.stderr)
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Makes the named top-level packages (and everything below them) impossible to import.
BLOCKER = '''
import sys

class Blocker:
    def __init__(self, *names):
        self.names = set(names)
        self.asked = []

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in self.names:
            self.asked.append(name)
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        return None

def block(*names):
    blocker = Blocker(*names)
    sys.meta_path.insert(0, blocker)
    return blocker
'''

UTILS_NAMES = {
    "script_utils": ["sys", "traceback", "UserError", "wrap_script_entry_point"],
    "lenient_option_parser": ["UserError", "IndentedHelpFormatter", "optparse", "sys", "LenientOptionParser",
                              "MyOptionParser", "CmdOptionParser"],
    "capture": ["logging", "contextmanager", "OutputCapture", "Capture"],
}


class ImportOrderTest(unittest.TestCase):
    def test_import_runs_the_root_and_the_three_modules_only(self):
        out = run_json(self, BLOCKER + '''
import json, sys
blocker = block("vantor_plinth")
import dravel.utils
mods = [m for m in sys.modules if m == "dravel" or m.startswith("dravel.")]
print(json.dumps({"mods": mods, "asked": blocker.asked,
                  "bound": sys.modules["dravel"].__dict__.get("utils") is sys.modules["dravel.utils"]}))
''')
        # sys.modules lists a module again when its import finishes: the order of completion.
        self.assertEqual(out["mods"], ["dravel.write_source", "dravel", "dravel.utils.script_utils",
                                       "dravel.utils.lenient_option_parser", "dravel.utils.capture",
                                       "dravel.utils"])
        self.assertEqual(out["asked"], [], "dravel.utils must not need vantor_plinth")
        self.assertTrue(out["bound"])

    def test_a_module_imported_first_runs_its_package_first(self):
        for stmt, check in [
            ("from dravel.utils.lenient_option_parser import CmdOptionParser",
             "CmdOptionParser is sys.modules['dravel.utils'].CmdOptionParser"),
            ("import dravel.utils.capture",
             "dravel.utils.capture is sys.modules['dravel.utils.capture'] and hasattr(dravel.utils, 'Capture')"),
            ("from dravel.utils.script_utils import UserError",
             "UserError is sys.modules['dravel.utils'].UserError"),
        ]:
            with self.subTest(stmt):
                out = run_json(self, f'''
import json, sys
{stmt}
print(json.dumps({{"ok": bool({check}), "make": [m for m in sys.modules if m.startswith("dravel.make")]}}))
''')
                self.assertEqual(out, {"ok": True, "make": []})

    def test_each_module_sees_only_what_the_earlier_steps_bound(self):
        # A snapshot of dravel.utils at the moment each of its modules starts.
        out = run_json(self, '''
import json, sys

seen = {}

class Spy:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("dravel.utils.") and "dravel.utils" in sys.modules:
            pkg = sys.modules["dravel.utils"]
            seen[name.rsplit(".", 1)[1]] = sorted(k for k in vars(pkg) if not k.startswith("_"))
        return None

sys.meta_path.insert(0, Spy())
import dravel.utils
print(json.dumps(seen))
''')
        self.assertEqual(out["script_utils"], ["logger"])
        self.assertEqual(out["lenient_option_parser"],
                         sorted({"logger", "script_utils", *UTILS_NAMES["script_utils"]}))
        self.assertEqual(out["capture"],
                         sorted({"logger", "script_utils", "lenient_option_parser", *UTILS_NAMES["script_utils"],
                                 *UTILS_NAMES["lenient_option_parser"]}))


class NamespaceTest(unittest.TestCase):
    def test_public_names_of_package_and_modules(self):
        out = run_json(self, '''
import json, sys
import dravel, dravel.utils as u

def public(m):
    return [k for k in vars(m) if not k.startswith("_")]

print(json.dumps({
    "package": sorted(public(u)),
    "modules": {n: public(sys.modules["dravel.utils." + n]) for n in ("script_utils", "lenient_option_parser", "capture")},
    "same": {k: getattr(u, k) is getattr(sys.modules["dravel.utils." + n], k)
             for n in ("script_utils", "lenient_option_parser", "capture")
             for k in public(sys.modules["dravel.utils." + n])},
    "submodules": [getattr(u, n) is sys.modules["dravel.utils." + n]
                   for n in ("script_utils", "lenient_option_parser", "capture")],
    "logger": u.logger is dravel.logger,
    "usererror": [u.UserError is u.script_utils.UserError is u.lenient_option_parser.UserError,
                  issubclass(u.UserError, Exception)],
    "version": [hasattr(u, "__version__"), u.script_utils.__version__],
    "all": [hasattr(m, "__all__") for m in (u, u.script_utils, u.lenient_option_parser, u.capture)],
}))
''')
        # Each module binds its public names in this order.
        self.assertEqual(out["modules"], UTILS_NAMES)
        expected = {"logger", "script_utils", "lenient_option_parser", "capture"}
        for names in UTILS_NAMES.values():
            expected.update(names)
        self.assertEqual(out["package"], sorted(expected))
        self.assertTrue(all(out["same"].values()), out["same"])
        self.assertEqual(out["submodules"], [True, True, True])
        self.assertTrue(out["logger"])
        self.assertEqual(out["usererror"], [True, True])
        self.assertEqual(out["version"], [False, "1.1"])
        self.assertEqual(out["all"], [False, False, False, False])

    def test_module_attributes(self):
        out = run_json(self, '''
import json, os, sys
import dravel, dravel.utils
root_dir = os.path.dirname(dravel.__file__)  # the extension file itself
res = {}
for name, path in [("dravel.utils", "dravel/utils/__init__.py"),
                   ("dravel.utils.script_utils", "dravel/utils/script_utils.py"),
                   ("dravel.utils.lenient_option_parser", "dravel/utils/lenient_option_parser.py"),
                   ("dravel.utils.capture", "dravel/utils/capture.py")]:
    m = sys.modules[name]
    spec = m.__spec__
    res[name] = {
        "file": m.__file__ == root_dir + "/" + path,
        "doc": m.__doc__, "cached": m.__cached__, "package": m.__package__,
        "loader": m.__loader__ is dravel.__loader__,
        "spec": [spec.name == name, spec.origin == m.__file__, spec.has_location],
        "path": (m.__path__[0] == os.path.dirname(m.__file__) and spec.submodule_search_locations is m.__path__)
                if hasattr(m, "__path__") else None,
    }
print(json.dumps(res))
''')
        for name, attrs in out.items():
            with self.subTest(name):
                self.assertTrue(attrs["file"])
                self.assertIsNone(attrs["doc"])
                self.assertIsNone(attrs["cached"])
                self.assertEqual(attrs["package"], "dravel.utils")
                self.assertTrue(attrs["loader"])
                self.assertEqual(attrs["spec"], [True, True, True])
                self.assertEqual(attrs["path"], True if name == "dravel.utils" else None)

    def test_star_import_of_the_package(self):
        out = run_json(self, '''
import json
ns = {}
exec("from dravel.utils import *", ns)
import dravel.utils, sys
print(json.dumps([sorted(k for k in ns if k != "__builtins__"), ns["sys"] is sys, ns["Capture"] is dravel.utils.Capture]))
''')
        self.assertIn("wrap_script_entry_point", out[0])
        self.assertIn("optparse", out[0])
        self.assertNotIn("__version__", out[0])
        self.assertEqual(out[1:], [True, True])


class FailedImportTest(unittest.TestCase):
    def test_kestrun_missing(self):
        out = run_json(self, BLOCKER + '''
import json, sys, traceback
blocker = block("kestrun")

def state():
    return {m: m in sys.modules for m in ("dravel", "dravel.utils", "dravel.utils.script_utils",
                                          "dravel.utils.lenient_option_parser", "dravel.utils.capture")}

def attempt(stmt):
    try:
        exec(stmt, {})
    except ModuleNotFoundError as e:
        files = [f.filename.rsplit("/", 3)[-3:] for f in traceback.extract_tb(e.__traceback__)]
        return {"name": e.name, "from_capture": ["dravel", "utils", "capture.py"] in files}
    return "no error"

res = {}
res["first"] = attempt("import dravel.utils")
res["after_first"] = state()
import dravel
res["utils_bound"] = hasattr(dravel, "utils")
script_utils = sys.modules["dravel.utils.script_utils"]
res["second"] = attempt("import dravel.utils")
res["make"] = attempt("import dravel.make")
res["make_mods"] = [m for m in ("dravel.make", "dravel.make.job") if m in sys.modules]
sys.meta_path.remove(blocker)
import dravel.utils
res["recovered"] = [sys.modules["dravel.utils.script_utils"] is script_utils,
                    dravel.utils.UserError is script_utils.UserError,
                    hasattr(dravel.utils, "Capture")]
print(json.dumps(res))
''')
        failure = {"name": "kestrun", "from_capture": True}
        self.assertEqual(out["first"], failure)
        self.assertEqual(out["after_first"], {"dravel": True, "dravel.utils": False,
                                              "dravel.utils.script_utils": True,
                                              "dravel.utils.lenient_option_parser": True,
                                              "dravel.utils.capture": False})
        self.assertFalse(out["utils_bound"])
        # The initialiser runs again from its first step and fails at the same place.
        self.assertEqual(out["second"], failure)
        self.assertEqual(out["make"], failure)
        self.assertEqual(out["make_mods"], [])
        # The modules that had finished are not run again.
        self.assertEqual(out["recovered"], [True, True, True])


if __name__ == "__main__":
    unittest.main()
