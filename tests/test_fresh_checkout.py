"""A fresh checkout as a new user meets it: the suites pass at any path, and the bundled examples
build as the README says."""
import os
import re
import shutil
import sys
import unittest

import support

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(os.environ.get("DRAVEL_BUILD_BIN", ""), "dravel-make")


class CheckoutAtAnyPathTest(support.TempDirTestCase, unittest.TestCase):
    # A clone's default directory is named after the package, so paths of the tests themselves
    # hold "/dravel/": no suite may take such a path for one of the package's files.
    def test_suites_pass_in_a_checkout_under_a_directory_named_dravel(self):
        checkout = os.path.join(self.tmp, "x", "dravel")
        for part in ("tests", "outside"):
            shutil.copytree(os.path.join(SOURCE_DIR, part), os.path.join(checkout, part),
                            ignore=shutil.ignore_patterns("__pycache__"))
        lib = os.path.join(checkout, "build", "lib")
        os.makedirs(lib)
        extension = support.extension_file()
        os.symlink(extension, os.path.join(lib, os.path.basename(extension)))
        tests = os.path.join(checkout, "tests")
        # Every suite but this one (it would copy itself again) and those that run programs on
        # temporary directories only and take long: the end-to-end, install and build suites.
        skip = {os.path.basename(__file__), "test_dravel_make_e2e.py", "test_install.py", "test_build_config.py"}
        suites = sorted(name[:-3] for name in os.listdir(tests)
                        if name.startswith("test_") and name.endswith(".py") and name not in skip)
        self.assertIn("test_write_source", suites)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([lib, os.path.join(checkout, "outside"), tests]))
        r = support.run([sys.executable, "-m", "unittest", *suites], cwd=tests, env=env)
        self.assertEqual(r.returncode, 0, r.stderr[-6000:])
        self.assertRegex(r.stderr, r"\nOK")


@unittest.skipUnless(os.path.exists(PROGRAM), "dravel-make is not built")
class ExamplesTest(support.TempDirTestCase, unittest.TestCase):
    def test_example_build_behaves_as_described(self):
        # As a fresh clone has them, every file written just now, and as the README runs them:
        # from the top of the clone with a relative -d.
        clone = os.path.join(self.tmp, "clone")
        examples = os.path.join(clone, "examples")
        shutil.copytree(os.path.join(SOURCE_DIR, "examples"), examples, copy_function=shutil.copy,
                        ignore=shutil.ignore_patterns("kestrun", "*.texi", "*.rc", "*.err", "*.pyo", "*.tex.inc"))
        snippets = os.path.join(examples, "snippets")
        command = [PROGRAM, "-d", os.path.join("examples", "snippets"), "-c", "make"]
        first = support.run(command, cwd=clone)
        self.assertEqual(first.returncode, 1, first.stderr)
        for done in ("intro/hello", "listings/source", "tables/squares", "data/readings"):
            self.assertEqual(support.read(os.path.join(snippets, done + ".rc")), "0\n", done)
        # The data file beside the snippet was read.
        self.assertIn("Monday & 4.5 & 11.0", support.read(os.path.join(snippets, "data", "readings.texi")))
        self.assertIn("ValueError: this snippet fails on purpose",
                      support.read(os.path.join(snippets, "broken", "fails.err")))
        self.assertEqual(support.read(os.path.join(snippets, "broken", "fails.tex.inc")),
                         "This line is printed before the failure.\n")
        # Every input of the document is there.
        for name in re.findall(r"\\input\{([^}]*)\}", support.read(os.path.join(examples, "document.tex"))):
            self.assertTrue(os.path.isfile(os.path.join(examples, name)), name)
        # Again: only the failed snippet is made.
        second = support.run(command, cwd=clone)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(re.findall(r"\] (\w+): (?:done|FAILED)", second.stderr), ["fails"])


if __name__ == "__main__":
    unittest.main()
