"""The unit's service files from a whole compile: a hardware watchdog
interval, an RBE refresh object, a web poster and a PLC interpreter RTU
beside a Modbus RTU with a time stamp, checked byte by byte from outside."""
import os
import struct
import subprocess

from saltrune_test import uff_builder as ub

COMPILER = os.environ.get("UFF_COMPILER", "UffCompiler")

MODBUS_RTU, PLC_RTU = 5, 123
URLS = [b"http://scada.example/post", b"https://backup.example/in"]


def ts_obj(entries):
    """A time-stamp table in the current layout: (poll, address, type, format) per entry."""
    table = b"".join(struct.pack("<HIHB", *e) for e in entries)
    return struct.pack("<II", 0xFFFFFFFF, len(table)) + table


def unit_uff():
    webposter = struct.pack("<hII", 1, 5000, 256 * len(URLS)) + b"".join(u.ljust(256, b"\0") for u in URLS)
    return ub.build([
        ("system", ub.system_obj(number=9, name="WELL9")),
        ("port01", ub.port_obj(baud=19200)),
        ("cir0100", ub.serial_circuit_obj(port=1)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(MODBUS_RTU, 1)])),
        ("os0100000005", ub.rtu_obj(name="PUMP5", address=MODBUS_RTU, protocol=14, rbe=1,
                                    polls=ub.modbus_poll(0, 0x80, 10, 40001))),
        ("rt0100000005", ub.rtdb_obj([(10, 4, 40001), (1, 4, 40020)])),
        ("ts0100000005", ts_obj([(1, 40020, 4, 0x02)])),
        ("os0100000123", ub.rtu_obj(name="LOGIC123", address=PLC_RTU, protocol=999, rbe=1)),
        ("wdog", struct.pack("<H", 15)),
        ("dumprt1", struct.pack("<HHH", 60, 99, 0)),
        ("webposter", webposter),
    ])


def compile_tree(tmp_path, *args):
    wd = tmp_path / "wd"
    wd.mkdir()
    (wd / "ORLO.UFF").write_bytes(unit_uff())
    env = dict(os.environ, SALTRUNE_ROOT=str(wd / "sysroot"))
    r = subprocess.run([COMPILER, "-f", "ORLO.UFF", "-N", *args], cwd=wd, capture_output=True, timeout=60, env=env)
    assert r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    return wd, r.stdout.decode(errors="replace")


def test_unit_service_files(tmp_path):
    wd, _ = compile_tree(tmp_path)

    assert (wd / "Watchdog.1.cfg").read_bytes() == struct.pack("<HHI", 1, 1, 15)

    # Every RTU with report by exception, all four classes in turn; the
    # Modbus RTU's 16-bit stamp is split over two registers.
    refresher = (wd / "RbeRefresher.1.cfg").read_bytes()
    assert refresher == struct.pack("<HHI", 1, 1, 0xF0000000 | 32) + \
        struct.pack("<HHiHHI", 1, MODBUS_RTU, 60, 3, 0x8002, 40020) + \
        struct.pack("<HHiHHI", 1, PLC_RTU, 60, 3, 0xFFFF, 0xFFFFFFFF)

    poster = (wd / "WebPoster.1.cfg").read_bytes()
    assert poster == struct.pack("<HHIII", 1, 1, 1, 5000, 512) + b"".join(u.ljust(256, b"\0") for u in URLS)

    plc = (wd / "Kalvet01.1.cfg").read_bytes()
    line = struct.pack("<I8i", 19200, 1, 8, 0, 0, 0, 0, 0, 0)
    head = struct.pack("<HH", 1, 1) + b"LOGIC123".ljust(16, b"\0") + \
        struct.pack("<IIHHI", 1, 0, PLC_RTU, 0, 80) + line
    assert plc[:72] == head
    count, = struct.unpack_from("<I", plc, 72)
    assert count == 2 and len(plc) == 76 + 44 * count
    # COM1, then the serial link the interpreter RTU itself brings.
    assert plc[76:120] == struct.pack("<I", 1) + line + b"\0" * 4
    port2, baud2 = struct.unpack_from("<II", plc, 120)
    assert port2 != 1 and baud2 == 19200


def test_unit_objects_report(tmp_path):
    _, out = compile_tree(tmp_path, "-a", "0")
    assert "@@wdog@@" in out and "Intervals     : 15 seconds" in out
    assert "RTDB Dump Interval : 60 seconds" in out and "Enabled RTU List   : -1 (-1 is ALL) RTUs" in out
    assert "URL[1] => http://scada.example/post" in out and "URL[0] => https://backup.example/in" in out
    assert "ERROR" not in out
