"""Job records kept as one small file per job in a directory."""

import gzip
import hashlib
import json
import os
import zlib
from typing import Optional

from vantor_commons.fs import write_bytes_atomically

from .cache import Cache

# File names are at most 255 bytes on common file systems; longer
# identifiers are named by their digest instead (the record itself carries
# the identifier, and reading checks it).
_MAX_HEX_BYTES = 100


class StorageError(Exception):
    """A record exists but cannot be read or written."""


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
        self.path = os.fspath(path)
        self.compress = bool(compress)
        self.suffix = ".json.gz" if self.compress else ".json"

    def __repr__(self) -> str:
        return f"StorageFilesystem({self.path!r}, compress={self.compress})"

    def filename(self, job_id: str) -> str:
        return os.path.join(self.path, record_stem(job_id) + self.suffix)

    def exists(self, job_id: str) -> bool:
        return os.path.exists(self.filename(job_id))

    def get(self, job_id: str) -> Optional[Cache]:
        """The record of ``job_id``, or None when there is none."""
        fn = self.filename(job_id)
        try:
            with open(fn, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        except OSError as e:
            raise StorageError(f"cannot read the record of job {job_id!r} ({fn}): {e}") from e
        try:
            if self.compress:
                data = gzip.decompress(data)
            cache = Cache.from_json(json.loads(data.decode("utf-8")))
        except (OSError, EOFError, zlib.error, UnicodeDecodeError, ValueError) as e:
            raise StorageError(f"corrupt record of job {job_id!r} ({fn}): {e}") from e
        if cache.job_id != job_id:
            raise StorageError(f"the record {fn} belongs to job {cache.job_id!r}, not {job_id!r}")
        return cache

    def put(self, cache: Cache) -> None:
        data = json.dumps(cache.to_json(), sort_keys=True).encode("ascii")
        if self.compress:
            data = gzip.compress(data, mtime=0)
        fn = self.filename(cache.job_id)
        try:
            os.makedirs(self.path, exist_ok=True)
            write_bytes_atomically(data, fn)
        except OSError as e:
            raise StorageError(f"cannot write the record of job {cache.job_id!r} ({fn}): {e}") from e

    def delete(self, job_id: str) -> None:
        try:
            os.unlink(self.filename(job_id))
        except FileNotFoundError:
            pass
