"""The module finder on sys.meta_path and the attributes every module gets before its statements."""
import importlib
import importlib.machinery
import importlib.util
import json
import os
import sys
import types
import unittest

import support

import dravel

WRITE_SOURCE = sys.modules["dravel.write_source"]
PACKAGES = ("dravel", "dravel.make", "dravel.utils")
PLAIN = ("dravel.make.job", "dravel.make.main", "dravel.make.meat", "dravel.utils.capture",
         "dravel.utils.lenient_option_parser", "dravel.utils.script_utils", "dravel.write_source")


class FinderTest(unittest.TestCase):
    def setUp(self):
        self.finder = sys.meta_path[2]

    def served(self):
        """The table's names that this build serves (others are being added to it)."""
        return [n for n in PACKAGES + PLAIN if self.finder.find_spec(n) is not None]

    def test_finder_is_at_index_2_and_is_every_loader(self):
        self.assertIs(dravel.__loader__, self.finder)
        self.assertIs(WRITE_SOURCE.__loader__, self.finder)
        self.assertIs(WRITE_SOURCE.__spec__.loader, self.finder)
        self.assertEqual(sum(type(f) is type(self.finder) for f in sys.meta_path), 1)
        # Behind the built-in importer, ahead of the path-based finder.
        index = sys.meta_path.index
        self.assertLess(index(importlib.machinery.BuiltinImporter), 2)
        self.assertGreater(index(importlib.machinery.PathFinder), 2)

    def test_find_spec_and_is_package_for_the_table(self):
        served = self.served()
        self.assertIn("dravel", served)
        self.assertIn("dravel.write_source", served)
        for name in served:
            with self.subTest(name=name):
                package = name in PACKAGES
                spec = self.finder.find_spec(name)
                self.assertIsInstance(spec, importlib.machinery.ModuleSpec)
                self.assertEqual(spec.name, name)
                self.assertIs(spec.loader, self.finder)
                self.assertIsNone(spec.origin)
                self.assertFalse(spec.has_location)
                self.assertEqual(spec.submodule_search_locations, [] if package else None)
                self.assertIs(self.finder.is_package(name), package)
                # path and target are not used; each call gives a new spec.
                other = self.finder.find_spec(name, ["/nowhere"], types.ModuleType(name))
                self.assertIsNot(other, spec)
                self.assertEqual(other.name, name)
                self.assertEqual(self.finder.find_spec(fullname=name, path=None, target=None).name, name)

    def test_the_import_system_sees_the_same_answers(self):
        # Names directly below the root, so that nothing but the root has to be imported first.
        for name in [n for n in self.served() if n.count(".") == 1]:
            with self.subTest(name=name):
                spec = importlib.util.find_spec(name)
                self.assertIs(spec.loader, self.finder)
                self.assertEqual(spec.submodule_search_locations is not None, name in PACKAGES)

    def test_names_outside_the_table(self):
        for name in ("dravel.missing", "dravel.write_source.x", "dravelx", "write_source", "P.dravel", "Dravel"):
            with self.subTest(name=name):
                self.assertIsNone(self.finder.find_spec(name))
                self.assertIsNone(self.finder.is_package(name))
        with self.assertRaises(ModuleNotFoundError) as cm:
            importlib.import_module("dravel.missing")
        self.assertEqual(str(cm.exception), "No module named 'dravel.missing'")
        self.assertEqual(cm.exception.name, "dravel.missing")
        self.assertNotIn("dravel.missing", sys.modules)

    def test_create_module_gives_a_new_empty_module(self):
        spec = self.finder.find_spec("dravel.write_source")
        first = self.finder.create_module(spec)
        self.assertIsInstance(first, types.ModuleType)
        self.assertEqual(first.__name__, "dravel.write_source")
        self.assertIsNot(first, WRITE_SOURCE)
        self.assertIsNot(self.finder.create_module(spec), first)
        self.assertFalse(hasattr(first, "write_source"))
        self.assertIs(sys.modules["dravel.write_source"], WRITE_SOURCE)
        # Only the spec's name counts.
        self.assertEqual(self.finder.create_module(types.SimpleNamespace(name="any.name")).__name__, "any.name")

    def test_exec_module_of_a_module_it_does_not_serve(self):
        for name in ("json", "dravel.missing"):
            with self.subTest(name=name):
                before = sys.modules.get(name)
                with self.assertRaises(ImportError):
                    self.finder.exec_module(types.ModuleType(name))
                self.assertIs(sys.modules.get(name), before)


