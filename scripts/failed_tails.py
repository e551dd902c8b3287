#!/usr/bin/env python3
"""The last lines each failed test printed, from a run's own output:
    failed_tails.py CTEST_LOG [LINES]
(CTEST_LOG: what `ctest --output-on-failure` printed.) A failure's output
is printed mid-run among thousands of lines; the run's end repeats it so
that the close of a long log tells why. CTest's own LastTest.log is no
source: any later ctest call in the folder (a listing) rewrites it."""
import re
import sys

STATUS = re.compile(r"^\s*\d+/\d+ Test +#\d+: (\S+) ")
START = re.compile(r"^\s+Start +\d+: ")
FAILED = re.compile(r"^\s*\d+ - (\S+) \(")
# A pytest assertion's lines, a GoogleTest failure's, a sanitizer's.
WHY = re.compile(r"^E  |: Failure$|^Expected|^\s+(Which is|Actual)|runtime error|ERROR:")


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: failed_tails.py CTEST_LOG [LINES]")
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    try:
        with open(sys.argv[1], errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        sys.exit("failed_tails.py: %s" % e)
    try:
        at = lines.index("The following tests FAILED:")
    except ValueError:
        return
    failed = []
    for line in lines[at + 1:]:
        m = FAILED.match(line)
        if not m:
            break
        failed.append(m.group(1))
    blocks = {}
    name = None
    for line in lines[:at]:
        m = STATUS.match(line)
        if m:
            name = m.group(1) if m.group(1) in failed and "Passed" not in line else None
            if name:
                blocks[name] = []
            continue
        if START.match(line):
            name = None
        elif name:
            blocks[name].append(line)
    for name in failed[:5]:
        out = blocks.get(name, [])
        why = [line for line in out if WHY.search(line)][:20]
        if why:
            print("---- why %s failed" % name)
            print("\n".join(why))
        print("---- the last %d lines of %s" % (min(keep, len(out)), name))
        print("\n".join(out[-keep:]))
    if len(failed) > 5:
        print("---- and %d more failed tests (their output: %s)" % (len(failed) - 5, sys.argv[1]))


if __name__ == "__main__":
    main()
