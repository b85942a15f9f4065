"""File-system helpers."""

import os
import tempfile
from typing import NewType

DirPath = NewType("DirPath", str)


def _umask() -> int:
    # There is no way to read the umask without setting it.
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_ustring_to_utf8_file(text: str, path) -> None:
    """Write ``text`` as UTF-8 to ``path`` so that readers see either the old
    content or the new one, never a partial file.

    The bytes are written exactly (no newline translation). An existing
    file keeps its permission bits; a new one gets 0o666 minus the umask.
    """
    if not isinstance(text, str):
        raise TypeError(f"text must be str, not {type(text).__name__}")
    # Encode first: an unencodable text must fail before anything is touched.
    write_bytes_atomically(text.encode("utf-8"), path)


def write_bytes_atomically(data: bytes, path) -> None:
    """Replace the file at ``path`` with ``data``: a temporary file in the same
    directory, flushed to disk, then renamed over it, so a crash leaves the old
    content or the new one. Permission bits as write_ustring_to_utf8_file says."""
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        mode = 0o666 & ~_umask()
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            # mkstemp creates 0600 files; give the file its final mode now.
            os.fchmod(f.fileno(), mode)
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
