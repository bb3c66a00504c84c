"""Coverage-guided fuzzing of compact model file loading.

Input: one selector byte (class, mmap, reseal; see compactcheck.py), then the
bytes of the file. Any Finding, any exception compactcheck lets through, a
crash, a hang or a sanitizer report is a finding. Run it through
fuzz/run.sh compact, which preloads the sanitizer runtime and imports the
instrumented module from fuzz/build/.
"""

import sys

import atheris

import instrumented
import compactcheck

WORKDIR = instrumented.WORKDIR


def TestOneInput(data):
    compactcheck.check_input(data, WORKDIR)


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
