"""Running jobs that are not done yet."""

import sys
import time
import traceback

from .actions import get_state, mark_as_done, mark_as_failed, mark_as_in_progress
from .cache import Cache


def _say(line: str) -> None:
    # Jobs swap sys.stderr while they run; use whatever is current now.
    stream = sys.stderr
    if stream is not None:
        print(line, file=stream, flush=True)


def make_jobs(context, job_ids=None) -> bool:
    """Make, in definition order, those of ``job_ids`` (default: every job of
    ``context``) that are not done, one after another in this thread.

    A job that raises an Exception or SystemExit is recorded as failed and
    the others still run. KeyboardInterrupt records the job as failed and is
    raised again, with the remaining jobs not run.

    Returns True when every job made succeeded (also when none needed making).
    """
    wanted = context.job_ids() if job_ids is None else context.resolve_ids(job_ids)
    db = context.db
    todo = [job_id for job_id in wanted if get_state(job_id, db) != Cache.DONE]
    if not todo:
        _say("kestrun: nothing to make")
        return True
    total = len(todo)
    done = failed = 0
    for position, job_id in enumerate(todo, 1):
        job = context.jobs[job_id]
        mark_as_in_progress(job_id, db)
        start = time.monotonic()
        try:
            result = job.function(*job.args, **job.kwargs)
        except KeyboardInterrupt:
            mark_as_failed(job_id, db, "interrupted")
            _say(f"[{position}/{total}] {job_id}: interrupted ({time.monotonic() - start:.2f} s)")
            _say(f"kestrun: interrupted after {position - 1} of {total} jobs: {done} done, {failed} failed")
            raise
        except (Exception, SystemExit):
            mark_as_failed(job_id, db, traceback.format_exc())
            outcome = "FAILED"
        except BaseException:
            # Anything else (e.g. a cancellation) must not leave the job
            # recorded as in progress.
            mark_as_failed(job_id, db, traceback.format_exc())
            raise
        else:
            # A job may record its own failure and still return.
            if get_state(job_id, db) == Cache.FAILED:
                outcome = "FAILED"
            else:
                mark_as_done(job_id, db, result)
                outcome = "done"
        if outcome == "done":
            done += 1
        else:
            failed += 1
        _say(f"[{position}/{total}] {job_id}: {outcome} ({time.monotonic() - start:.2f} s)")
    noun = "job" if total == 1 else "jobs"
    _say(f"made {total} {noun}: {done} done, {failed} failed")
    return failed == 0
