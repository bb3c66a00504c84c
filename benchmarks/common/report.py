"""Number formats, plain and markdown tables, and the lines that say what ran where."""

import contextlib
import importlib.metadata
import os
import platform
import shlex
import sys

import numpy as np


def fmt_mib(nbytes, exact=True):
    if nbytes is None:
        return "-"
    return f"{nbytes / 2**20:,.0f}" + ("" if exact else "*")


def fmt_size(nbytes):
    if nbytes is None:
        return "-"
    if nbytes >= 2**30:
        return f"{nbytes / 2**30:,.2f} GiB"
    return f"{nbytes / 2**20:,.0f} MiB"


def fmt_mb(nbytes):
    return "-" if nbytes is None else f"{nbytes / 1e6:,.1f} MB"


def fmt_x(value):
    return "-" if value is None else f"{value:.2f}×"


def fmt_num(value, pattern):
    return "-" if value is None else format(value, pattern)


def ratio(a, b):
    """a / b, or None where either is missing or b is zero."""
    return a / b if a is not None and b else None


def plain_table(header, lines):
    widths = [max(len(r[i]) for r in [header] + lines) for i in range(len(header))]
    fmt = "  ".join(("{:<%d}" if i == 0 else "{:>%d}") % w for i, w in enumerate(widths))
    out = [fmt.format(*header), fmt.format(*("-" * w for w in widths))]
    out += [fmt.format(*line) for line in lines]
    return "\n".join(out)


def markdown_table(header, lines):
    align = ["---"] + ["---:"] * (len(header) - 1)
    rows = [header, align] + lines
    return "\n".join("| " + " | ".join(r) + " |" for r in rows)


def write_markdown(path, text):
    """Write the report to path, ending in one newline; nothing when path is None."""
    if path:
        with open(path, "w") as f:
            f.write(text.rstrip("\n") + "\n")


def print_checks(checks):
    """One line per (met, text) target check: met, MISSED, or - where it could not be checked."""
    for met, line in checks:
        print(f"  {'-' if met is None else 'met' if met else 'MISSED':<6}  {line}")


def installed(dists):
    """'name version' of each of these distributions that is installed."""
    found = []
    for dist in dists:
        with contextlib.suppress(importlib.metadata.PackageNotFoundError):
            found.append(f"{dist} {importlib.metadata.version(dist)}")
    return found


def versions(dists):
    """Python's and numpy's versions, then those of the distributions installed."""
    return [f"Python {platform.python_version()}", f"numpy {np.__version__}"] + installed(dists)


def cpu_name():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return cpu


def machine_line():
    """The processor, the versions of Python, numpy and the in-memory peers, and quillrank's native module."""
    import quillrank

    return (f"{cpu_name()}; " + ", ".join(versions(("bm25s", "numba", "rank-bm25")))
            + f"; quillrank from {os.path.basename(quillrank._core.__file__)}")


def command_line():
    env = f"PYTHONPATH={shlex.quote(os.environ['PYTHONPATH'])} " if os.environ.get("PYTHONPATH") else ""
    return env + "python " + shlex.join(sys.argv)
