#!/usr/bin/env python3
"""Hash flooding and Ctrl-C latency of quillrank, as ratios and delays of one run.

  flooding   set_model on N crafted tokens against N random ones, and
             load_model of a model file whose term keys are crafted against
             the same file with random keys: time crafted / time random.
             The crafted terms all share one hash under the fixed hash that
             terms had before its secrets were drawn per process, which made
             interning them quadratic; under per-process secrets the ratio
             stays near 1.
  Ctrl-C     SIGINT to a process inside load_model or save_model, and the time
             until KeyboardInterrupt reaches its Python code: loading from a
             FIFO fed without end, saving to a FIFO drained slowly, and
             loading and saving a large regular file, interrupted half-way
             through a load or save of the same file timed in this run.

Every measurement runs in a child process of this script under a timeout and
an address-space cap, so a module that never answers is reported as such
rather than hanging the run.

    PYTHONPATH=build python benchmarks/bench_files_safety.py
    PYTHONPATH=build python benchmarks/bench_files_safety.py --no-flood --timeout 30
"""

import argparse
import functools
import json
import os
import pickle
import random
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

# The secret that the fixed hash xored into the first word it read. A 16-byte
# term is read as (bytes 0..3 << 32 | bytes 8..11) for that word, so terms
# whose bytes 0..3 and 8..11 spell it multiply by zero and hash alike, whatever
# the rest of their bytes.
OLD_S1 = 0xE7037ED1A0B428DB
# Model-file keys are str, which the module hashes as their UTF-8 bytes, and
# the 16-byte terms above are not UTF-8 (decoded as latin-1 they encode to
# other bytes, which do not collide). At 24 bytes the fixed hash folded the
# first 16 into a chain value and xored it into the last 8 before the same
# multiply, so ASCII keys whose last 8 bytes equal their own chain value also
# multiply by zero; about 1 random ASCII head in 256 has an ASCII chain value.
OLD_S0 = 0xA0761D6478BD642F
FILE_KEY_LEN = 24

# A valid pickle prefix (a dict whose "tf" holds a list being appended to)
# and the block that then repeats without end: 1,000 floats and a new mark.
FIFO_PREFIX = b"\x80\x04}(\x8c\x02tf}(\x8c\x01a]("
FIFO_BLOCK = (b"G" + bytes(8)) * 1000 + b"e("

# A flooding case this slow is run once: the quadratic case takes many
# seconds at the default size, and its noise is small beside that.
LONG_CALL_S = 5.0


# --------------------------------------------------------------------------
# Terms


def crafted_tokens(n):
    hi, lo = OLD_S1 >> 32, OLD_S1 & 0xFFFFFFFF
    return [struct.pack("<IIII", hi, i, lo, (i * 7919) & 0xFFFFFFFF) for i in range(n)]


def random_tokens(n, seed):
    rng = random.Random(seed)
    return [rng.randbytes(16) for _ in range(n)]


_M32 = np.uint64(0xFFFFFFFF)
_S32 = np.uint64(32)


def _mix(a, b):
    """lo ^ hi of the 128-bit products a * b, on uint64 arrays."""
    a0, a1, b0, b1 = a & _M32, a >> _S32, b & _M32, b >> _S32
    p00, p01, p10, p11 = a0 * b0, a0 * b1, a1 * b0, a1 * b1
    mid = (p00 >> _S32) + (p01 & _M32) + (p10 & _M32)
    lo = (p00 & _M32) | ((mid & _M32) << _S32)
    hi = p11 + (p01 >> _S32) + (p10 >> _S32) + (mid >> _S32)
    return lo ^ hi


def _ascii_words(rng, size):
    return rng.integers(0, 2**64, size=size, dtype=np.uint64) & np.uint64(0x7F7F7F7F7F7F7F7F)


