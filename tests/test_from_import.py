"""The interpreter's from-import rule in the package's own modules, compared with Python packages."""
import os
import unittest

import support


class FromImportOfPartialPackageTest(support.TempDirTestCase, unittest.TestCase):
    """A name taken from a package whose initialisation is still under way, and not there yet."""

    def test_message_matches_a_python_package_in_the_same_position(self):
        # While dravel.utils runs its last step, the outside capture module imports dravel.make.job,
        # whose `from ..utils import Capture` finds dravel.utils partly initialised.
        fake = os.path.join(self.tmp, "fake")
        support.write_file(os.path.join(fake, "kestrun", "__init__.py"), "")
        support.write_file(os.path.join(fake, "kestrun", "utils", "__init__.py"), "")
        support.write_file(os.path.join(fake, "kestrun", "utils", "capture.py"),
                           "OutputCapture = None\nimport dravel.make.job\n")
        # The same shape in Python: pkg initialises, its module imports a module that takes a
        # name pkg does not hold yet.
        support.write_file(os.path.join(self.tmp, "py", "pkg", "__init__.py"), "from .mod import *\nX = 1\n")
        support.write_file(os.path.join(self.tmp, "py", "pkg", "mod.py"), "import other\n")
        support.write_file(os.path.join(self.tmp, "py", "other.py"), "from pkg import X\n")
        r = support.run_python("""
import sys
sys.path.insert(0, %r)
try:
    import pkg
except ImportError as e:
    print(str(e).replace(%r, "<dir>"))
try:
    import dravel.utils
except ImportError as e:
    print(str(e), e.name)
""" % (os.path.join(self.tmp, "py"), os.path.join(self.tmp, "py")),
            env={"PYTHONPATH": fake + os.pathsep + os.environ["PYTHONPATH"]})
        self.assertEqual(r.returncode, 0, r.stderr)
        python_msg, native_msg = r.stdout.splitlines()
        self.assertEqual(python_msg, "cannot import name 'X' from partially initialized module 'pkg' "
                                     "(most likely due to a circular import) (<dir>/pkg/__init__.py)")
        self.assertRegex(native_msg, r"^cannot import name 'Capture' from partially initialized module "
                                     r"'dravel\.utils' \(most likely due to a circular import\) "
                                     r"\(.*/dravel/utils/__init__\.py\) dravel\.utils$")


if __name__ == "__main__":
    unittest.main()
