"""The unit description's console section: every unit has one, its COM
port is one nothing else uses (a port object of its own when serial_ports
does not describe it), a COM port taken by an RTU is refused by name, and
compiled as the runners compile (with the files for /etc) it gives the
console's settings file and its getty line."""
import copy
import os
import struct

import pytest

from saltrune_test import uffgen
from saltrune_test.unitdesc import DescriptionError
from saltrune_test.unit import Unit, build_tree


def base(console=None, serial_ports=(), serial_rtu_com=None):
    rtus = [{"address": 1, "name": "PUMP1", "protocol": "modbus-tcp", "device": "127.0.0.1:15001",
             "polls": [{"source": 40001, "count": 2, "to": 40001}],
             "points": [{"type": "UINT16", "count": 2, "at": 40001}]}]
    if serial_rtu_com:
        rtus.append({"address": 2, "name": "TANK2", "protocol": "modbus-rtu", "com": serial_rtu_com,
                     "polls": [{"source": 40001, "count": 2, "to": 40001}],
                     "points": [{"type": "UINT16", "count": 2, "at": 40001}]})
    d = {"system": {"number": 3, "name": "WELL3"}, "serial_ports": [dict(p) for p in serial_ports],
         "channels": [{"number": 1, "name": "FIELD", "rtus": rtus}]}
    if console is not None:
        d["console"] = copy.deepcopy(console)
    return d


def objects(desc):
    return uffgen.objects(uffgen.validate(desc))


def mmi(com, stderr=0, minutes=4, echo=0):
    return ("serialmmi", struct.pack("<HHHH", com, stderr, minutes, echo))


# (description, the console's objects at the end of the UFF file)
CASES = [
    ("no console section: the defaults, on COM1 of its own", base(),
     [("port01", None), mmi(1)]),
    ("COM1 taken by an RTU: the next free one", base(serial_ports=[{"com": 1}], serial_rtu_com=1),
     [("port02", None), mmi(2)]),
    ("a described port: no port object of its own",
     base({"com": 4, "entry_timeout_min": 10, "standard_error": True, "echo": True},
          serial_ports=[{"com": 4, "baud": 19200}]),
     [mmi(4, 1, 10, 1)]),
]


@pytest.mark.parametrize("desc, want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_console_objects(desc, want):
    got = objects(desc)[-len(want):]
    assert [n for n, _ in got] == [n for n, _ in want]
    for (name, body), (_, expected) in zip(got, want):
        if expected is not None:
            assert body == expected, name


def test_defaults_are_filled_in():
    d = uffgen.validate(base())
    assert d["console"] == {"entry_timeout_min": 4, "standard_error": False, "echo": False,
                            "tcp_login": {"port": 2323, "address": "127.0.0.1"}}


@pytest.mark.parametrize("console, text", [
    ({"com": 1}, "console.com: COM1 is used by an RTU, slave or host link"),
    ({"entry_timeout_min": -1}, "console.entry_timeout_min"),
    ({"tcp_login": {"port": 70000}}, "console.tcp_login.port"),
    ({"telnet": True}, "console.telnet: unknown key 'telnet'"),
])
def test_wrong_fields_are_named(console, text):
    with pytest.raises(DescriptionError) as e:
        uffgen.validate(base(console, serial_ports=[{"com": 1}], serial_rtu_com=1))
    assert any(text in line for line in e.value.errors), e.value.errors


def test_compiled_as_the_runners_do(tmp_path):
    unit = Unit(build_tree(namespace=False))
    try:
        desc = base({"com": 2, "entry_timeout_min": 10}, serial_ports=[{"com": 2, "baud": 19200}])
        ok, out = unit.compile_image("WELL3.UFF", uffgen.uff(desc), uffgen.customer_file(desc), boot_files=True)
        assert ok, out
        assert "ERROR" not in out and "WARNING" not in out, out
        folder = os.path.join(unit.config_dir, "init.vexil")
        with open(os.path.join(folder, "SerialMMI.sh")) as f:
            assert f.read() == "#!/bin/bash\n# Serial MMI Ver 1.001\nMMITIMEOUT=10\nISSTDERROR=0\n"
        with open(os.path.join(folder, "inittab")) as f:
            assert "T2:2345:respawn:/sbin/getty -L ttyS2 19200 vt100\n" in f.read()
    finally:
        unit.close()
