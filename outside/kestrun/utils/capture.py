"""Collecting what a job prints.

OutputCapture swaps sys.stdout and sys.stderr for collectors as soon as it
is made, and puts the previous streams back on deactivate(). Each collector
keeps every character written, and per complete line can

- echo the line to the previous stream, as "PREFIX| line" (just "line"
  when the prefix is empty);
- call a publish function with the line, WITHOUT its trailing newline.

A last line without a newline is echoed and published at deactivate().
"""

import io
import sys
import threading


class _Collector(io.TextIOBase):
    def __init__(self, old, prefix: str, echo: bool, publish):
        super().__init__()
        self._old = old
        self._prefix = f"{prefix}| " if prefix else ""
        self._echo = echo and old is not None
        self._publish = publish
        self._chunks = []
        self._partial = ""
        self._lock = threading.Lock()

    @property
    def encoding(self):
        return "utf-8"

    @property
    def errors(self):
        return "strict"

    def isatty(self) -> bool:
        return False

    def readable(self) -> bool:
        return False

    def writable(self) -> bool:
        return True

    def fileno(self):
        raise io.UnsupportedOperation("captured output has no file descriptor")

    def write(self, s) -> int:
        if not isinstance(s, str):
            raise TypeError(f"write() argument must be str, not {type(s).__name__}")
        if not s:
            return 0
        with self._lock:
            self._chunks.append(s)
            if not (self._echo or self._publish):
                return len(s)
            pieces = (self._partial + s).split("\n")
            self._partial = pieces.pop()
            lines = pieces
        for line in lines:
            self._pass_on(line)
        return len(s)

    def writelines(self, lines) -> None:
        for line in lines:
            self.write(line)

    def flush(self) -> None:
        if self._echo:
            try:
                self._old.flush()
            except (OSError, ValueError):
                pass

    def close(self) -> None:
        # Code that closes sys.stdout must not lose the captured text.
        pass

    @property
    def closed(self) -> bool:
        return False

    def _pass_on(self, line: str) -> None:
        if self._echo:
            self._old.write(f"{self._prefix}{line}\n")
            self._old.flush()
        if self._publish is not None:
            self._publish(line)

    def finish(self) -> None:
        with self._lock:
            line, self._partial = self._partial, ""
        if line:
            self._pass_on(line)

    def text(self) -> str:
        with self._lock:
            return "".join(self._chunks)


class OutputCapture:
    def __init__(self, context, prefix: str = "", echo_stdout: bool = True, echo_stderr: bool = True,
                 publish_stdout=None, publish_stderr=None):
        self.context = context
        self.prefix = prefix
        self.old_stdout = sys.stdout
        self.old_stderr = sys.stderr
        self._stdout = _Collector(self.old_stdout, prefix, echo_stdout, publish_stdout)
        self._stderr = _Collector(self.old_stderr, prefix, echo_stderr, publish_stderr)
        self.active = True
        sys.stdout = self._stdout
        sys.stderr = self._stderr

    def deactivate(self) -> None:
        """Put the previous streams back; calling it again does nothing."""
        if not self.active:
            return
        self.active = False
        sys.stdout = self.old_stdout
        sys.stderr = self.old_stderr
        self._stdout.finish()
        self._stderr.finish()

    def get_logged_stdout(self) -> str:
        return self._stdout.text()

    def get_logged_stderr(self) -> str:
        return self._stderr.text()

    def __enter__(self) -> "OutputCapture":
        return self

    def __exit__(self, *exc) -> None:
        self.deactivate()
