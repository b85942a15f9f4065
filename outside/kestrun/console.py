"""The interactive command prompt."""

import shlex
import sys

PROMPT = "kestrun> "


def _enable_line_editing() -> None:
    # Only for a terminal: importing readline with piped input can write
    # terminal control codes into the output. History stays in memory.
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        return
    try:
        import readline  # noqa: F401  (importing it is what makes input() use it)
    except ImportError:
        pass


def _is_quit(line: str) -> bool:
    try:
        words = shlex.split(line)
    except ValueError:
        return False
    return words == ["quit"]


async def run_console(context, sti) -> int:
    """Read and carry out commands until 'quit' or the end of the input.

    input() blocks the event loop, which is fine: nothing else runs on it
    while the console is up.
    """
    _enable_line_editing()
    while True:
        try:
            line = input(PROMPT)
        except EOFError:
            print(flush=True)
            break
        except KeyboardInterrupt:
            # Drop the half-typed line and ask again.
            print(flush=True)
            continue
        if _is_quit(line):
            break
        try:
            await context.batch_command(sti, line)
        except KeyboardInterrupt:
            print("interrupted", file=sys.stderr, flush=True)
    return 0
