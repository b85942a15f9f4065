"""What the database remembers about one job."""

from dataclasses import dataclass, field
from typing import ClassVar, Optional
import time


# Frozen: the storage hands out the record it read, so no one may change it.
@dataclass(frozen=True)
class Cache:
    NOT_STARTED: ClassVar[str] = "not started"
    IN_PROGRESS: ClassVar[str] = "in progress"
    FAILED: ClassVar[str] = "failed"
    DONE: ClassVar[str] = "done"
    STATES: ClassVar[tuple] = ("not started", "in progress", "failed", "done")

    job_id: str
    state: str = "not started"
    error: Optional[str] = None
    # Seconds since the epoch; None until the event happened.
    started: Optional[float] = None
    finished: Optional[float] = None
    updated: float = field(default_factory=time.time)

    def to_json(self) -> dict:
        return {
            "job_id": self.job_id,
            "state": self.state,
            "error": self.error,
            "started": self.started,
            "finished": self.finished,
            "updated": self.updated,
        }

    @classmethod
    def from_json(cls, obj) -> "Cache":
        if not isinstance(obj, dict):
            raise ValueError("a record must be a JSON object")
        job_id = obj.get("job_id")
        state = obj.get("state")
        error = obj.get("error")
        if not isinstance(job_id, str):
            raise ValueError("the record has no job_id")
        if state not in cls.STATES:
            raise ValueError(f"unknown state {state!r}")
        if error is not None and not isinstance(error, str):
            raise ValueError("the error text is not a string")
        times = {}
        for name in ("started", "finished", "updated"):
            value = obj.get(name)
            if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))):
                raise ValueError(f"{name} is not a time")
            times[name] = value
        if times["updated"] is None:
            times["updated"] = 0.0
        return cls(job_id=job_id, state=state, error=error, **times)
