"""Job definitions and the commands that act on them."""

import datetime
import fnmatch
import os
import shlex
import sys
from typing import Callable, NamedTuple

from vantor_commons.fs import sweep_temporaries_once

from .actions import get_state, mark_as_notstarted
from .cache import Cache
from .make import make_jobs
from .storage import StorageError


class JobDef(NamedTuple):
    job_id: str
    function: Callable
    args: tuple
    kwargs: dict


class CommandError(Exception):
    """A command that cannot be carried out; the text is shown as is."""


class DuplicateJob(ValueError):
    """Two different sources define the same job identifier."""

    def __init__(self, job_id, first, second):
        super().__init__(f"kestrun: job {job_id!r} is defined twice, by {first} and by {second}; "
                         "each job needs an identifier of its own")
        self.job_id = job_id
        self.sources = (first, second)


def _source(args):
    """Where a definition comes from: the ``filename`` of its first argument, if any."""
    return getattr(args[0], "filename", None) if args else None


HELP = """\
commands (JOB is an identifier or a shell-style pattern such as 'intro*'):
  make [JOB...]     make the jobs that are not done (all jobs when none named)
  remake JOB...     mark the jobs not started, then make them
  ls [JOB...]       list jobs and their states
  clean [JOB...]    mark jobs not started (all jobs when none named)
  details JOB...    show the state and the last error of jobs (kept until made again)
  stats             count jobs per state
  help              show this text
  quit              leave the console"""


class Context:
    """The interface that job definitions see."""

    def comp(self, f: Callable, *args, job_id, **kwargs):
        raise NotImplementedError


class ContextImp(Context):
    def __init__(self, db):
        self.db = db
        self.sti = None
        # Insertion order is definition order; redefining keeps the place.
        self.jobs = {}

    async def init(self, sti) -> None:
        self.sti = sti

    def comp(self, f: Callable, *args, job_id, **kwargs):
        """Define job ``job_id``: making it calls ``f(*args, **kwargs)``.

        Defining it again replaces the definition, unless both name different
        source files (see _source): then one of two jobs would be lost
        unseen, and DuplicateJob is raised instead.
        """
        if job_id in self.jobs:
            old, new = _source(self.jobs[job_id].args), _source(args)
            if old is not None and new is not None and old != new:
                raise DuplicateJob(job_id, old, new)
            print(f"kestrun: job {job_id!r} defined again; the new definition replaces the old",
                  file=sys.stderr, flush=True)
        source = _source(args)
        if isinstance(source, (str, bytes, os.PathLike)):
            # A writer killed in the source's directory may have left a temporary there that no
            # later write in it would sweep (its snippet being up to date): the definition does.
            sweep_temporaries_once(os.path.dirname(source) or os.curdir)
        self.jobs[job_id] = JobDef(job_id, f, args, kwargs)
        return job_id

    def job_ids(self) -> list:
        return list(self.jobs)

    def resolve_ids(self, job_ids) -> list:
        """Defined identifiers among ``job_ids``, in definition order."""
        wanted = set(job_ids)
        missing = [j for j in job_ids if j not in self.jobs]
        if missing:
            raise CommandError(f"kestrun: no job {missing[0]!r} is defined")
        return [j for j in self.jobs if j in wanted]

    def select(self, patterns) -> list:
        """Identifiers matched by ``patterns``, in definition order.

        An identifier stands for itself even when it contains pattern
        characters; every pattern must match at least one job.
        """
        chosen = set()
        for pattern in patterns:
            if pattern in self.jobs:
                chosen.add(pattern)
                continue
            matched = [j for j in self.jobs if fnmatch.fnmatchcase(j, pattern)]
            if not matched:
                raise CommandError(f"kestrun: no job matches {pattern!r}")
            chosen.update(matched)
        return [j for j in self.jobs if j in chosen]

    def make(self, job_ids=None) -> bool:
        return make_jobs(self, job_ids)

    async def batch_command(self, sti, text: str) -> int:
        """Carry out one command line; 0 when it worked and every job it made
        succeeded, 1 otherwise."""
        try:
            words = shlex.split(text)
        except ValueError as e:
            print(f"kestrun: cannot read the command: {e}", file=sys.stderr, flush=True)
            return 1
        if not words:
            return 0
        name, args = words[0], words[1:]
        handler = _COMMANDS.get(name)
        try:
            if handler is None:
                raise CommandError(f"kestrun: unknown command {name!r}; try 'help'")
            return 0 if handler(self, args) else 1
        except (CommandError, StorageError) as e:
            msg = str(e)
            if not msg.startswith("kestrun: "):
                msg = "kestrun: " + msg
            print(msg, file=sys.stderr, flush=True)
            return 1

    async def kestrun_console(self, sti) -> int:
        from .console import run_console

        return await run_console(self, sti)

    # Commands. Each returns whether it worked.

    def _cmd_make(self, args) -> bool:
        return make_jobs(self, self.select(args) if args else None)

    def _cmd_remake(self, args) -> bool:
        if not args:
            raise CommandError("kestrun: remake needs at least one job")
        ids = self.select(args)
        for job_id in ids:
            mark_as_notstarted(job_id, self.db)
        return make_jobs(self, ids)

    def _cmd_ls(self, args) -> bool:
        for job_id in self.select(args) if args else self.job_ids():
            print(f"{job_id}: {get_state(job_id, self.db)}", flush=True)
        return True

    def _cmd_clean(self, args) -> bool:
        ids = self.select(args) if args else self.job_ids()
        for job_id in ids:
            mark_as_notstarted(job_id, self.db)
        print(f"kestrun: {len(ids)} {'job' if len(ids) == 1 else 'jobs'} marked not started",
              file=sys.stderr, flush=True)
        return True

    def _cmd_details(self, args) -> bool:
        if not args:
            raise CommandError("kestrun: details needs a job")
        for job_id in self.select(args):
            cache = self.db.get(job_id)
            lines = [f"job: {job_id}"]
            if cache is None:
                lines.append(f"state: {Cache.NOT_STARTED}")
            else:
                lines.append(f"state: {cache.state}")
                for label, when in (("started", cache.started), ("finished", cache.finished)):
                    if when is not None:
                        lines.append(f"{label}: {_when(when)}")
                if cache.error:
                    # A failure's error is kept until the job is made again.
                    lines.append("error:" if cache.state == Cache.FAILED else "last error:")
                    lines.append(cache.error.rstrip("\n"))
            print("\n".join(lines), flush=True)
        return True

    def _cmd_stats(self, args) -> bool:
        if args:
            raise CommandError("kestrun: stats takes no arguments")
        counts = dict.fromkeys(Cache.STATES, 0)
        for job_id in self.jobs:
            counts[get_state(job_id, self.db)] += 1
        for state, count in counts.items():
            print(f"{state}: {count}")
        print(f"total: {len(self.jobs)}", flush=True)
        return True

    def _cmd_help(self, args) -> bool:
        print(HELP, flush=True)
        return True

    def _cmd_quit(self, args) -> bool:
        # Only the console leaves on quit; a single command has nothing to end.
        return True


def _when(t: float) -> str:
    return datetime.datetime.fromtimestamp(t).isoformat(sep=" ", timespec="seconds")


_COMMANDS = {
    "make": ContextImp._cmd_make,
    "remake": ContextImp._cmd_remake,
    "ls": ContextImp._cmd_ls,
    "clean": ContextImp._cmd_clean,
    "details": ContextImp._cmd_details,
    "stats": ContextImp._cmd_stats,
    "help": ContextImp._cmd_help,
    "quit": ContextImp._cmd_quit,
}
