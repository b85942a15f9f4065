"""A small job database: define jobs, make those not done, remember states."""

from typing import NewType

from .actions import (
    JobNotFound,
    get_job_cache,
    get_state,
    job_exists,
    mark_as_done,
    mark_as_failed,
    mark_as_in_progress,
    mark_as_made,
    mark_as_notstarted,
)
from .cache import Cache
from .context import CommandError, Context, ContextImp, DuplicateJob, JobDef
from .make import make_jobs
from .storage import DatabaseLocked, StorageError, StorageFilesystem

KRJobID = NewType("KRJobID", str)

__all__ = [
    "Cache",
    "CommandError",
    "Context",
    "ContextImp",
    "DatabaseLocked",
    "DuplicateJob",
    "JobDef",
    "JobNotFound",
    "KRJobID",
    "StorageError",
    "StorageFilesystem",
    "get_job_cache",
    "get_state",
    "job_exists",
    "make_jobs",
    "mark_as_done",
    "mark_as_failed",
    "mark_as_in_progress",
    "mark_as_made",
    "mark_as_notstarted",
]
