"""Job records kept as one small file per job in a directory.

The directory is locked for as long as a storage of it is open, so one
process at a time works on a database.
"""

import fcntl
import gzip
import hashlib
import json
import os
import shutil
import sys
import threading
import weakref
import zlib
from typing import Optional

from vantor_commons.fs import remove_stale_temporaries, write_bytes_atomically

from .cache import Cache

LOCK_NAME = "lock"

# File names are at most 255 bytes on common file systems; longer
# identifiers are named by their digest instead (the record itself carries
# the identifier, and reading checks it).
_MAX_HEX_BYTES = 100


class StorageError(Exception):
    """The database cannot be opened, or a record cannot be written."""


class DatabaseLocked(StorageError):
    """Another process has the database open."""

    def __init__(self, path: str, holder: str):
        super().__init__(f"kestrun: the database {path} is in use by {holder}; "
                         "run again when it has finished")
        self.path = path
        self.holder = holder


class _Lock:
    """An exclusive flock on the lock file of a database directory.

    The file names the holder (its process number, then its command line) for
    whoever finds the lock taken. The lock goes with the descriptor: when the
    process ends, however it ends, the lock is free again.
    """

    def __init__(self, directory: str):
        fd = os.open(os.path.join(directory, LOCK_NAME), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = _describe_holder(fd)
            os.close(fd)
            raise DatabaseLocked(directory, holder) from None
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd
        self.seen = {}  # record file -> (what stat said, the record then read, or None)
        note = f"{os.getpid()}\n{' '.join(sys.argv)}\n".encode("utf-8", "backslashreplace")
        try:
            # Overwrite, then cut: a reader never sees an empty file in between.
            os.pwrite(fd, note, 0)
            os.ftruncate(fd, len(note))
        except OSError:
            pass  # the note only helps whoever finds the lock taken

    def __del__(self):
        fd, self.fd = getattr(self, "fd", None), None
        if fd is not None:
            os.close(fd)


def _describe_holder(fd: int) -> str:
    try:
        pid, _, command = os.pread(fd, 4096, 0).decode("utf-8", "replace").partition("\n")
    except OSError:
        return "another process"
    if not pid.isdigit():
        return "another process"
    command = command.strip()
    return f"process {pid} ({command})" if command else f"process {pid}"


# Storages of one process over one directory share its lock.
_locks_guard = threading.Lock()
_locks = weakref.WeakValueDictionary()


def _after_fork_in_child() -> None:
    # A child (a snippet may fork one) shares the parent's lock descriptors; closing its copies
    # keeps a child that outlives the run from holding the database. The parent keeps its lock.
    global _locks_guard
    _locks_guard = threading.Lock()
    for lock in list(_locks.values()):
        fd, lock.fd = lock.fd, None
        if fd is not None:
            os.close(fd)
    _locks.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _lock_directory(path: str) -> _Lock:
    key = os.path.realpath(path)
    with _locks_guard:
        lock = _locks.get(key)
        if lock is None:
            lock = _Lock(path)
            _locks[key] = lock
        return lock


def record_stem(job_id: str) -> str:
    """The file name, without suffix, of a job's record.

    Only [0-9a-z-] appear, so no identifier can name a path outside the
    directory, and names differing in case cannot collide.
    """
    raw = job_id.encode("utf-8", "surrogatepass")
    if len(raw) <= _MAX_HEX_BYTES:
        return "job-" + raw.hex()
    return "job-sha256-" + hashlib.sha256(raw).hexdigest()


class StorageFilesystem:
    def __init__(self, path, compress: bool = False):
        """Open the database in ``path``, making the directory if needed.

        The path is made absolute now, so that jobs which change the working
        directory do not move the records. Raises DatabaseLocked when another
        process has it open.
        """
        self.path = os.path.abspath(os.fspath(path))
        self.compress = bool(compress)
        self.suffix = ".json.gz" if self.compress else ".json"
        try:
            os.makedirs(self.path, exist_ok=True)
            self._lock = _lock_directory(self.path)
            # Shared by the storages of this process over the directory, which alone write to it.
            self._seen = self._lock.seen
        except DatabaseLocked:
            raise
        except OSError as e:
            raise StorageError(f"cannot open the database {self.path}: {e}") from e
        remove_stale_temporaries(self.path)

    def close(self) -> None:
        """Let go of the directory; the lock is released once no storage of
        this process holds it. A closed storage reads and writes no more."""
        self._lock = None

    def _check_open(self) -> None:
        if self._lock is None or self._lock.fd is None:
            raise StorageError(f"the database {self.path} is closed")

    def __repr__(self) -> str:
        return f"StorageFilesystem({self.path!r}, compress={self.compress})"

    def filename(self, job_id: str) -> str:
        return os.path.join(self.path, record_stem(job_id) + self.suffix)

    def exists(self, job_id: str) -> bool:
        return self.get(job_id) is not None

    def get(self, job_id: str) -> Optional[Cache]:
        """The record of ``job_id``, or None when there is none.

        A damaged record (unreadable, not a record, another job's) is
        warned about and counts as absent; the next write replaces it.
        """
        self._check_open()
        fn = self.filename(job_id)
        try:
            st = os.stat(fn)
        except FileNotFoundError:
            return None
        except OSError:
            st = None
        # Every write makes a new file, so a file that looks the same holds
        # what was read from it last time; a damaged one is warned about once.
        stamp = None if st is None else (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_size)
        seen = self._seen.get(fn)
        if stamp is None or seen is None or seen[0] != stamp:
            seen = self._seen[fn] = (stamp, self._read(fn, job_id))
        return seen[1]

    def _read(self, fn: str, job_id: str) -> Optional[Cache]:
        try:
            with open(fn, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        except OSError as e:
            return self._damaged(fn, e.strerror or str(e))
        try:
            if self.compress:
                data = gzip.decompress(data)
            cache = Cache.from_json(json.loads(data.decode("utf-8")))
        except (OSError, EOFError, zlib.error, UnicodeDecodeError, ValueError) as e:
            return self._damaged(fn, str(e) or type(e).__name__)
        if cache.job_id != job_id:
            return self._damaged(fn, f"it is the record of job {cache.job_id!r}, not of {job_id!r}")
        return cache

    @staticmethod
    def _damaged(fn: str, reason: str) -> None:
        print(f"kestrun: warning: damaged record {fn} ({reason}); it counts as absent", file=sys.stderr, flush=True)
        return None

    def put(self, cache: Cache) -> None:
        self._check_open()
        data = json.dumps(cache.to_json(), sort_keys=True).encode("ascii")
        if self.compress:
            data = gzip.compress(data, mtime=0)
        fn = self.filename(cache.job_id)
        self._seen.pop(fn, None)
        try:
            os.makedirs(self.path, exist_ok=True)
            if os.path.isdir(fn) and not os.path.islink(fn):
                # A damaged record; a directory cannot be renamed over.
                shutil.rmtree(fn)
            write_bytes_atomically(data, fn)
        except OSError as e:
            raise StorageError(f"cannot write the record of job {cache.job_id!r} ({fn}): {e}") from e

    def delete(self, job_id: str) -> None:
        self._check_open()
        self._seen.pop(self.filename(job_id), None)
        try:
            os.unlink(self.filename(job_id))
        except FileNotFoundError:
            pass
