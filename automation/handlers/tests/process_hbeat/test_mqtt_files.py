"""The MQTT file command row in ReportProc: command files dropped into
/tmp/q_file are taken one per pass and written to the RTU task of the row
they address; the hexadecimal form gives the same bytes; an OMNI archive
request reaches the request register of the row of its meter run; a file
that can never be taken is moved aside and the next one is taken."""
import os
import struct
import time

from rig import CHANNEL, RTU, Rig, row

VALUES = [1000 + 7 * k for k in range(25)]


def record(kind, seq, recno, value, cmd, values=()):
    b = bytearray(144)
    struct.pack_into("<i", b, 0, kind)
    struct.pack_into("<HHHh", b, 18, seq, recno, value, cmd)
    for i, v in enumerate(values):
        struct.pack_into("<i", b, 44 + 4 * i, v)
    return bytes(b)


def drop(s, name, body):
    q = s.path("/tmp/q_file")
    os.makedirs(q, exist_ok=True)
    tmp = os.path.join(q, ".drop")
    with open(tmp, "wb") as f:
        f.write(body)
    os.rename(tmp, os.path.join(q, name))


def test_command_files_reach_their_rows(scratch):
    s = scratch
    os.makedirs(s.path("/tmp/q_file"), exist_ok=True)
    addr = "~~%d_%d" % (CHANNEL, RTU)
    # Sorted first: a link to nothing (cannot be opened), then the commands.
    os.symlink(s.path("/nowhere"), s.path("/tmp/q_file/20241203000000.0_file~a" + addr))
    drop(s, "20241203101500.1_file~cmd" + addr, record(3, 17, 0, 0, 1, VALUES))
    drop(s, "20241203101500.2_file~cmd~zukhex" + addr, record(3, 18, 0, 0, 1, VALUES).hex().upper().encode())
    drop(s, "20241203101500.3_file~omni" + addr, record(5, 2, 345, 0, 0))
    rig = Rig(s, [row(201), row(42, data=500), row(0, trgr=2000, run=1), row(0, trgr=1000, run=2)])

    def device_writes():
        return [w for w in rig.writes if w[0] == "rtu" and w[1] == 2000]

    assert rig.pump(lambda: len(device_writes()) >= 3, timeout=40), rig.m.log()[-80:]
    assert device_writes() == [("rtu", 2000, 500, VALUES), ("rtu", 2000, 500, VALUES), ("rtu", 2000, 1002, [345])]
    assert sorted(os.listdir(s.path("/tmp/q_file"))) == ["rejected"]
    assert os.listdir(s.path("/tmp/q_file/rejected")) == ["20241203000000.0_file~a" + addr]

    def first_name():
        with open(s.path("/tmp/saltrune/1stMQtt")) as f:
            return f.read()

    # An empty queue leaves no first name.
    assert rig.pump(lambda: first_name() == "\n", timeout=10), first_name()
    rig.stop()
