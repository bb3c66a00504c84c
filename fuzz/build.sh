#!/usr/bin/env bash
# Builds the instrumented copy of quillrank that the fuzz harness imports:
# clang with libFuzzer's coverage hooks (fuzzer-no-link) plus ASan and UBSan.
# The module lands in fuzz/build/ and never replaces the installed one.
# The sanitizer and libFuzzer runtimes come from atheris' asan_with_fuzzer.so,
# preloaded by run.sh, so nothing of them is linked in here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
PYTHON=${PYTHON:-python3}
CXX=${CXX:-clang++}
# vptr and function checks need the C++ half of UBSan's runtime, which
# asan_with_fuzzer.so does not carry; float division by zero is how the
# weighting formulas make their documented inf/NaN weights, so it stays off.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=vptr,function \
 -fno-sanitize-recover=all -fno-omit-frame-pointer -g \
 -fsanitize-coverage-ignorelist=$here/coverage-ignore.txt"
# Files are read 61 bytes at a time, so that inputs meet read
# boundaries inside their opcodes. No type stub: writing one imports the
# module, which loads only under run.sh's preloaded runtimes, and the
# harness has no use for it.
cmake -S "$here/.." -B "$here/build" -G Ninja \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLRANK_READ_CHUNK=61 \
    -DCMAKE_CXX_FLAGS="$flags" \
    -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")" -DQUILLRANK_STUB=OFF >/dev/null
cmake --build "$here/build" ${QUILLRANK_FUZZ_JOBS:+-j "$QUILLRANK_FUZZ_JOBS"}
ls "$here"/build/quillrank/_core*.so
