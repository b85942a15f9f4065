"""Shared helpers for the test suites: fresh interpreters and temporary snippet trees."""
import importlib.util
import os
import subprocess
import sys
import tempfile
import textwrap


def run_python(code, *args, cwd=None, env=None, input=None, timeout=120, preexec_fn=None):
    """Run `code` in a fresh interpreter with the test environment; return the CompletedProcess.
    `preexec_fn` runs in the child before the interpreter starts (for instance to set limits)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        cwd=cwd, env=full_env, input=input, capture_output=True, text=True, timeout=timeout,
        preexec_fn=preexec_fn)


def package_dir():
    """The directory the package serves its module files from: "dravel" beside the extension file.

    Found without importing the package, so it also holds for a child whose import failed."""
    return os.path.join(os.path.dirname(os.path.abspath(importlib.util.find_spec("dravel").origin)), "dravel")


def is_package_file(filename):
    """Whether `filename` is one of the package's own module files, wherever the checkout lies."""
    return filename.startswith(package_dir() + os.sep)


def extension_file():
    """The built extension, links resolved."""
    return os.path.realpath(importlib.util.find_spec("dravel").origin)


def run(args, cwd=None, env=None, timeout=600):
    """Run a program; return the CompletedProcess with its output as text."""
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def succeeded(proc):
    """Fail, with its output, unless the finished process exited with status 0."""
    if proc.returncode != 0:
        raise AssertionError("%s exited with %s:\n%s%s" % (proc.args, proc.returncode, proc.stdout, proc.stderr))
    return proc


def env_without_pythonpath():
    """The test environment less PYTHONPATH: what a user's shell has (sanitizer preloads stay)."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


def read(path):
    """The text of a UTF-8 file."""
    with open(path, encoding="utf-8") as f:
        return f.read()


def ended_pid():
    """The number of a process that has ended: whatever it left behind has no writer any more."""
    return subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True, check=True).stdout.strip()


def write_file(path, text):
    """Write `text` to `path`, making its directory first."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


class TempDirTestCase:
    """Mixin: self.tmp is a fresh directory for each test."""

    def setUp(self):
        super().setUp()
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()
        super().tearDown()
