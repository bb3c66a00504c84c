"""What every harness does first: import the instrumented module from
fuzz/build/ (never an installed one) and make a working directory on tmpfs,
which keeps each input's file writes off the disk."""

import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "build"))

import quillrank  # noqa: E402

if not quillrank.__file__.startswith(os.path.join(HERE, "build")) and not os.environ.get("QUILLRANK_FUZZ_ANY_BUILD"):
    sys.exit(f"{os.path.basename(sys.argv[0])}: expected the fuzz build, imported {quillrank.__file__}; run fuzz/build.sh")

WORKDIR = tempfile.mkdtemp(prefix="quillrank-fuzz-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
