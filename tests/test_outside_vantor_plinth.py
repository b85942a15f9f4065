"""Tests of the vantor_plinth stand-in: running an async main function."""

import asyncio
import unittest

from vantor_plinth import PlinthEnv, plinth1


class Plinth1Test(unittest.TestCase):
    def test_runs_the_coroutine_with_an_env_and_returns_its_result(self):
        seen = []

        @plinth1()
        async def main(env):
            seen.append(env)
            await asyncio.sleep(0)
            return 42

        self.assertEqual(main(), 42)
        self.assertIsInstance(seen[0], PlinthEnv)
        self.assertEqual(main(), 42)
        self.assertIsNot(seen[0], seen[1])

    def test_started_and_yield_lets_other_tasks_run(self):
        @plinth1()
        async def main(env):
            order = []

            async def other():
                order.append("other")

            asyncio.get_running_loop().create_task(other())
            result = await env.sti.started_and_yield()
            order.append("main")
            return result, order

        self.assertEqual(main(), (None, ["other", "main"]))

    def test_keeps_the_wrapped_function_identity(self):
        async def main(env):
            """Docs of main."""

        wrapped = plinth1()(main)
        self.assertEqual(wrapped.__name__, "main")
        self.assertEqual(wrapped.__qualname__, main.__qualname__)
        self.assertEqual(wrapped.__doc__, "Docs of main.")
        self.assertEqual(wrapped.__module__, __name__)
        self.assertIs(wrapped.__wrapped__, main)

    def test_exceptions_propagate(self):
        @plinth1()
        async def main(env):
            raise LookupError("nope")

        with self.assertRaisesRegex(LookupError, "nope"):
            main()

    def test_accepts_a_plain_callable_returning_a_coroutine_like_object(self):
        # Native extensions hand back objects that only implement the
        # coroutine protocol; they are not Python coroutine functions.
        class CoroutineLike:
            def __init__(self, coro):
                self._coro = coro

            def send(self, value):
                return self._coro.send(value)

            def throw(self, *args):
                return self._coro.throw(*args)

            def close(self):
                return self._coro.close()

            def __await__(self):
                return self

            def __iter__(self):
                return self

            def __next__(self):
                return self.send(None)

        async def body(env):
            await env.sti.started_and_yield()
            return type(env).__name__

        def native_like(env):
            return CoroutineLike(body(env))

        self.assertEqual(plinth1()(native_like)(), "PlinthEnv")


if __name__ == "__main__":
    unittest.main()