def crafted_file_keys(n, seed):
    """n distinct ASCII str keys of FILE_KEY_LEN bytes that the fixed hash sent to one chain."""
    rng = np.random.default_rng([seed, 2])
    keys = set()
    while len(keys) < n:
        w0, w1 = _ascii_words(rng, 1 << 20), _ascii_words(rng, 1 << 20)
        tail = _mix(w0 ^ np.uint64(OLD_S1), w1 ^ np.uint64(OLD_S0 ^ FILE_KEY_LEN))
        ok = (tail & np.uint64(0x8080808080808080)) == 0
        rows = np.stack([w0[ok], w1[ok], tail[ok]], axis=1).astype("<u8")
        keys.update(bytes(r).decode("ascii") for r in rows.view(np.uint8).reshape(-1, FILE_KEY_LEN))
    return sorted(keys)[:n]


def random_file_keys(n, seed):
    rng = np.random.default_rng([seed, 3])
    keys = set()
    while len(keys) < n:
        rows = rng.integers(0, 128, size=(n, FILE_KEY_LEN), dtype=np.uint8)
        keys.update(bytes(r).decode("ascii") for r in rows)
    return sorted(keys)[:n]


def layout(tokens, per_doc):
    if not per_doc:
        return [tokens]
    return [tokens[i:i + per_doc] for i in range(0, len(tokens), per_doc)]


def synthetic_corpus(docs, vocab, seed):
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(vocab)]
    return [rng.choices(words, k=50) for _ in range(docs)]


# --------------------------------------------------------------------------
# Children


def child_main(spec):
    # A shell's background job starts with SIGINT ignored, and the interpreter
    # then leaves it ignored; the measurement needs the handler users have.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if spec["mem_limit"]:
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (spec["mem_limit"], hard))
    import quillrank

    op = spec["op"]
    model = quillrank.BM25()
    if op == "build":
        tokens = crafted_tokens(spec["n"]) if spec["kind"] == "crafted" else random_tokens(spec["n"], spec["seed"])
        call = functools.partial(model.set_model, layout(tokens, spec["per_doc"]))
    elif op == "load":
        call = functools.partial(model.load_model, spec["path"])
    elif op == "save":
        model.set_model(synthetic_corpus(spec["docs"], spec["vocab"], spec["seed"]))
        call = functools.partial(model.save_model, spec["path"])
    else:
        raise SystemExit(f"unknown child op {op!r}")

    emit({"ready": time.monotonic()})
    result = {}
    t0 = time.monotonic()
    try:
        try:
            call()
            result["outcome"] = "returned"
        except KeyboardInterrupt:
            result["outcome"] = "KeyboardInterrupt"
        except BaseException as exc:
            result["outcome"] = f"{type(exc).__name__}: {exc}"[:100]
        result["t_end"] = time.monotonic()
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except KeyboardInterrupt:
        # The handler ran only once the call had returned or failed: the
        # call itself never let the interrupt through.
        result.setdefault("t_end", time.monotonic())
        result["late_interrupt"] = True
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    result["call_s"] = result["t_end"] - t0
    emit(result)


def emit(obj):
    os.write(1, (json.dumps(obj) + "\n").encode())


def feed_main(path):
    """Write FIFO_PREFIX, then FIFO_BLOCK until the reader goes away."""
    fd = os.open(path, os.O_WRONLY)
    total = 0
    try:
        total += os.write(fd, FIFO_PREFIX)
        block = memoryview(FIFO_BLOCK)
        while True:
            total += os.write(fd, block)
    except (BrokenPipeError, KeyboardInterrupt):
        pass
    emit({"bytes": total})


def drain_main(path, chunk, pause):
    """Read the FIFO a chunk at a time with a pause between, to its end."""
    fd = os.open(path, os.O_RDONLY)
    total = 0
    try:
        while True:
            data = os.read(fd, chunk)
            if not data:
                break
            total += len(data)
            time.sleep(pause)
    except KeyboardInterrupt:
        pass
    emit({"bytes": total})


