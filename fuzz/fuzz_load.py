"""Coverage-guided fuzzing of model and corpus file loading.

Input: one selector byte (class, or load_corpus; see loadcheck.TARGETS),
then the bytes of the file. Every check lives in loadcheck.check_input; any
Finding, any exception it lets through, a crash, a hang or a sanitizer
report is a finding. Run it through fuzz/run.sh, which preloads the
sanitizer runtime and imports the instrumented module from fuzz/build/.
"""

import os
import sys

import atheris

import instrumented
import loadcheck

WORKDIR = instrumented.WORKDIR

# The queries and the re-save round trip cost more than the loads; they run
# on every n-th successful input (1: always).
THOROUGH_EVERY = int(os.environ.get("QUILLRANK_FUZZ_THOROUGH_EVERY", "1"))
_count = 0


def TestOneInput(data):
    global _count
    _count += 1
    loadcheck.check_input(data, WORKDIR, thorough=_count % THOROUGH_EVERY == 0)


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
