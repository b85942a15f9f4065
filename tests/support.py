"""Shared helpers for the test suites: fresh interpreters and temporary snippet trees."""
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
