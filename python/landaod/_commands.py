"""What the console commands share: the name a usage line shows and the CPU
count that the defaults of parallel work start from."""

from __future__ import annotations

import os
import sys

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


def escape_name(text: str) -> str:
    """`text` (a file name, or a message that names files) as a terminal may
    show it: each control character, C1 control, bidirectional override and
    byte that is not UTF-8 (a name read with surrogateescape) as ``\\xNN``
    of its UTF-8 bytes (``\\n``, ``\\r`` and ``\\t`` by their letters),
    everything else as it is; the batch program's messages escape the same
    way.  So a file's name cannot move the cursor or change the colours."""
    out = []
    for ch in text:
        cp = ord(ch)
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif (cp < 0x20 or 0x7F <= cp < 0xA0 or 0x202A <= cp <= 0x202E
              or 0x2066 <= cp <= 0x2069 or 0xD800 <= cp <= 0xDFFF):
            raw = ch.encode("utf-8", "surrogateescape") if 0xDC80 <= cp <= 0xDCFF else \
                ch.encode("utf-8", "surrogatepass")
            out.append("".join(f"\\x{b:02x}" for b in raw))
        else:
            out.append(ch)
    return "".join(out)
