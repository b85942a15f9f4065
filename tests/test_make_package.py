"""The package dravel.make: its initialisation order, its namespace, and a failed initialisation."""
import json
import unittest

from support import run_python

JOB_NAMES = ["os", "traceback", "write_ustring_to_utf8_file", "remove_escapes", "logger", "Capture", "NOTSTARTED",
             "FAILED", "DONE_NEEDSUPDATE", "DONE_UPTODATE", "allStatus", "Job", "write_to_file", "delete_if_exists",
             "contents"]
MEAT_NAMES = ["os", "glob", "cast", "Cache", "KRJobID", "Context", "get_job_cache", "job_exists", "mark_as_failed",
              "StorageFilesystem", "mark_as_done", "mark_as_notstarted", "DirPath", "DONE_NEEDSUPDATE",
              "DONE_UPTODATE", "FAILED", "Job", "logger", "NOTSTARTED", "run_job", "get_last_mtime", "dravel_make"]


def run_json(code):
    r = run_python(code)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return json.loads(r.stdout.splitlines()[-1])


class NamespaceTest(unittest.TestCase):
    def test_import_dravel_make_in_a_fresh_interpreter(self):
        out = run_json("""
            import json, sys
            import dravel.make
            import dravel, dravel.utils
            mk = dravel.make
            job, meat = sys.modules["dravel.make.job"], sys.modules["dravel.make.meat"]
            main = sys.modules.get("dravel.make.main")
            print(json.dumps({
                "public": [n for n in vars(mk) if not n.startswith("_")],
                "main_public": [n for n in vars(main) if not n.startswith("_")] if main else None,
                "modules": sorted(m for m in sys.modules if m.startswith("dravel")),
                "utils_bound": getattr(dravel, "utils", None) is sys.modules["dravel.utils"],
                "submodules": [mk.job is job, mk.meat is meat],
                "copied_from_job": all(getattr(mk, n) is getattr(job, n) for n in %r),
                "copied_from_meat": [n for n in %r if getattr(mk, n) is not getattr(meat, n)],
                "same_objects": [mk.logger is dravel.logger, job.logger is dravel.logger, meat.logger is dravel.logger,
                                 mk.Job is job.Job is meat.Job, mk.dravel_make is meat.dravel_make,
                                 mk.Capture is dravel.utils.Capture, mk.os is sys.modules["os"]],
                "utils_names_not_copied": [hasattr(mk, "UserError"), hasattr(mk, "wrap_script_entry_point")],
                "attributes": [mk.__doc__, hasattr(mk, "__all__"), mk.__package__, mk.__cached__,
                               mk.__file__.endswith("/dravel/make/__init__.py"),
                               mk.__path__[0] == mk.__file__.rsplit("/", 1)[0]],
                "module_files": [job.__file__.endswith("/dravel/make/job.py"),
                                 meat.__file__.endswith("/dravel/make/meat.py"), job.__package__, meat.__package__],
            }))
            """ % (JOB_NAMES, MEAT_NAMES))
        expected = set(JOB_NAMES) | set(MEAT_NAMES) | {"job", "meat"}
        public = set(out["public"])
        self.assertLessEqual(expected, public)
        # Whatever else is there comes from the last step, the star import of dravel.make.main.
        allowed = set(out["main_public"]) | {"main"} if out["main_public"] is not None else set()
        self.assertLessEqual(public - expected, allowed)
        self.assertEqual(out["public"][0], "logger")
        self.assertLessEqual({"dravel", "dravel.write_source", "dravel.utils", "dravel.make", "dravel.make.job",
                              "dravel.make.meat"}, set(out["modules"]))
        self.assertTrue(out["utils_bound"])
        self.assertEqual(out["submodules"], [True, True])
        self.assertTrue(out["copied_from_job"])
        self.assertEqual(out["copied_from_meat"], [])
        self.assertEqual(out["same_objects"], [True] * 7)
        self.assertEqual(out["utils_names_not_copied"], [False, False])
        self.assertEqual(out["attributes"], [None, False, "dravel.make", None, True, True])
        self.assertEqual(out["module_files"], [True, True, "dravel.make", "dravel.make"])

    def test_a_module_of_the_package_as_the_first_import(self):
        for module in ("dravel.make.meat", "dravel.make.job"):
            with self.subTest(module):
                out = run_json("""
                    import json, sys
                    import %s as m
                    import dravel.make
                    print(json.dumps([m is sys.modules["%s"], hasattr(dravel.make, "dravel_make"),
                                      dravel.make.Job is sys.modules["dravel.make.job"].Job,
                                      "dravel.utils" in sys.modules]))
                    """ % (module, module))
                self.assertEqual(out, [True, True, True, True])

    def test_utils_is_initialised_before_the_job_module_defines_its_names(self):
        out = run_json("""
            import json, sys
            seen = []
            class Watch:
                def find_spec(self, name, path=None, target=None):
                    job = sys.modules.get("dravel.make.job")
                    seen.append((name, job is not None and hasattr(job, "Job")))
            import dravel
            sys.meta_path.insert(0, Watch())
            import dravel.make
            print(json.dumps(seen))
            """)
        names = [n for n, _ in out]
        self.assertLess(names.index("dravel.make"), names.index("dravel.make.job"))
        self.assertLess(names.index("dravel.make.job"), names.index("dravel.utils"))
        self.assertLess(names.index("dravel.utils"), names.index("dravel.make.meat"))
        # While dravel.utils and its modules were imported, dravel.make.job had no Job yet.
        self.assertFalse(any(has_job for n, has_job in out if n.startswith("dravel.utils")))


class FailedInitialisationTest(unittest.TestCase):
    def test_failure_in_meat_leaves_job_imported_and_a_later_import_runs_again(self):
        out = run_json("""
            import json, sys
            sys.modules["glob"] = None  # dravel.make.meat cannot import it
            try:
                import dravel.make
            except ImportError as e:
                error = type(e).__name__
            after_failure = sorted(m for m in sys.modules if m.startswith("dravel.make"))
            import dravel
            bound = hasattr(dravel, "make")
            job_class = sys.modules["dravel.make.job"].Job
            del sys.modules["glob"]
            import dravel.make
            print(json.dumps([error, after_failure, bound, dravel.make.Job is job_class,
                              hasattr(dravel.make, "dravel_make")]))
            """)
        self.assertEqual(out, ["ModuleNotFoundError", ["dravel.make.job"], False, True, True])


if __name__ == "__main__":
    unittest.main()
