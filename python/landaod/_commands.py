"""What the console commands share: the name a usage line shows, the CPU
count that the defaults of parallel work start from, and file names as a
message shows them."""

from __future__ import annotations

import os
import sys
import unicodedata

# The interpreter's options that take the next argument as their value.
_OPTIONS_WITH_VALUE = frozenset(("-W", "-X", "-Q"))


def command_name(module: str, command: str) -> str:
    """The command as the user ran it, from the interpreter's own command
    line (``sys.argv[0]`` is the module's file either way): ``python3 -m
    landaod.process`` for the module form, the console script's name
    (``landaod-process``) otherwise, and `command` when neither tells."""
    argv = list(getattr(sys, "orig_argv", ()))
    i = 1
    while i < len(argv):
        arg = argv[i]
        if arg == "-m":
            if i + 1 < len(argv) and argv[i + 1] == module:
                return f"{os.path.basename(argv[0]) or 'python3'} -m {module}"
            break
        if arg in _OPTIONS_WITH_VALUE:
            i += 2
            continue
        if arg.startswith("-"):
            if arg == "-c" or arg == "-":
                break
            i += 1
            continue
        script = os.path.basename(arg)
        if script and not script.endswith(".py"):
            return script
        break
    return command


def usable_cpus() -> int:
    """The CPUs this process may run on (its affinity, as taskset or a batch
    scheduler sets it), not the machine's count."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# Characters a message shows by their letters, as the C++ programs do
# (driver/text/shown_text.h).
_LETTERS = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def escape_name(text: str) -> str:
    """`text` (a file name, or a message that names files) as a terminal may
    show it, as the batch program's messages show it: each control
    character, C1 control, bidirectional override, invisible format
    character and byte that is not UTF-8 (a name read with surrogateescape)
    as ``\\xNN`` of its UTF-8 bytes (``\\n``, ``\\r`` and ``\\t`` by
    their letters), everything else, backslashes included, as it is.  So a
    file's name cannot move the cursor, change the colours or hide text."""
    return _escaped(text, "\\")


def shown_name(name: str | os.PathLike[str] | bytes) -> str:
    """A file name of the runner's own as a message shows it: as
    ``escape_name``, and a backslash doubled, so that a name's escapes stay
    unambiguous."""
    text = os.fsdecode(name) if isinstance(name, bytes) else os.fspath(name)
    return _escaped(text, "\\\\")


# A message made elsewhere (a C++ error naming a file) is shown as
# escape_name shows it: its backslashes kept, since such a message may
# already show a name's escapes.
shown_message = escape_name


def _escaped(text, backslash):
    out = []
    for c in text:
        n = ord(c)
        if c == "\\":
            out.append(backslash)
        elif c in _LETTERS:
            out.append(_LETTERS[c])
        elif 0xDC80 <= n <= 0xDCFF:  # a byte that is not UTF-8 (surrogateescape)
            out.append(f"\\x{n - 0xDC00:02x}")
        elif (n < 0x20 or 0x7F <= n < 0xA0
              or unicodedata.category(c) in ("Cf", "Cs", "Co", "Cn", "Zl", "Zp")):
            raw = c.encode("utf-8", "surrogatepass")
            out.append("".join(f"\\x{b:02x}" for b in raw))
        else:
            out.append(c)
    return "".join(out)