def spawn(mode, *argv):
    cmd = [sys.executable, os.path.abspath(__file__), mode, *map(str, argv)]
    err = tempfile.TemporaryFile()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    proc.err_file = err
    proc.buf = b""
    return proc


def read_msg(proc, deadline):
    """Next JSON line from the child, or None when the deadline passes or it exits."""
    fd = proc.stdout.fileno()
    while b"\n" not in proc.buf:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            data = os.read(fd, 1 << 16)
            if not data:
                return None
            proc.buf += data
    line, _, proc.buf = proc.buf.partition(b"\n")
    return json.loads(line)


def stderr_tail(proc):
    proc.err_file.seek(0)
    lines = proc.err_file.read().decode(errors="replace").strip().splitlines()
    return lines[-1][:160] if lines else ""


def run_call(spec, args, interrupt_after=None, setup_timeout=None):
    """Run one child call; returns its result with "latency" when interrupted.

    setup_timeout bounds what the child does before the call (a build, say);
    args.timeout bounds the wait for an answer after SIGINT, and the call
    itself when nothing interrupts it.
    """
    spec = dict(spec, mem_limit=int(args.child_mem_gib * 2**30) or None)
    proc = spawn("--child", json.dumps(spec))
    try:
        ready = read_msg(proc, time.monotonic() + (setup_timeout or args.setup_timeout))
        if ready is None:
            proc.kill()
            proc.wait()
            return {"error": f"never started: {stderr_tail(proc) or 'no answer'}"}
        if interrupt_after is None:
            result = read_msg(proc, time.monotonic() + args.call_timeout)
            if result is None:
                return {"timeout": args.call_timeout}
            return result
        time.sleep(max(0.0, ready["ready"] + interrupt_after - time.monotonic()))
        t_sig = time.monotonic()
        proc.send_signal(signal.SIGINT)
        result = read_msg(proc, t_sig + args.timeout)
        if result is None:
            alive = proc.poll() is None
            return {"timeout": args.timeout,
                    "error": None if alive else f"child died: {stderr_tail(proc) or proc.returncode}"}
        result["latency"] = result["t_end"] - t_sig
        result["signal_at"] = t_sig - ready["ready"]
        return result
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.err_file.close()


# --------------------------------------------------------------------------
# Flooding


def best_call(specs, args):
    """Fastest call of each spec over the rounds, the specs interleaved.

    A spec whose call ran out of time, or took longer than LONG_CALL_S, is
    not run again: noise is no concern at that length.
    """
    best = [None] * len(specs)
    for _ in range(args.rounds):
        for i, spec in enumerate(specs):
            if best[i] is not None and ("call_s" not in best[i] or best[i]["call_s"] > LONG_CALL_S):
                continue
            res = run_call(spec, args)
            if "call_s" in res and res["outcome"] != "returned":
                res = {"error": res["outcome"]}
            if best[i] is None or ("call_s" in res and res["call_s"] < best[i].get("call_s", float("inf"))):
                best[i] = res
    return best


def fmt_call(res):
    if "call_s" in res:
        return f"{res['call_s']:.3f} s"
    if "timeout" in res:
        return f"> {res['timeout']:.0f} s"
    return f"failed ({res.get('error')})"


def fmt_ratio(crafted, rand):
    if "call_s" not in rand:
        return "-"
    if "call_s" in crafted:
        return f"{crafted['call_s'] / rand['call_s']:.2f}×"
    if "timeout" in crafted:
        return f"> {crafted['timeout'] / rand['call_s']:,.0f}×"
    return "-"


