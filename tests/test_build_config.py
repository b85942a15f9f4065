"""The build's configuration: a build for a virtual environment's interpreter makes a program that
starts, and rebuilding unchanged sources compiles nothing."""
import glob
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

import support

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CMAKE = os.environ.get("DRAVEL_CMAKE", "cmake")
SANITIZED = os.environ.get("DRAVEL_SANITIZE") == "ON"


def objects(build):
    """Each object file of a build directory and its modification time."""
    found = glob.glob(os.path.join(build, "**", "*.o"), recursive=True)
    return {path: os.stat(path).st_mtime_ns for path in found}


def changed(before, after):
    """The names of the object files that are new or newer in `after`."""
    return sorted(os.path.basename(p) for p in after if before.get(p) != after[p])


# The sanitizer build checks the package's code; these check the build's own configuration, which
# is the same in both builds, and would compile a further copy under the preloaded sanitizer runtimes.
@unittest.skipIf(SANITIZED, "the build's configuration is checked by the plain build")
class VenvBuildTest(unittest.TestCase):
    """One build, from a copy of the sources, for a virtual environment made from the chosen interpreter."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls._tmp.cleanup)
        tmp = cls._tmp.name
        cls.venv = os.path.join(tmp, "venv")
        support.succeeded(support.run([sys.executable, "-m", "venv", "--without-pip", cls.venv]))
        cls.python = os.path.join(cls.venv, "bin", "python3.10")
        site = support.succeeded(support.run(
            [cls.python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"])).stdout.strip()
        support.write_file(os.path.join(site, "venv_only.py"), "WHERE = 'the venv'\n")
        cls.source = os.path.join(tmp, "source")
        os.makedirs(cls.source)
        for part in ("CMakeLists.txt", "cmake", "src", "tools", "outside"):
            copy = shutil.copytree if os.path.isdir(os.path.join(SOURCE_DIR, part)) else shutil.copy2
            copy(os.path.join(SOURCE_DIR, part), os.path.join(cls.source, part), **(
                {"ignore": shutil.ignore_patterns("__pycache__")} if copy is shutil.copytree else {}))
        cls.build = os.path.join(tmp, "build")
        cls.configure_and_build()

    @staticmethod
    def build_env():
        # A fixed SOURCE_DATE_EPOCH fixes the stamp's time, which these tests watch change.
        env = support.env_without_pythonpath()
        env.pop("SOURCE_DATE_EPOCH", None)
        return env

    @classmethod
    def configure_and_build(cls):
        support.succeeded(support.run([CMAKE, "-S", cls.source, "-B", cls.build,
                                       "-DPython3_EXECUTABLE=" + cls.python], env=cls.build_env()))
        cls.build_targets()

    @classmethod
    def build_targets(cls):
        # Only what the program needs, as a user would who builds the program.
        support.succeeded(support.run([CMAKE, "--build", cls.build, "-j", "4", "--target", "dravel", "dravel-make"],
                                      env=cls.build_env()))

    def version_data(self):
        env = dict(support.env_without_pythonpath(),
                   PYTHONPATH=os.pathsep.join([os.path.join(self.build, "lib"), os.path.join(self.source, "outside")]))
        r = support.run([sys.executable, "-c",
                         "import json, dravel; print(json.dumps([dravel.__version__, dravel.__date__]))"], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        version, date = json.loads(r.stdout)
        v = re.fullmatch(r"1\.0\.(\d{10})", version)
        d = re.fullmatch(r"\d\d(\d\d)-(\d\d)-(\d\d)T(\d\d):(\d\d):\d\d\+00:00", date)
        self.assertTrue(v and d, (version, date))
        self.assertEqual(v.group(1), "".join(d.groups()))  # one moment in both
        return version, date

    def test_program_starts_with_the_base_prefix_and_the_venv_site_packages(self):
        program = os.path.join(self.build, "bin", "dravel-make")
        r = support.run([program, "-h"], env=support.env_without_pythonpath())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Directory containing snippets.", r.stdout)

        snippets = os.path.join(self._tmp.name, "snippets")
        support.write_file(os.path.join(snippets, "a", "env.py"),
                           "import sys, venv_only\nprint(venv_only.WHERE)\nprint(sys.prefix)\nprint(sys.base_prefix)\n")
        r = support.run([program, "-d", snippets, "-c", "make"], env=support.env_without_pythonpath())
        self.assertEqual(r.returncode, 0, r.stderr)
        base = support.run([sys.executable, "-c", "import sys; print(sys.base_prefix)"]).stdout.strip()
        self.assertEqual(support.read(os.path.join(snippets, "a", "env.texi")).splitlines(),
                         ["the venv", self.venv, base])

    def test_second_configure_and_build_compiles_nothing(self):
        before, stamp = objects(self.build), self.version_data()
        self.assertTrue(before)
        time.sleep(1.1)  # a stamp taken now would differ
        self.configure_and_build()
        self.assertEqual(changed(before, objects(self.build)), [])
        self.assertEqual(self.version_data(), stamp)

    def test_changed_source_rebuilds_itself_and_the_stamp(self):
        before, stamp = objects(self.build), self.version_data()
        time.sleep(1.1)
        os.utime(os.path.join(self.source, "src", "dravel", "write_source.cpp"))
        self.build_targets()
        self.assertEqual(changed(before, objects(self.build)), ["stamp.cpp.o", "write_source.cpp.o"])
        self.assertNotEqual(self.version_data()[1], stamp[1])

    def test_added_and_removed_source_restamp(self):
        added = os.path.join(self.source, "src", "dravel", "added_for_test.cpp")
        for step in ("add", "remove"):
            with self.subTest(step=step):
                before, stamp = objects(self.build), self.version_data()
                time.sleep(1.1)
                if step == "add":
                    support.write_file(added, "// nothing in it\n")
                else:
                    os.remove(added)
                self.build_targets()
                self.assertEqual(changed(before, objects(self.build)),
                                 ["added_for_test.cpp.o", "stamp.cpp.o"] if step == "add" else ["stamp.cpp.o"])
                self.assertNotEqual(self.version_data()[1], stamp[1])


if __name__ == "__main__":
    unittest.main()