class ModuleAttributesTest(unittest.TestCase):
    def test_write_source_attributes(self):
        ws = WRITE_SOURCE
        directory = os.path.dirname(os.path.abspath(dravel.__file__))
        self.assertEqual(ws.__name__, "dravel.write_source")
        self.assertEqual(ws.__package__, "dravel")
        self.assertIs(ws.__builtins__, vars(__builtins__) if isinstance(__builtins__, types.ModuleType)
                      else __builtins__)
        self.assertIsNone(ws.__doc__)
        self.assertEqual(ws.__file__, directory + "/dravel/write_source.py")
        self.assertFalse(hasattr(ws, "__path__"))
        self.assertIsNone(ws.__cached__)
        spec = ws.__spec__
        self.assertEqual(spec.name, "dravel.write_source")
        self.assertEqual(spec.origin, ws.__file__)
        self.assertTrue(spec.has_location)
        self.assertIsNone(spec.submodule_search_locations)
        self.assertIs(spec._initializing, False)
        self.assertEqual(spec.parent, "dravel")

    def test_root_attributes_after_the_entry(self):
        # The interpreter's extension loading replaces __file__ and __spec__ afterwards.
        self.assertTrue(dravel.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0]))
        self.assertEqual(dravel.__path__, [os.path.dirname(dravel.__file__) + "/dravel"])
        self.assertEqual(dravel.__package__, "dravel")
        self.assertIs(dravel.__loader__, sys.meta_path[2])
        self.assertIsNone(dravel.__doc__)
        self.assertIsNone(dravel.__cached__)

    def test_order_of_the_attributes(self):
        """What each module holds when its spec is taken and when the spec's fields are set."""
        out = json.loads(support.run_python('''
            import importlib._bootstrap as bootstrap, json, sys
            ATTRS = ("__package__", "__builtins__", "__loader__", "__spec__", "__doc__", "__file__",
                     "__path__", "__cached__")
            events, current = [], {}

            def snapshot(module):
                ns = vars(module)
                return {name: (ns[name] if isinstance(ns[name], (str, list, type(None))) else type(ns[name]).__name__)
                        for name in ATTRS if name in ns}

            original = bootstrap._spec_from_module

            def spy(module, *args, **kwargs):
                spec = original(module, *args, **kwargs)
                current[id(spec)] = (spec, module)
                events.append([module.__name__, "_spec_from_module", snapshot(module),
                               module.__loader__ is sys.meta_path[2] if len(sys.meta_path) > 2 else None])
                return spec

            def setattr_spy(spec, name, value):
                module = current.get(id(spec), (None, None))[1]
                if module is not None and name in ("_initializing", "origin", "has_location",
                                                   "submodule_search_locations"):
                    same = value is getattr(module, "__path__", None) if isinstance(value, list) else value
                    events.append([module.__name__, name, snapshot(module), same,
                                   vars(module).get("__spec__") is spec])
                object.__setattr__(spec, name, value)

            bootstrap._spec_from_module = spy
            bootstrap.ModuleSpec.__setattr__ = setattr_spy
            import dravel
            print(json.dumps(events))
        ''').stdout.strip().splitlines()[-1])
        # The root, through the entry.
        root = [e for e in out if e[0] == "dravel"]
        self.assertEqual([e[1] for e in root],
                         ["_spec_from_module", "_initializing", "origin", "has_location",
                          "submodule_search_locations"])
        taken = root[0][2]
        self.assertEqual(taken["__package__"], "dravel")
        self.assertEqual(taken["__builtins__"], "dict")
        self.assertEqual(taken["__loader__"], "ModuleFinder")
        self.assertTrue(root[0][3])
        self.assertIsNone(taken["__spec__"])
        self.assertNotIn("__file__", taken)
        self.assertNotIn("__path__", taken)
        self.assertNotIn("__cached__", taken)
        self.assertEqual(root[1][3], True)
        origin = root[2]
        self.assertTrue(origin[4])
        self.assertIsNone(origin[2]["__doc__"])
        self.assertEqual(origin[3], origin[2]["__file__"])
        self.assertTrue(origin[2]["__file__"].endswith("/dravel/__init__.py"))
        self.assertEqual(origin[2]["__path__"], [origin[2]["__file__"][:-len("/__init__.py")]])
        self.assertNotIn("__cached__", origin[2])
        self.assertEqual(root[3][3], True)
        self.assertTrue(root[4][3], "submodule_search_locations is not __path__ itself")
        self.assertNotIn("__cached__", root[4][2])

        # write_source, served by the finder: the import system marks the spec around exec_module too.
        ws = [e for e in out if e[0] == "dravel.write_source"]
        self.assertEqual([e[1] for e in ws],
                         ["_spec_from_module", "_initializing", "origin", "has_location", "_initializing",
                          "_initializing"])
        taken = ws[0][2]
        self.assertEqual(taken["__package__"], "dravel")
        self.assertEqual(taken["__loader__"], "ModuleFinder")
        self.assertNotIn("__file__", taken)
        self.assertNotIn("__cached__", taken)
        self.assertEqual([ws[1][3], ws[4][3], ws[5][3]], [True, False, False])
        self.assertTrue(ws[2][2]["__file__"].endswith("/dravel/write_source.py"))
        self.assertEqual(ws[2][3], ws[2][2]["__file__"])
        self.assertNotIn("__path__", ws[2][2])
        self.assertNotIn("__cached__", ws[2][2])
        self.assertIsNone(ws[4][2]["__cached__"])

    def test_builtins_kept_where_the_module_has_them_and_exec_module_by_hand(self):
        out = json.loads(support.run_python('''
            import builtins, json, sys
            import dravel
            finder = sys.meta_path[2]
            spec = finder.find_spec("dravel.write_source")
            module = finder.create_module(spec)
            own = dict(vars(builtins))
            module.__builtins__ = own
            result = finder.exec_module(module)
            fresh = finder.create_module(spec)
            finder.exec_module(fresh)
            print(json.dumps({
                "result": result,
                "own_kept": module.__builtins__ is own,
                "fresh_builtins": fresh.__builtins__ is vars(builtins),
                "in_sys_modules": sys.modules["dravel.write_source"] is fresh,
                "initializing": [module.__spec__._initializing, fresh.__spec__._initializing],
                "spec_name": module.__spec__.name,
                "spec_loader": module.__spec__.loader is finder,
                "globals": module.write_source.__globals__ is vars(module),
                "names": [n for n in vars(module) if not n.startswith("__")],
            }))
        ''').stdout.strip().splitlines()[-1])
        self.assertIsNone(out["result"])
        self.assertTrue(out["own_kept"])
        self.assertTrue(out["fresh_builtins"])
        self.assertTrue(out["in_sys_modules"])
        self.assertEqual(out["initializing"], [False, False])
        self.assertEqual(out["spec_name"], "dravel.write_source")
        self.assertTrue(out["spec_loader"])
        self.assertTrue(out["globals"])
        self.assertEqual(out["names"], ["inspect", "os", "textwrap", "MyClass", "write_source", "write_source_minted"])