def write_key_files(n, seed, directory):
    """A model file of n random term keys, and the same file with crafted keys.

    Both are written by pickle.dump from one dict, so they differ only in the
    keys' bytes.
    """
    import quillrank

    model = quillrank.BM25()
    random_keys = random_file_keys(n, seed)
    model.set_model([random_keys])
    saved = os.path.join(directory, "saved.pkl")
    model.save_model(saved)
    with open(saved, "rb") as f:
        data = pickle.load(f)
    os.remove(saved)
    rename = dict(zip(random_keys, crafted_file_keys(n, seed)))

    def with_keys(mapping):
        out = dict(data)
        out["freq"] = [{mapping[t]: v for t, v in doc.items()} for doc in data["freq"]]
        for member in ("df", "tf", "idf"):
            out[member] = {mapping[t]: v for t, v in data[member].items()}
        return out

    paths = {}
    for kind, mapping in (("random", {t: t for t in random_keys}), ("crafted", rename)):
        paths[kind] = os.path.join(directory, f"keys-{kind}.pkl")
        with open(paths[kind], "wb") as f:
            pickle.dump(with_keys(mapping), f, protocol=4)
    return paths


def flood_section(args, directory):
    print(f"Hash flooding: time crafted / time random, fastest of {args.rounds} (one run past {LONG_CALL_S:.0f} s)")
    rows = []
    for per_doc in (0, 50):
        where = "one document" if not per_doc else f"documents of {per_doc}"
        specs = [{"op": "build", "kind": kind, "n": args.n, "per_doc": per_doc, "seed": args.seed}
                 for kind in ("random", "crafted")]
        rand, crafted = best_call(specs, args)
        rows.append((f"set_model, {args.n:,} 16-byte bytes tokens, {where}", rand, crafted))

    paths = write_key_files(args.n, args.seed, directory)
    rand, crafted = best_call([{"op": "load", "path": paths["random"]},
                               {"op": "load", "path": paths["crafted"]}], args)
    size = os.path.getsize(paths["random"])
    rows.append((f"load_model, {args.n:,} {FILE_KEY_LEN}-byte str term keys, one document ({size / 1e6:.1f} MB)",
                 rand, crafted))

    width = max(len(r[0]) for r in rows)
    for what, rand, crafted in rows:
        print(f"  {what:<{width}}  random {fmt_call(rand):>10}  crafted {fmt_call(crafted):>10}  "
              f"ratio {fmt_ratio(crafted, rand)}")
    print()


# --------------------------------------------------------------------------
# Ctrl-C


def fmt_answer(res):
    if res.get("error"):
        return f"failed: {res['error']}"
    if "timeout" in res:
        return f"no answer within {res['timeout']:.0f} s"
    outcome = res["outcome"]
    if res["latency"] < 0:
        return f"the call had ended ({outcome}) {-res['latency']:.2f} s before the signal (call ran {res['call_s']:.2f} s)"
    if outcome == "KeyboardInterrupt":
        text = f"KeyboardInterrupt after {res['latency'] * 1000:,.1f} ms"
    elif res.get("late_interrupt"):
        text = (f"KeyboardInterrupt only after the call ended ({outcome}), "
                f"{res['latency']:.2f} s after the signal")
    else:
        text = f"no KeyboardInterrupt: the call ended with {outcome}, {res['latency']:.2f} s after the signal"
    return text + f" (call ran {res['call_s']:.2f} s)"


def fmt_answers(results):
    """One line for the rounds of one case: the latencies when every round was interrupted."""
    if all(r.get("outcome") == "KeyboardInterrupt" and r.get("latency", -1) >= 0 for r in results):
        ms = [r["latency"] * 1000 for r in results]
        each = " / ".join(f"{x:,.1f}" for x in ms)
        worst = f", worst {max(ms):,.1f} ms" if len(ms) > 1 else ""
        return (f"KeyboardInterrupt after {each} ms{worst} "
                f"(calls ran up to {max(r['call_s'] for r in results):.2f} s)")
    return " | ".join(fmt_answer(r) for r in results)


def with_helper(helper, spec, args, after, fifo):
    """run_call with a FIFO feeder or drainer beside it.

    Returns (result, the helper's bytes, whether the path is still a FIFO):
    a save that replaces its target through a rename puts a regular file
    there and never writes to the pipe.
    """
    try:
        res = run_call(spec, args, interrupt_after=after)
    finally:
        # The child is gone, so the helper sees a broken pipe or end of file,
        # unless it still waits to open a pipe that nobody else opened.
        done = read_msg(helper, time.monotonic() + 2.0)
        if helper.poll() is None:
            helper.kill()
        helper.wait()
        helper.stdout.close()
        helper.err_file.close()
    still = os.path.lexists(fifo) and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    if os.path.lexists(fifo):
        os.remove(fifo)
    return res, (done or {}).get("bytes"), still


