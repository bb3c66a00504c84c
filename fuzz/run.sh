#!/usr/bin/env bash
# Runs the load harness against the instrumented build (fuzz/build.sh first).
# Extra arguments go to libFuzzer; the working corpus grows in fuzz/corpus/
# (git-ignored) and starts from the committed seeds.
#   fuzz/run.sh -runs=1000000
# `fuzz/run.sh compact ...` fuzzes compact model files instead
# (fuzz_compact.py, seeds in fuzz/compact_seeds/, corpus in
# fuzz/corpus-compact/).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
PYTHON=${PYTHON:-python3}
runtime="$("$PYTHON" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
harness=fuzz_load.py seeds="$here/seeds" corpus="$here/corpus" limits=(-max_len=4096 -dict="$here/pickle.dict")
if [[ "${1:-}" == compact ]]; then
    shift
    # Its seeds reach 35 KB: BM25F files of hundreds of fields.
    harness=fuzz_compact.py seeds="$here/compact_seeds" corpus="$here/corpus-compact" limits=(-max_len=65536)
fi
mkdir -p "$corpus" "$here/crashes"
# The interpreter never frees some of what it allocates, so leak reports
# would be noise; a failing allocation should reach the code as bad_alloc.
# Fake stacks for use-after-return and deep allocation traces cost about a
# third of the run time; a reproducer can be re-run with them turned on.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=0:malloc_context_size=4:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
LD_PRELOAD="$runtime" exec "$PYTHON" "$here/$harness" \
    "${limits[@]}" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$here/crashes/" \
    "$@" "$corpus" "$seeds"
