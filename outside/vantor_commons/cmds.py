"""Exit codes of command-line tools."""

from enum import IntEnum


class ExitCode(IntEnum):
    OK = 0
    FAILED = 1
    INVALID_USAGE = 2
