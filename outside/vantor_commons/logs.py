"""A thin logger with structured data appended to the message.

Every call writes one record whose ``msg`` is the final text and whose
``args`` are empty: nothing is %-formatted later, so texts may contain "%"
and handlers that write ``record.msg`` directly see the whole message.
"""

import logging
import sys
import threading

_FORMAT = "%(name)s: %(levelname)s: %(message)s"

_fallback_lock = threading.Lock()
_fallback_handler = None


def _root_unconfigured(record) -> bool:
    # Once the application configures logging, its handlers take over and the
    # fallback keeps quiet instead of showing every record twice.
    return not logging.getLogger().handlers


def _fallback() -> logging.Handler:
    global _fallback_handler
    with _fallback_lock:
        if _fallback_handler is None:
            handler = logging.StreamHandler(sys.stderr)
            handler.setFormatter(logging.Formatter(_FORMAT))
            handler.setLevel(logging.INFO)
            handler.addFilter(_root_unconfigured)
            _fallback_handler = handler
        return _fallback_handler


def compose(text, data) -> str:
    """The message text followed by one "name: value" line per datum."""
    lines = [str(text)]
    lines.extend(f"{name}: {value}" for name, value in data.items())
    return "\n".join(lines)


class VLogger:
    def __init__(self, name: str):
        self.name = name
        self.logger = logging.getLogger(name)
        if not logging.getLogger().handlers:
            self._install_fallback()

    def _install_fallback(self) -> None:
        handler = _fallback()
        if handler not in self.logger.handlers:
            self.logger.addHandler(handler)
            # Records below the logger's level are never made; INFO must pass
            # the default WARNING threshold inherited from the root.
            if self.logger.level == logging.NOTSET:
                self.logger.setLevel(logging.INFO)

    def _log(self, level: int, text, data) -> None:
        if self.logger.isEnabledFor(level):
            # stacklevel=3: the record names the caller of info()/error()...
            self.logger.log(level, compose(text, data), stacklevel=3)

    def debug(self, text, **data) -> None:
        self._log(logging.DEBUG, text, data)

    def info(self, text, **data) -> None:
        self._log(logging.INFO, text, data)

    def warn(self, text, **data) -> None:
        self._log(logging.WARNING, text, data)

    warning = warn

    def error(self, text, **data) -> None:
        self._log(logging.ERROR, text, data)

    def hello_module(self, name, filename, version, date) -> None:
        self._log(logging.DEBUG, f"module {name} (version {version}, {date}) from {filename} starting", {})

    def hello_module_finished(self, name) -> None:
        self._log(logging.DEBUG, f"module {name} ready", {})