def fifo_load(args, fifo):
    os.mkfifo(fifo)
    feeder = spawn("--feed", fifo)
    res, fed, _ = with_helper(feeder, {"op": "load", "path": fifo}, args, args.fifo_after, fifo)
    res["helper_bytes"] = fed
    return res


def fifo_save(args, fifo, model_spec):
    os.mkfifo(fifo)
    drainer = spawn("--drain", fifo, args.drain_chunk, args.drain_pause)
    res, drained, still = with_helper(drainer, dict(model_spec, op="save", path=fifo), args, args.fifo_after, fifo)
    res["helper_bytes"] = drained
    res["still_fifo"] = still
    return res


def file_save(args, directory, model_spec, after):
    """An interrupted save over an existing file, which must survive it intact."""
    target = os.path.join(directory, "target.pkl")
    previous = b"previous contents\n"
    with open(target, "wb") as f:
        f.write(previous)
    before = set(os.listdir(directory))
    res = run_call(dict(model_spec, op="save", path=target), args, interrupt_after=after)
    with open(target, "rb") as f:
        now = f.read(len(previous) + 1)
    res["kept"] = ("kept" if now == previous
                   else "replaced" if res.get("outcome") == "returned" else "CHANGED")
    res["stray"] = sorted(set(os.listdir(directory)) - before)
    for name in res["stray"]:
        os.remove(os.path.join(directory, name))
    os.remove(target)
    return res


def interrupt_section(args, directory):
    print(f"Ctrl-C: SIGINT to the child inside the call; time until KeyboardInterrupt reaches its Python code "
          f"(waiting up to {args.timeout:.0f} s), {args.interrupt_rounds} round(s) each")
    fifo = os.path.join(directory, "pipe")
    rounds = range(args.interrupt_rounds)

    res = [fifo_load(args, fifo) for _ in rounds]
    fed = [r["helper_bytes"] for r in res if r.get("helper_bytes") is not None]
    fed_text = f"; up to {max(fed) / 1e6:,.0f} MB fed" if fed else ""
    print(f"  load_model from a FIFO fed without end, SIGINT at {args.fifo_after:.2f} s: {fmt_answers(res)}{fed_text}")

    model_spec = {"docs": args.file_docs, "vocab": args.file_vocab, "seed": args.seed}
    res = [fifo_save(args, fifo, model_spec) for _ in rounds]
    rate = args.drain_chunk / args.drain_pause / 1e6
    drained = [r["helper_bytes"] for r in res if r.get("helper_bytes") is not None]
    got = f"; up to {max(drained) / 1e6:,.1f} MB read" if drained else ""
    replaced = "" if all(r["still_fifo"] for r in res) else "; the FIFO was replaced by a regular file"
    print(f"  save_model to a FIFO read at about {rate:.1f} MB/s, SIGINT at {args.fifo_after:.2f} s: "
          f"{fmt_answers(res)}{got}{replaced}")

    # A regular file: one save and one load uninterrupted to learn how long
    # they take here, then each again with the signal part-way through.
    path = os.path.join(directory, "model.pkl")
    save_ref = run_call(dict(model_spec, op="save", path=path), args)
    if "call_s" not in save_ref or save_ref["outcome"] != "returned":
        print(f"  regular file: the uninterrupted save failed: {fmt_call(save_ref)} {save_ref.get('outcome', '')}")
        return
    size = os.path.getsize(path)
    load_ref = run_call({"op": "load", "path": path}, args)
    if "call_s" not in load_ref or load_ref["outcome"] != "returned":
        print(f"  regular file: the uninterrupted load failed: {fmt_call(load_ref)} {load_ref.get('outcome', '')}")
    else:
        after = load_ref["call_s"] * args.midway
        res = [run_call({"op": "load", "path": path}, args, interrupt_after=after) for _ in rounds]
        print(f"  load_model of a {size / 1e6:,.0f} MB file (uninterrupted {load_ref['call_s']:.2f} s), "
              f"SIGINT at {after:.2f} s: {fmt_answers(res)}")
    os.remove(path)

    after = save_ref["call_s"] * args.midway
    res = [file_save(args, directory, model_spec, after) for _ in rounds]
    kept = sorted({r["kept"] for r in res})
    stray = sorted({name for r in res for name in r["stray"]})
    print(f"  save_model of a {size / 1e6:,.0f} MB file over an existing one (uninterrupted "
          f"{save_ref['call_s']:.2f} s), SIGINT at {after:.2f} s: {fmt_answers(res)}; "
          f"target file {' / '.join(kept)}"
          + (f"; left behind: {', '.join(stray)}" if stray else "; nothing left behind"))


