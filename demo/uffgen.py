"""Makes a UFF file from a unit description (a JSON file such as
sample-unit.json) with the test UFF builder.

    uffgen.py DESCRIPTION.json OUT.UFF        write the UFF file
    uffgen.py --check DESCRIPTION.json UFF    exit 1 unless UFF is what DESCRIPTION gives

The generator itself is saltrune_test.uffgen (testsupport/ on PYTHONPATH,
as scripts/demo and the CTest entries set it)."""
import sys

from saltrune_test.uffgen import main

if __name__ == "__main__":
    sys.exit(main(sys.argv))
