"""Text clean-up helpers."""

import re

# Order matters: the string-carrying sequences (OSC, DCS, SOS, PM, APC) run up
# to their terminator and must be taken whole before the shorter forms could
# eat only their first two characters.
_ESCAPES = re.compile(
    r"""
    \x1b[\]PX^_] [^\x07\x1b]* (?:\x07|\x1b\\)   # OSC / DCS / SOS / PM / APC
    | \x1b\[ [0-?]* [\ -/]* [@-~]               # CSI: parameters, intermediates, final
    | \x1b [\ -/]* [0-~]                        # two-char escapes, e.g. ESC ( B, ESC c
    """,
    re.VERBOSE,
)


def remove_escapes(s: str) -> str:
    """Return ``s`` without ANSI terminal escape sequences."""
    return _ESCAPES.sub("", s)
