"""Command codes, message types, flags, error codes and guards, read at
import time from the one header that defines them for every program, so the
tests can never disagree with the code they test."""

import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "runtime", "include", "saltrune",
                      "commands.hpp")

_DEFINITION = re.compile(r"^\s*inline\s+constexpr\s+[\w:]+\s+([A-Z][A-Z0-9_]*)\s*=\s*(.*?)\s*;\s*(//.*)?$")
_LITERAL = re.compile(r"^(-?(?:0[xX][0-9A-Fa-f]+|\d+))[uUlL]*$")


def parse_constants(lines, where="commands.hpp"):
    """name -> value of every `inline constexpr` integer among the lines. A
    definition whose value is not a plain literal raises ValueError, so a
    new form in the header is seen at once instead of a code going missing."""
    found = {}
    for number, line in enumerate(lines, 1):
        if not line.lstrip().startswith(("inline constexpr", "constexpr")):
            continue
        m = _DEFINITION.match(line)
        value = _LITERAL.match(m.group(2)) if m else None
        if value is None:
            raise ValueError(f"{where}:{number}: cannot read {line.strip()!r}")
        found[m.group(1)] = int(value.group(1), 0)
    return found


def read_constants(path=HEADER):
    with open(path) as f:
        return parse_constants(f, path)


_ALL = read_constants()
for _name in ("MSG_REPLY", "MSG_ERROR", "TERMINATE_MAGIC", "RECONFIG_MAGIC", "CMD_TERMINATE", "MT_CONTROL"):
    if _name not in _ALL:
        raise ImportError(f"{HEADER} defines no {_name}")
globals().update(_ALL)
__all__ = sorted(_ALL)