class AnyNameAndPathTest(support.TempDirTestCase, unittest.TestCase):
    """Names no encoding can take, directories that are not UTF-8, a first import that fails."""

    def child(self, code, *args):
        r = support.run_python(code, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout.strip().splitlines()[-1])

    def test_every_finder_operation_on_any_name_answers_as_for_a_name_outside_the_table(self):
        out = self.child('''
            import json, sys, types
            import dravel
            finder = sys.meta_path[2]

            def answer(call):
                try:
                    return repr(call())
                except Exception as e:
                    return type(e).__name__

            result = {}
            for label, name in [("surrogate", "\\udcff"), ("surrogate in dravel", "dravel.\\udcff"),
                                ("outside", "dravel.missing")]:
                result[label] = [answer(lambda: finder.find_spec(name)), answer(lambda: finder.is_package(name)),
                                 answer(lambda: finder.create_module(types.SimpleNamespace(name=name)).__name__ == name),
                                 answer(lambda: finder.exec_module(types.ModuleType(name))),
                                 answer(lambda: finder.get_code(name))]
            print(json.dumps(result))
        ''')
        self.assertEqual(out["surrogate"], ["None", "None", "True", "ImportError", "ImportError"])
        self.assertEqual(out["surrogate in dravel"], out["surrogate"])
        self.assertEqual(out["outside"], out["surrogate"])

    def test_a_module_whose_file_name_is_not_utf8_imports_beside_dravel(self):
        directory = os.fsencode(self.tmp)
        with open(os.path.join(directory, b"\xffmod.py"), "w") as f:
            f.write("VALUE = 42\n")
        out = self.child('''
            import importlib, json, os, sys
            import dravel
            sys.path.insert(0, sys.argv[1])
            module = importlib.import_module(os.fsdecode(b"\\xffmod"))
            print(json.dumps([module.VALUE, module.__file__ == os.path.join(sys.argv[1], os.fsdecode(b"\\xffmod.py"))]))
        ''', self.tmp)
        self.assertEqual(out, [42, True])

    def test_extension_in_a_directory_whose_name_is_not_utf8(self):
        out = self.child('''
            import importlib.util, json, os, shutil, sys, traceback
            origin = importlib.util.find_spec("dravel").origin
            directory = os.path.join(os.fsencode(sys.argv[1]), b"ext\\xff")
            os.mkdir(directory)
            shutil.copy(origin, os.path.join(directory, os.fsencode(os.path.basename(origin))))
            decoded = os.fsdecode(directory)
            sys.path.insert(0, decoded)
            import dravel, dravel.make, dravel.utils
            files = {name: module.__file__ == decoded + "/" + name.replace(".", "/") +
                     ("/__init__.py" if hasattr(module, "__path__") else ".py")
                     for name, module in sys.modules.items() if name.startswith("dravel.")}
            try:
                dravel.make.job.contents(os.path.join(sys.argv[1], "missing"))
            except FileNotFoundError as e:
                last = traceback.extract_tb(e.__traceback__)[-1]
                raised = [type(e).__name__, last.filename == decoded + "/dravel/make/job.py", last.name]
            print(json.dumps({"loaded_from": dravel.__file__.startswith(decoded + "/"), "files": files,
                              "paths": dravel.make.__path__ == [decoded + "/dravel/make"], "raised": raised}))
        ''', self.tmp)
        self.assertTrue(out["loaded_from"])
        self.assertEqual(len(out["files"]), 9)
        self.assertTrue(all(out["files"].values()), out["files"])
        self.assertTrue(out["paths"])
        self.assertEqual(out["raised"], ["FileNotFoundError", True, "contents"])

    def test_a_failed_first_import_leaves_nothing_and_the_next_one_fails_alike(self):
        out = self.child('''
            import json, sys
            kept = sys.meta_path
            sys.meta_path = tuple(kept)
            attempts = []
            for _ in range(2):
                try:
                    import dravel
                    attempts.append("imported")
                except AttributeError as e:
                    attempts.append([str(e), "dravel" in sys.modules])
            sys.meta_path = kept
            import dravel
            print(json.dumps({"attempts": attempts, "names": "logger" in vars(dravel),
                              "finders": sum(type(f).__name__ == "ModuleFinder" for f in sys.meta_path)}))
        ''')
        failed = ["'tuple' object has no attribute 'insert'", False]
        self.assertEqual(out["attempts"], [failed, failed])
        self.assertTrue(out["names"])
        self.assertEqual(out["finders"], 1)


if __name__ == "__main__":
    unittest.main()