# --------------------------------------------------------------------------


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return child_main(json.loads(sys.argv[2]))
    if len(sys.argv) > 1 and sys.argv[1] == "--feed":
        return feed_main(sys.argv[2])
    if len(sys.argv) > 1 and sys.argv[1] == "--drain":
        return drain_main(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))

    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=100_000, help="terms in each flooding case (default 100000)")
    p.add_argument("--rounds", type=int, default=3, help="runs of each short flooding case, fastest kept (default 3)")
    p.add_argument("--seed", type=int, default=12345, help="RNG seed (default 12345)")
    p.add_argument("--flood", action=argparse.BooleanOptionalAction, default=True, help="measure hash flooding")
    p.add_argument("--interrupt", action=argparse.BooleanOptionalAction, default=True, help="measure Ctrl-C latency")
    p.add_argument("--timeout", type=float, default=10.0,
                   help="seconds to wait for an answer after SIGINT (default 10)")
    p.add_argument("--call-timeout", type=float, default=120.0,
                   help="seconds allowed to an uninterrupted call (default 120)")
    p.add_argument("--setup-timeout", type=float, default=120.0,
                   help="seconds allowed to a child before its call (default 120)")
    p.add_argument("--interrupt-rounds", type=int, default=3,
                   help="times each Ctrl-C case runs; a signal races the call, so one run can be lucky (default 3)")
    p.add_argument("--fifo-after", type=float, default=0.5, help="SIGINT this long into a FIFO call (default 0.5 s)")
    p.add_argument("--midway", type=float, default=0.5,
                   help="SIGINT at this fraction of the uninterrupted regular-file call (default 0.5)")
    p.add_argument("--file-docs", type=int, default=2000,
                   help="documents of 50 tokens in the saved model (default 2000: a file of about 0.5 GB)")
    p.add_argument("--file-vocab", type=int, default=30_000, help="vocabulary they are drawn from (default 30000)")
    p.add_argument("--drain-chunk", type=int, default=1 << 16, help="bytes per read of the slow reader (default 65536)")
    p.add_argument("--drain-pause", type=float, default=0.01, help="seconds between its reads (default 0.01)")
    p.add_argument("--child-mem-gib", type=float, default=8.0,
                   help="address-space cap of every child, GiB (default 8; 0 = none)")
    p.add_argument("--dir", default=None, help="where files and FIFOs go (default: temp dir)")
    args = p.parse_args()

    import quillrank

    print(f"quillrank from {quillrank.__file__}")
    one, five, _ = os.getloadavg()
    print(f"load average {one:.2f} (1 min), {five:.2f} (5 min) on {os.cpu_count()} cores\n")
    directory = tempfile.mkdtemp(prefix="quillrank-safety-", dir=args.dir)
    try:
        if args.flood:
            flood_section(args, directory)
        if args.interrupt:
            interrupt_section(args, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
