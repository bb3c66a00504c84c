"""Memory, timing and process isolation for the benchmarks.

Peak RSS is a per-process high-water mark. Measuring several steps in one
process means each step's peak is polluted by whatever earlier steps left
behind (allocator caches, a previous model still alive, numpy temporaries of
corpus generation). So the benchmarks run every step in a forked child
(run_isolated): the corpus is shared copy-on-write and already counted in the
child's RSS at fork, and the child's high-water mark starts at that RSS, so
peak - baseline is the step's own growth even where clear_refs is not
available. Refcount writes turn shared pages private without changing RSS;
the only skew is a few MB of shared-library pages faulted back in.
"""

import ctypes
import gc
import os
import pickle
import resource
import select
import signal
import sys
import time

import numpy as np

# --------------------------------------------------------------------------
# Memory


def proc_status():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "VmSize"):
                out[key] = int(rest.split()[0]) * 1024
    return out


def anon_rss():
    """RssAnon of this process, bytes: its private memory, without the file pages it maps."""
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    value = fields.get("RssAnon")
    return int(value.split()[0]) * 1024 if value else None


def reset_peak_rss():
    """Reset VmHWM to the current RSS; False where the kernel won't let us."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def ru_maxrss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def mem_available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


def address_budget(limit_gb):
    """(VmSize cap for a forked step, the growth it allows in bytes or None).

    The growth is limit_gb GiB (0: none), by default 80% of MemAvailable, on
    top of this process's own size.
    """
    if limit_gb is None:
        budget = int((mem_available_bytes() or 0) * 0.8) or None
    else:
        budget = int(limit_gb * 2**30) or None
    return (proc_status()["VmSize"] + budget if budget else None), budget


def trim_heap():
    """Hand the C allocator's free pages back to the system (glibc only).

    RSS that stays after a step then counts what the step keeps, not the
    scratch it freed but the allocator held on to.
    """
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def measured(fn, settle=False):
    """Run fn() once; return (value, stats). Exceptions end up in stats.

    stats["rss_growth"] is the RSS the step leaves behind; with `settle` the
    heap is trimmed before and after, so that it is the size of what the step
    built (a model, say) rather than of what the allocator kept.
    """
    gc.collect()
    if settle:
        trim_heap()
    cleared = reset_peak_rss()
    before = proc_status()
    ru_before = ru_maxrss_bytes()
    t0 = time.perf_counter()
    value, error = None, None
    try:
        value = fn()
    except Exception as exc:  # report the failure, keep the timing
        error = f"{type(exc).__name__}: {exc}"[:120]
    seconds = time.perf_counter() - t0
    after = proc_status()
    if settle:
        gc.collect()
        trim_heap()
    rss_after = proc_status()["VmRSS"]
    if cleared:
        peak, exact = after["VmHWM"], True
    else:
        # getrusage can't be reset: the difference is only the step's own peak
        # when nothing earlier in this process went higher, which holds in a
        # freshly forked child (its high-water mark starts at its RSS at fork).
        peak = max(ru_maxrss_bytes(), after["VmHWM"])
        exact = ru_before <= before["VmRSS"]
    return value, {
        "seconds": seconds,
        "peak_growth": max(0, peak - before["VmRSS"]),
        "rss_growth": max(0, rss_after - before["VmRSS"]),
        "exact_peak": exact,
        "error": error,
    }


# --------------------------------------------------------------------------
# Timing


def timed(fn):
    """(value, wall seconds) of one call."""
    t0 = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - t0


def fastest(runs, key="seconds"):
    """The smallest `key` of the runs that have one and no error, or None."""
    ok = [r for r in runs if r.get(key) is not None and not r.get("error")]
    return min(r[key] for r in ok) if ok else None


def best_of(old, new, steps=("build", "query"), merge=None):
    """Merge two rounds of one subject: fastest seconds, highest peak.

    On a shared machine a slow round says more about the neighbours than about
    the code; rounds interleave every subject, so each one gets its quiet spell.
    Memory is not noisy that way, so the merge keeps the worst of it: the
    highest peak and the smallest RSS left behind (the denominator of the peak
    ratios). merge(a, b, merged) may fold more of a step's figures.
    """
    if old is None:
        return new
    if not new.get("build") or (new.get("error") and not old.get("error")):
        return old
    if not old.get("build") or old.get("error"):
        return new
    out = dict(old)
    for step in steps:
        a, b = old.get(step), new.get(step)
        if not b or b.get("error") or b.get("seconds") is None:
            continue
        if not a or a.get("error") or a.get("seconds") is None:
            out[step] = b
            continue
        merged = dict(a if a["seconds"] <= b["seconds"] else b)
        merged["peak_growth"] = max(a["peak_growth"], b["peak_growth"])
        merged["exact_peak"] = a["exact_peak"] and b["exact_peak"]
        if "rss_growth" in a and "rss_growth" in b:
            merged["rss_growth"] = min(a["rss_growth"], b["rss_growth"])
        if merge:
            merge(a, b, merged)
        out[step] = merged
    return out


def load_note(when):
    # Every step runs on one thread, but other jobs on the machine still take
    # cores, caches and memory bandwidth. This run counts for one; a load
    # average above the core count means its seconds are inflated and the
    # ratios noisier.
    one, five, _ = os.getloadavg()
    cores = os.cpu_count() or 1
    warn = "  (busy machine: timings are inflated)" if one > cores else ""
    return f"load average at {when}: {one:.2f} (1 min), {five:.2f} (5 min) on {cores} cores{warn}"


def same_answers(got, expected):
    """Bit-for-bit equality of two tuples of arrays (scores, positions)."""
    if got is None or expected is None or len(got) != len(expected):
        return False
    for a, b in zip(got, expected):
        a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
        if a.shape != b.shape or a.dtype != b.dtype or a.tobytes() != b.tobytes():
            return False
    return True


# --------------------------------------------------------------------------
# Process isolation


def die_with_parent():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _cap_address_space(limit_bytes):
    if not limit_bytes:
        return
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    soft = limit_bytes if hard == resource.RLIM_INFINITY else min(limit_bytes, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def run_isolated(fn, timeout, as_limit=None):
    """Run fn() in a forked child and return the dict it returns.

    The child is killed after `timeout` seconds; `as_limit` caps its address
    space (absolute VmSize, bytes).
    """
    sys.stdout.flush()
    sys.stderr.flush()
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(rfd)
        try:
            die_with_parent()
            _cap_address_space(as_limit)
            try:
                result = fn()
            except BaseException as exc:
                result = {"error": f"{type(exc).__name__}: {exc}"[:120]}
            payload = pickle.dumps(result)
            view = memoryview(payload)
            while view:
                view = view[os.write(wfd, view):]
        finally:
            os._exit(0)  # skip atexit and buffered output inherited from the parent

    os.close(wfd)
    chunks = []
    deadline = time.monotonic() + timeout
    timed_out = False
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            timed_out = True
            break
        ready, _, _ = select.select([rfd], [], [], remaining)
        if ready:
            chunk = os.read(rfd, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    os.close(rfd)
    if timed_out:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return {"error": f"timed out after {timeout:.0f} s"}
    _, status = os.waitpid(pid, 0)
    if not chunks:
        if os.WIFSIGNALED(status):
            return {"error": f"child killed by signal {os.WTERMSIG(status)}"}
        return {"error": f"child exited with status {os.waitstatus_to_exitcode(status)}"}
    return pickle.loads(b"".join(chunks))
