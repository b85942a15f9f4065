"""File-system helpers."""

import os
import re
import secrets
import threading
from typing import NewType

DirPath = NewType("DirPath", str)

# Temporaries are named after the writing process, not after the target: the
# name stays short whatever the target's length, and a leftover from a process
# that was killed can be told from one that another process is still writing.
_TEMPORARY = re.compile(r"^\.wtmp-(\d+)-[0-9a-f]{8}\.tmp$")

_lock = threading.Lock()
_swept = set()
# Temporaries this process is writing now; any other one with its number is
# a leftover of an earlier process that had the same number.
_in_flight = set()


def _after_fork_in_child() -> None:
    # A lock that another thread held at the fork would never be released in
    # the child; the parent's temporaries in flight are not the child's own.
    global _lock
    _lock = threading.Lock()
    _in_flight.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _umask() -> int:
    # There is no way to read the umask without setting it.
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _is_stale(name: str, pid: int) -> bool:
    if pid == os.getpid():
        with _lock:
            return name not in _in_flight
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False  # another user's running process
    except (OverflowError, ValueError):
        return True  # no process can have that number
    return False


def remove_stale_temporaries(directory) -> list:
    """Delete the temporaries that writers killed before their rename left in
    ``directory``: those of processes that no longer run. Returns their paths."""
    directory = os.fspath(directory)
    removed = []
    try:
        names = os.listdir(directory)
    except OSError:
        return removed
    for name in names:
        m = _TEMPORARY.match(name)
        if m is None or not _is_stale(name, int(m.group(1))):
            continue
        path = os.path.join(directory, name)
        try:
            os.unlink(path)
        except OSError:
            continue
        removed.append(path)
    return removed


def sweep_temporaries_once(directory) -> None:
    """remove_stale_temporaries(directory), the first time this process asks
    for that directory: leftovers only come from processes that had ended
    before this one looked there."""
    directory = os.fspath(directory)
    with _lock:
        if directory in _swept:
            return
        _swept.add(directory)
    remove_stale_temporaries(directory)


def _create_temporary(directory: str):
    """A new temporary in ``directory``, registered as in flight: (name, fd)."""
    while True:
        name = f".wtmp-{os.getpid()}-{secrets.token_hex(4)}.tmp"
        with _lock:
            if name in _in_flight:
                continue
            _in_flight.add(name)
        try:
            return name, os.open(os.path.join(directory, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                                 0o600)
        except BaseException as e:
            with _lock:
                _in_flight.discard(name)
            if not isinstance(e, FileExistsError):
                raise


def write_ustring_to_utf8_file(text: str, path) -> None:
    """Write ``text`` as UTF-8 to ``path`` so that readers see either the old
    content or the new one, never a partial file.

    The bytes are written exactly (no newline translation). Characters that
    UTF-8 cannot encode (lone surrogates) are written as backslash escapes.
    An existing file keeps its permission bits; a new one gets 0o666 minus
    the umask.
    """
    if not isinstance(text, str):
        raise TypeError(f"text must be str, not {type(text).__name__}")
    write_bytes_atomically(text.encode("utf-8", "backslashreplace"), path)


def write_bytes_atomically(data: bytes, path) -> None:
    """Replace the file at ``path`` with ``data``: a temporary file in the same
    directory, flushed to disk, then renamed over it, so a crash leaves the old
    content or the new one. Permission bits as write_ustring_to_utf8_file says.

    A temporary that a killed writer left behind is removed by the first write
    that a later process makes in its directory, or by remove_stale_temporaries."""
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        mode = 0o666 & ~_umask()
    sweep_temporaries_once(directory)
    name, fd = _create_temporary(directory)
    tmp = os.path.join(directory, name)
    try:
        with os.fdopen(fd, "wb") as f:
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
    finally:
        with _lock:
            _in_flight.discard(name)
