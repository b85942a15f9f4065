"""cmake --install: everything under the prefix, and the installed tree used from another directory
with no environment variable."""
import os
import shutil
import sys
import tempfile
import unittest

import support

BUILD_DIR = os.environ.get("DRAVEL_BUILD_DIR", "")
CMAKE = os.environ.get("DRAVEL_CMAKE", "cmake")

WHERE = """\
import dravel, kestrun, vantor_commons, vantor_plinth
for m in (dravel, kestrun, vantor_commons, vantor_plinth):
    print(m.__file__)
"""


@unittest.skipUnless(os.path.isdir(BUILD_DIR), "no build directory given")
class InstalledTreeTest(support.TempDirTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.prefix = os.path.join(tmp.name, "prefix")
        r = support.succeeded(support.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix]))
        cls.installed = [line.split(": ", 1)[1] for line in r.stdout.splitlines()
                         if line.startswith(("-- Installing: ", "-- Up-to-date: "))]
        cls.site = os.path.join(cls.prefix, "lib", "python3.10", "site-packages")
        cls.program = os.path.join(cls.prefix, "bin", "dravel-make")

    def setUp(self):
        super().setUp()
        self.snippets = os.path.join(self.tmp, "work", "snippets")
        support.write_file(os.path.join(self.snippets, "a", "where.py"), WHERE)
        self.elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(self.elsewhere)

    def make(self, program, site):
        """Make the snippets with `program` from another directory, a relative -d and no PYTHONPATH;
        the snippet's output shows that the package and the stand-ins came from `site`."""
        relative = os.path.relpath(self.snippets, self.elsewhere)
        r = support.run([program, "-d", relative, "-c", "make"], cwd=self.elsewhere,
                        env=support.env_without_pythonpath())
        self.assertEqual(r.returncode, 0, r.stderr)
        files = support.read(os.path.join(self.snippets, "a", "where.texi")).splitlines()
        self.assertEqual(len(files), 4)
        for f in files:
            self.assertTrue(f.startswith(site + os.sep), files)

    def test_everything_lies_under_the_prefix(self):
        self.assertTrue(self.installed)
        self.assertEqual([p for p in self.installed if not p.startswith(self.prefix + os.sep)], [])
        self.assertIn(self.program, self.installed)
        self.assertIn(os.path.join(self.site, os.path.basename(support.extension_file())), self.installed)
        for package in ("kestrun", "vantor_commons", "vantor_plinth"):
            self.assertIn(os.path.join(self.site, package, "__init__.py"), self.installed)

    def test_installed_program_from_another_directory_without_environment(self):
        self.make(self.program, self.site)

    def test_program_finds_the_package_from_its_own_location(self):
        # A copy of the tree at another prefix uses its own site-packages, through a link too.
        moved = os.path.join(self.tmp, "moved")
        shutil.copytree(self.prefix, moved, symlinks=True)
        link = os.path.join(self.elsewhere, "dravel-make")
        os.symlink(os.path.join(moved, "bin", "dravel-make"), link)
        self.make(link, os.path.join(moved, "lib", "python3.10", "site-packages"))

    def test_module_against_the_prefix(self):
        env = dict(support.env_without_pythonpath(), PYTHONPATH=self.site)
        r = support.run([sys.executable, "-m", "dravel.make.main", "-d", self.snippets, "-c", "make"],
                        cwd=self.elsewhere, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(support.read(os.path.join(self.snippets, "a", "where.texi")).startswith(self.site + os.sep))


if __name__ == "__main__":
    unittest.main()
