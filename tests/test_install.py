"""cmake --install: everything under the prefix, and the installed tree used from another directory
with no environment variable."""
import os
import sys
import unittest

import support

BUILD_DIR = os.environ.get("DRAVEL_BUILD_DIR", "")
CMAKE = os.environ.get("DRAVEL_CMAKE", "cmake")


@unittest.skipUnless(os.path.isdir(BUILD_DIR), "no build directory given")
class InstalledTreeTest(support.TempDirTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.tmp, "prefix")
        r = support.run([CMAKE, "--install", BUILD_DIR, "--prefix", self.prefix])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.installed = [line.split(": ", 1)[1] for line in r.stdout.splitlines()
                          if line.startswith("-- Installing: ") or line.startswith("-- Up-to-date: ")]
        self.site = os.path.join(self.prefix, "lib", "python3.10", "site-packages")
        self.snippets = os.path.join(self.tmp, "work", "snippets")
        support.write_file(os.path.join(self.snippets, "a", "where.py"),
                           "import sys, dravel, kestrun, vantor_commons, vantor_plinth\n"
                           "for m in (dravel, kestrun, vantor_commons, vantor_plinth):\n"
                           "    print(m.__file__)\n")
        self.elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(self.elsewhere)

    def test_everything_lies_under_the_prefix(self):
        self.assertTrue(self.installed)
        outside = [p for p in self.installed if not p.startswith(self.prefix + os.sep)]
        self.assertEqual(outside, [])
        self.assertIn(os.path.join(self.prefix, "bin", "dravel-make"), self.installed)
        self.assertIn(os.path.join(self.site, os.path.basename(support.extension_file())), self.installed)
        for package in ("kestrun", "vantor_commons", "vantor_plinth"):
            self.assertIn(os.path.join(self.site, package, "__init__.py"), self.installed)

    def test_installed_program_from_another_directory_without_environment(self):
        program = os.path.join(self.prefix, "bin", "dravel-make")
        relative = os.path.relpath(self.snippets, self.elsewhere)
        r = support.run([program, "-d", relative, "-c", "make"], cwd=self.elsewhere, env=support.env_without_pythonpath())
        self.assertEqual(r.returncode, 0, r.stderr)
        files = support.read(os.path.join(self.snippets, "a", "where.texi")).splitlines()
        self.assertEqual(len(files), 4)
        for f in files:
            self.assertTrue(f.startswith(self.site + os.sep), files)
        # A link to the program elsewhere still finds the package beside the real program.
        link = os.path.join(self.elsewhere, "dravel-make")
        os.symlink(program, link)
        r = support.run([link, "-h"], cwd=self.elsewhere, env=support.env_without_pythonpath())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Directory containing snippets.", r.stdout)

    def test_module_against_the_prefix(self):
        env = dict(support.env_without_pythonpath(), PYTHONPATH=self.site)
        r = support.run([sys.executable, "-m", "dravel.make.main", "-d", self.snippets, "-c", "make"],
                cwd=self.elsewhere, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(support.read(os.path.join(self.snippets, "a", "where.texi")).startswith(self.site + os.sep))



if __name__ == "__main__":
    unittest.main()
