"""Makes a UFF file from a unit description (a JSON file such as
demo/sample-unit.json, its fields in demo/schema/); demo/uffgen.py is its
command line.

    uffgen.py DESCRIPTION.json OUT.UFF        check the description, write the UFF file
    uffgen.py --check DESCRIPTION.json UFF    exit 1 unless UFF is what DESCRIPTION gives
    uffgen.py --validate DESCRIPTION.json     check the description only
"""
import json
import os
import sys

from .unitdesc import (  # noqa: F401  (the names the tests and the demo use)
    DescriptionError, compile_env, customer_file, customer_name, load as _load, objects, programs, rtus_of, section_peers,
    simulate, uff,
    validate,
)
from .unitdesc.families import family
from .unitdesc.families.modbus import host_port  # noqa: F401

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
SAMPLE = os.path.normpath(os.path.join(DEMO, "sample-unit.json"))
SAMPLE_UFF = os.path.normpath(os.path.join(DEMO, "SAMPLE.UFF"))
SAMPLES = os.path.normpath(os.path.join(DEMO, "samples"))


def load(path=SAMPLE):
    return _load(path)


def with_ports(desc, device_port, slave_port):
    """The description with its Modbus/TCP devices on device_port and its
    first TCP slave on slave_port (tests pick free ones)."""
    d = json.loads(json.dumps(desc))
    for ch in d["channels"]:
        for rtu in ch["rtus"]:
            if rtu["protocol"] == "modbus-tcp":
                rtu["device"] = "%s:%d" % (rtu["device"].rsplit(":", 1)[0], device_port)
    d["modbus_slaves"]["tcp"][0]["port"] = slave_port
    return d


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "--check":
            with open(argv[3], "rb") as f:
                if f.read() != uff(load(argv[2])):
                    print(f"{argv[3]} is not what {argv[2]} gives; run: {argv[0]} {argv[2]} {argv[3]}")
                    return 1
            return 0
        if len(argv) == 3 and argv[1] == "--validate":
            load(argv[2])
            print(f"{argv[2]}: a valid unit description")
            return 0
        if len(argv) == 3 and not argv[1].startswith("-"):
            image = uff(load(argv[1]))
            with open(argv[2], "wb") as f:
                f.write(image)
            return 0
    except DescriptionError as e:
        print(e, file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{argv[0]}: {e}", file=sys.stderr)
        return 1
    print(__doc__)
    return 2
