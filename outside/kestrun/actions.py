"""Writing job states to the database.

These work for any identifier, whether or not a context defines the job:
they only write its record. A recorded error stays through every mark until
the job is made again (mark_as_made, or a failure with a new error), so the
reason for a failure can still be read after later runs.
"""

import time
from typing import Optional

from .cache import Cache


class JobNotFound(KeyError):
    """The database has no record of the job."""

    def __init__(self, job_id):
        super().__init__(job_id)
        self.job_id = job_id

    def __str__(self) -> str:
        # KeyError would show only the repr of the argument.
        return f"kestrun: no record of job {self.job_id!r}"


def job_exists(job_id, db) -> bool:
    return db.exists(job_id)


def get_job_cache(job_id, db) -> Cache:
    cache = db.get(job_id)
    if cache is None:
        raise JobNotFound(job_id)
    return cache


def get_state(job_id, db) -> str:
    """The job's state; a job without a record has not started."""
    cache = db.get(job_id)
    return Cache.NOT_STARTED if cache is None else cache.state


_KEEP = object()


def _update(job_id, db, state: str, error=_KEEP, started: bool = False, finished: bool = False) -> Cache:
    now = time.time()
    old = db.get(job_id)
    if error is _KEEP:
        error = None if old is None else old.error
    if started:
        start = now
    elif old is not None and state != Cache.NOT_STARTED:
        start = old.started
    else:
        start = None
    cache = Cache(job_id=job_id, state=state, error=error, started=start, finished=now if finished else None,
                  updated=now)
    db.put(cache)
    return cache


def mark_as_in_progress(job_id, db) -> Cache:
    return _update(job_id, db, Cache.IN_PROGRESS, started=True)


def mark_as_done(job_id, db, result=None) -> Cache:
    # Results are not kept: the jobs write what they produce themselves.
    return _update(job_id, db, Cache.DONE, finished=True)


def mark_as_made(job_id, db) -> Cache:
    """Done by making it: the error of an earlier failure is dropped."""
    return _update(job_id, db, Cache.DONE, error=None, finished=True)


def mark_as_failed(job_id, db, error: Optional[str] = None) -> Cache:
    """Failed; without an ``error`` text the one recorded before stays."""
    return _update(job_id, db, Cache.FAILED, _KEEP if error is None else error, finished=True)


def mark_as_notstarted(job_id, db) -> Cache:
    return _update(job_id, db, Cache.NOT_STARTED)
