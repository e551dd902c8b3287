"""The MQTT RBE publishers' files from a compiled UFF: RTUs decoded from their
own objects with and without report by exception, filters, topic rules and
the numbered and extra publishers, read back from the tree; and the report
of objects the model has no room for.

Run as a script (python3 test_rbe_files.py DIR) it writes the fuzz seeds of
these objects into DIR."""
import os
import struct
import sys

from saltrune_test import mqtt as mq
from saltrune_test import uff_builder as ub

HEADER = struct.Struct("<HH I 32s I 16s I I I")  # module header, 64-byte publisher header, RTU bytes


def publisher(pacing, hcp, topic=0, cls=0, filt=None, words=None):
    return mq.uff_publisher_object(pacing, hcp, topic, cls, filt, words)


def rule(sys_=0, cmd=0, file_=0, echo=0, restart=0, tags=0, host=None):
    b = struct.pack("<hhhHHH", sys_, cmd, file_, echo, restart, tags)
    if host is not None:
        b += host.encode().ljust(80, b"\0") + b"\0"
    return b


def rtu(channel, address, rbe):
    name = "os%02d%08d" % (channel, address)
    return (name, ub.rtu_obj(name="R%d_%d" % (channel, address), address=address, rbe=rbe,
                             polls=ub.modbus_poll(0, 0x80, 4, 40001)))


def unit_objects():
    return [
        ("system", ub.system_obj(number=21, name="WELLSITE")),
        ("port01", ub.port_obj(baud=9600)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(5, 1), (6, 1)])),
        rtu(1, 5, 1),
        rtu(1, 6, 0),
        ("mastchan02", ub.mastchan_obj(name="CHAN2", entries=[(7, 1)])),
        rtu(2, 7, 1),
        ("mqpubpr", publisher(1000, "PUBGRP", topic=1, cls=1, filt=[(1, 5), (1, 6)])),
        ("mqxpubpr0", publisher(2000, "EXTRA0")),
        ("mqttrbepr0", publisher(3000, "NUMB0", cls=2, filt=[(2, 7)])),
        ("subscribe", rule(1, 1, 1, 2, 1, 1, host="scada/STATE")),
        ("mqsubscribe", rule(2, 2, 2, 0, 0, 0, host="numbered")),
    ]


def overflow_objects():
    return [
        ("system", ub.system_obj(number=1, name="UNIT")),
        ("mqxpubpr0", publisher(1, "A")),
        ("mqxpubpr1", publisher(1, "B")),
        ("mqxpubpr3", publisher(1, "C")),
        ("mqsubscribe7", rule(host="x")),
        ("xsubscribe12", rule()),
        ("mqpubpr", publisher(1, "P", filt=[(1, 1)], words=40)),
    ]


def read_cfg(path):
    data = open(path, "rb").read()
    ver, rev, number, name, pacing, hcp, topic, flags, nbytes = HEADER.unpack_from(data)
    assert (ver, rev) == (1, 1)
    assert nbytes % 4 == 0
    rtus = [struct.unpack_from("<HH", data, 72 + 4 * i) for i in range(nbytes // 4)]
    rest = data[72 + nbytes:]
    assert len(rest) in (0, 80)
    return {"number": number, "name": name.rstrip(b"\0").decode(), "pacing": pacing,
            "hcp": hcp.rstrip(b"\0").decode(), "topic": topic, "flags": flags, "rtus": rtus,
            "host": rest.rstrip(b"\0").decode() if rest else None}


def test_publisher_files(run_compiler, workdir):
    r = run_compiler("-f", "RBE.UFF", "-N", files={"RBE.UFF": ub.build(unit_objects())})
    assert r.returncode == 0, r.stderr
    pub = read_cfg(workdir / "MqttPublisher.1.cfg")
    assert (pub["number"], pub["name"], pub["pacing"], pub["hcp"], pub["topic"]) == (21, "WELLSITE", 1000, "PUBGRP", 1)
    assert pub["rtus"] == [(1, 5)]          # RTU 6 is named by the filter but has no RBE
    assert pub["host"] == "scada/STATE"
    # class 1, own time (an extra publisher exists), rules 1/1/1, STATE topic, all data, tag names
    assert pub["flags"] == 0x1 | 1 << 4 | 1 << 7 | 1 << 9 | 1 << 11 | 1 << 31 | 1 << 13 | 1 << 3 | 1 << 14

    extra = read_cfg(workdir / "MqttPublisherX0.1.cfg")
    assert extra["rtus"] == [(1, 5), (2, 7)]  # no filter: every RBE RTU
    assert extra["host"] is None
    assert not (workdir / "MqttPublisherX1.1.cfg").exists()

    numbered = read_cfg(workdir / "MQttRbePr0.1.cfg")
    assert (numbered["number"], numbered["hcp"], numbered["rtus"]) == (21, "NUMB0", [(2, 7)])
    assert numbered["flags"] == 1 << 17 | 2 << 7 | 2 << 9 | 2 << 11
    assert numbered["host"] == "numbered"


def test_objects_without_room_are_reported(run_compiler, workdir):
    r = run_compiler("-f", "OVER.UFF", "-N", "-a", "1", files={"OVER.UFF": ub.build(overflow_objects())})
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode(errors="replace")
    assert "ERROR: @@mqxpubpr3@@ is extra publisher 3, at most 2 are held; object ignored" in out
    assert "ERROR: @@mqsubscribe7@@ names topic-rule record 7, the records are 0 to 3; object ignored" in out
    assert "ERROR: @@xsubscribe12@@ names topic-rule record 12" in out
    assert "ERROR: @@mqpubpr@@ RTU filter of 40 words, 1 entries used" in out
    assert "[4 errors]" in out
    assert read_cfg(workdir / "MqttPublisherX1.1.cfg")["hcp"] == "B"
    assert read_cfg(workdir / "MqttPublisher.1.cfg")["rtus"] == []  # the filter names no RBE RTU


def write_seeds(directory):
    short = [("system", ub.system_obj()), ("mqpubpr", b"\1\0\2"), ("mqxpubpr2", b"\0"),
             ("xsubscribe1", b"\1"), ("subscribe", rule()), ("mqsubscribe3", rule(host="h")[:40])]
    long_ = [("system", ub.system_obj()),
             ("mqpubpr", publisher(5, "P", filt=[(1, 1)], words=0x7FFF)),
             ("mqxpubpr2", publisher(5, "N", filt=[(1, 1), (2, 2)], words=0xFFFF)),
             ("mqxpubpr0", publisher(5, "X", filt=[(1, 1)], words=0x8000)),
             ("xsubscribe0", rule(3, 3, 3, 2, 9, 6, host="H" * 80) + b"extra bytes"),
             ("mqsubscribe9", rule())]
    seeds = {"rbe_unit.uff": unit_objects(), "rbe_overflow.uff": overflow_objects(),
             "rbe_short.uff": short, "rbe_overlong.uff": long_}
    for name, objs in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(ub.build(objs))


if __name__ == "__main__":
    write_seeds(sys.argv[1])
