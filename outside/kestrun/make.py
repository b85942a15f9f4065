"""Running jobs that are not done yet."""

import os
import sys
import time
import traceback

from .actions import get_state, mark_as_failed, mark_as_in_progress, mark_as_made
from .cache import Cache

# A reason longer than this is cut on the progress line; the record keeps it whole.
_REASON_WIDTH = 200


def _say(line: str) -> None:
    # Jobs swap sys.stderr while they run; use whatever is current now.
    stream = sys.stderr
    if stream is not None:
        print(line, file=stream, flush=True)


def _one_line(text: str) -> str:
    line = text.strip().split("\n", 1)[0].rstrip()
    return line if len(line) <= _REASON_WIDTH else line[:_REASON_WIDTH - 3] + "..."


def _reason(exc: BaseException) -> str:
    """The exception's summary, "ValueError: no such value", on one line."""
    # The last entry is the "Type: message" line, also after a SyntaxError's source lines.
    return _one_line(traceback.format_exception_only(type(exc), exc)[-1]) or type(exc).__name__


def _errfile(job):
    """The file where the job's argument writes the details of a failure, if it names one."""
    path = getattr(job.args[0], "errfile", None) if job.args else None
    return os.fspath(path) if isinstance(path, (str, os.PathLike)) else None


def _stamp(path):
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_size


class _WorkingDirectory:
    """Puts back the working directory that a job may have changed."""

    def __init__(self):
        try:
            self._fd = os.open(".", os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            self._fd = None

    def restore(self) -> None:
        if self._fd is not None:
            os.fchdir(self._fd)

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def make_jobs(context, job_ids=None) -> bool:
    """Make, in definition order, those of ``job_ids`` (default: every job of
    ``context``) that are not done, one after another in this thread.

    A job that raises an Exception or SystemExit is recorded as failed and
    the others still run; its progress line gives the exception's summary and,
    when the job's argument has an ``errfile`` that the job wrote, that path.
    KeyboardInterrupt records the job as failed and is raised again, with the
    remaining jobs not run. Each job starts in the working directory that
    make_jobs was called in.

    Returns True when every job made succeeded (also when none needed making).
    """
    wanted = context.job_ids() if job_ids is None else context.resolve_ids(job_ids)
    db = context.db
    todo = [job_id for job_id in wanted if get_state(job_id, db) != Cache.DONE]
    if not todo:
        _say("kestrun: nothing to make")
        return True
    cwd = _WorkingDirectory()
    try:
        return _make(context, db, todo, cwd)
    finally:
        cwd.close()


def _make(context, db, todo, cwd) -> bool:
    total = len(todo)
    done = failed = 0
    for position, job_id in enumerate(todo, 1):
        job = context.jobs[job_id]
        errfile = _errfile(job)
        before = _stamp(errfile) if errfile else None
        mark_as_in_progress(job_id, db)
        start = time.monotonic()
        try:
            try:
                # What the job returns is not kept: jobs write what they produce themselves.
                job.function(*job.args, **job.kwargs)
            finally:
                cwd.restore()
        except KeyboardInterrupt:
            mark_as_failed(job_id, db, "interrupted")
            _say(f"[{position}/{total}] {job_id}: interrupted ({time.monotonic() - start:.2f} s)")
            _say(f"kestrun: interrupted after {position - 1} of {total} jobs: {done} done, {failed} failed")
            raise
        except (Exception, SystemExit) as e:
            mark_as_failed(job_id, db, traceback.format_exc())
            reason = _reason(e)
        except BaseException:
            # Anything else (e.g. a cancellation) must not leave the job
            # recorded as in progress.
            mark_as_failed(job_id, db, traceback.format_exc())
            raise
        else:
            # A job may record its own failure and still return.
            cache = db.get(job_id)
            if cache is not None and cache.state == Cache.FAILED:
                reason = _one_line(cache.error or "")
            else:
                mark_as_made(job_id, db)
                reason = None
        elapsed = f"({time.monotonic() - start:.2f} s)"
        if reason is None:
            done += 1
            _say(f"[{position}/{total}] {job_id}: done {elapsed}")
            continue
        failed += 1
        line = f"[{position}/{total}] {job_id}: FAILED {elapsed} {reason}".rstrip()
        if errfile and _stamp(errfile) not in (None, before):
            line += f" (see {errfile})"
        _say(line)
    noun = "job" if total == 1 else "jobs"
    _say(f"made {total} {noun}: {done} done, {failed} failed")
    return failed == 0
