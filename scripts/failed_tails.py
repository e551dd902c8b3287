#!/usr/bin/env python3
"""The last lines each failed test printed, from CTest's logs of the last run:
    failed_tails.py BUILD_DIR [LINES]
A failure's own output is printed mid-run among thousands of lines; the run's
end repeats it so that the close of a long log tells why."""
import os
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: failed_tails.py BUILD_DIR [LINES]")
    tmp = os.path.join(sys.argv[1], "Testing", "Temporary")
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    try:
        with open(os.path.join(tmp, "LastTestsFailed.log"), errors="replace") as f:
            failed = [line.split(":", 1)[1].strip() for line in f if ":" in line]
        with open(os.path.join(tmp, "LastTest.log"), errors="replace") as f:
            log = f.read()
    except OSError:
        return
    for name in failed[:5]:
        at = log.find(" Test: %s\n" % name)
        start = log.find("\nOutput:\n", at) if at >= 0 else -1
        if start < 0:
            continue
        start = log.find("\n", start + len("\nOutput:\n")) + 1  # past the rule
        end = log.find("<end of output>", start)
        lines = log[start:end if end >= 0 else len(log)].splitlines()
        print("---- the last %d lines of %s" % (min(keep, len(lines)), name))
        print("\n".join(lines[-keep:]))
    if len(failed) > 5:
        print("---- and %d more failed tests (their output: %s)" % (len(failed) - 5, os.path.join(tmp, "LastTest.log")))


if __name__ == "__main__":
    main()
