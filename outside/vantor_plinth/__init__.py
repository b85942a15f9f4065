"""Running an asynchronous main function as a program's entry point."""

import asyncio
import functools


class TaskInterface:
    """What a running task uses to talk to its runner."""

    async def started_and_yield(self) -> None:
        """Report the task as started and let the loop run others once."""
        await asyncio.sleep(0)


class PlinthEnv:
    def __init__(self):
        self.sti = TaskInterface()


class _Main:
    """A callable that runs ``f(PlinthEnv())`` to its end on a new loop."""

    def __init__(self, f):
        self._f = f
        functools.update_wrapper(self, f)

    def __call__(self):
        # No coroutine-function check: any callable returning an object that
        # asyncio accepts as a coroutine will do, native ones included.
        return asyncio.run(self._f(PlinthEnv()))

    def __repr__(self) -> str:
        return f"<plinth main {getattr(self, '__qualname__', self._f)!s}>"


def plinth1():
    """Decorator factory: ``@plinth1()`` over ``async def main(env)``."""
    def decorate(f):
        return _Main(f)
    return decorate


__all__ = ["PlinthEnv", "TaskInterface", "plinth1"]
