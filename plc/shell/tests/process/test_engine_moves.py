"""The data moves of a running PLC program against real peers: point
databases on two channels, ModbusPoller polling a pymodbus device, the
scheduler, and mbpoll reading the PLC's board on the link port.

The application runs one function per begin program while that function's
trigger is on, then turns the trigger off: the test writes the arguments
and the trigger through the workbench link and reads the result back."""
import time

import pytest

from saltrune_test import dbm
from saltrune_test import plc_library_unit
from saltrune_test import plc_link as pl
from saltrune_test.harness import wait_until
from saltrune_test.plc_engine import LINUX_3, identify_until_up
from saltrune_test.plc_image import PlcImage
from saltrune_test.plc_library_unit import (
    HR_BASE, HR_POLL, INT_BASE, N_INT, RTU_MB, RTU_STAND, TEXT_BASE, LibraryUnit,
)

from test_engine_modbus import SLAVE, mbpoll, params, registers

FUNCTIONS = {  # name: number of integer arguments (TXTWRITx take the text m1 first)
    "MBWRITE": 7, "DMOV": 7, "KALREAD": 5, "KALWRITE": 5, "KALMOV": 5, "TXTWRITL": 3, "TXTWRITS": 3,
    "TXTREADL": 3, "SENDPOLL": 3,
}


def moves_app():
    img = PlcImage("MOVES", cycle_ms=20)
    for i in range(10):
        img.analog("R%d" % (i + 1), group="output", key=b"M1", channel=i)
    img.board(98, 2, 1, b"M1", 10, first=1, params=params(128, 40001, 16))
    for i in range(1, 8):
        img.analog("a%d" % i)
    img.boolean("OFF")
    img.message("m1", capacity=255)
    img.message("m2", capacity=255)
    for number, name in enumerate(FUNCTIONS, start=1):
        img.user_function(name, number=number)
        img.boolean("GO_" + name)
        img.analog("r_" + name)
    for name, n in FUNCTIONS.items():
        p = img.program(name[:8], kind="begin")
        p.emit("JF", "GO_" + name, "skip")
        if name.startswith("TXTWRIT"):
            p.emit("PUSHM", "m1")
        for i in range(1, n + 1):
            p.emit("PUSHI", "a%d" % i)
        if name == "TXTREADL":
            p.emit("UCALLM", "m2", name)
        else:
            p.emit("UCALLI", "r_" + name, name)
        p.emit("MOVB", "GO_" + name, "OFF")
        p.label("skip")
        p.emit("END")
    return img


class Plc:
    """The application's functions called through one link session (a new
    client would start its frames' sequence again, and the kernel takes a
    repeated sequence for a repeated frame)."""

    def __init__(self, client, img):
        self.c, self.img = client, img

    def call(self, name, *args, text=None):
        n, c = self.img.number, self.c
        items = [(pl.ANALOG, n("a%d" % (i + 1)), 0, v) for i, v in enumerate(args)]
        items.append((pl.ANALOG, n("r_" + name), 0, 0x5A5A))
        if text is not None:
            items.append((pl.MESSAGE, n("m1"), 0, text))
        assert c.service(pl.write_objects(items)).status == 0
        assert c.service(pl.write_boolean(n("GO_" + name), True)).status == 0
        assert wait_until(lambda: self._read([(pl.BOOLEAN, n("GO_" + name))])[0] == 0, 10.0), name
        if name == "TXTREADL":
            return self._read([(pl.MESSAGE, n("m2"))])[0]
        return self._read([(pl.ANALOG, n("r_" + name))])[0]

    def analogs(self, names):
        return self._read([(pl.ANALOG, self.img.number(s)) for s in names])

    def set_analogs(self, values):
        items = [(pl.ANALOG, self.img.number(s), 0, v) for s, v in values.items()]
        assert self.c.service(pl.write_objects(items)).status == 0

    def release(self):
        """Leaves the line to another master (mbpoll)."""
        self.c.close()

    def _read(self, items):
        a = self.c.service(pl.read_objects(items))
        return [o.value for o in pl.parse_objects(a.data)]


@pytest.fixture
def unit(scratch):
    u = LibraryUnit(scratch)
    yield u
    u.close()


@pytest.fixture
def plc(unit, module_plc, pty, scratch):
    m = module_plc(LINUX_3 | 3)
    # The queue tables are filled once, 3 s after the start.
    assert wait_until(lambda: "Discovered Rtu%02d%05d" % (2, RTU_STAND) in open(m.dbg, errors="replace").read(),
                      20.0), open(m.dbg, errors="replace").read()[-2000:]
    img = moves_app()
    client = pl.LinkClient(pty.device_end, slave=SLAVE, timeout=2.0)
    identify_until_up(client)
    assert client.download(img.build()) == 0
    assert client.service(pl.link_application(1)).status == 0
    assert wait_until(lambda: client.identify().running, 10.0), "the application did not start"
    p = Plc(client, img)
    p.module = m
    yield p
    client.close()


def test_dmov_moves_three_points_between_channels_in_address_order(unit, plc):
    unit.put(1, RTU_MB, HR_BASE, [111, 40000, 333])  # 16-bit points
    assert plc.call("DMOV", 1, RTU_MB, HR_BASE, 3, 2, RTU_STAND, INT_BASE + 4) == 0
    assert wait_until(lambda: [v for v, _ in unit.ints(2, RTU_STAND, INT_BASE + 4, 3)] == [111, 40000, 333], 5.0), \
        unit.ints(2, RTU_STAND, INT_BASE + 4, 3)
    assert all(q for _, q in unit.ints(2, RTU_STAND, INT_BASE + 4, 3))
    # Points nothing has written since the database started: nothing moves.
    assert not any(q for _, q in unit.ints(2, RTU_STAND, INT_BASE + 10, 3))
    assert plc.call("DMOV", 2, RTU_STAND, INT_BASE + 10, 3, 2, RTU_STAND, INT_BASE + 4) == -4
    time.sleep(0.3)
    assert [v for v, _ in unit.ints(2, RTU_STAND, INT_BASE + 4, 3)] == [111, 40000, 333]
    # 1003 points: refused before anything is sent; 1002 would be asked.
    before = unit.ints(2, RTU_STAND, INT_BASE, 20)
    assert plc.call("DMOV", 1, RTU_MB, HR_BASE, 1003, 2, RTU_STAND, INT_BASE) == -3
    time.sleep(0.3)
    assert unit.ints(2, RTU_STAND, INT_BASE, 20) == before


def test_kalread_fills_the_board_that_mbpoll_reads(unit, plc, pty):
    values = [1000 + 7 * i for i in range(9)] + [-2]
    unit.put(2, RTU_STAND, INT_BASE, values)
    assert plc.call("KALREAD", 2, RTU_STAND, INT_BASE, 10, 40001) == 0
    assert plc.call("KALREAD", 2, RTU_STAND, INT_BASE, 0, 40001) == 2
    plc.release()
    rc, out = mbpoll(pty.device_end, "-t", "4", "-r", "1", "-c", "10")
    assert rc == 0, out
    assert {k: v & 0xFFFF for k, v in registers(out).items()} == {i + 1: v & 0xFFFF for i, v in enumerate(values)}, out


def test_kalwrite_reaches_the_device_through_modbuspoller(unit, plc):
    plc.set_analogs({"R1": 4321, "R2": 0x1FFFF, "R3": 7})
    r = plc.call("KALWRITE", 40001, 3, 1, RTU_MB, HR_BASE)
    assert r == 0, plc.analogs(["a1", "a2", "a3", "a4", "a5", "R1", "R2", "R3"])
    assert wait_until(lambda: unit.devices.units[RTU_MB].getValues(3, 0, 3) == [4321, 0xFFFF, 7], 10.0), \
        (unit.devices.requests, "\n".join(unit.poller.log()[-20:]))
    # Each point its own request, in address order.
    writes = [r for r in unit.devices.requests if r[2] in (6, 16)]
    assert [r[3] for r in writes] == [0, 1, 2], writes
    assert plc.call("KALWRITE", 40001, 0, 1, RTU_MB, HR_BASE) == 2


def test_sendpoll_has_modbuspoller_poll_the_device(unit, plc):
    unit.devices.set_hr(RTU_MB, 0, [9, 8, 7, 6, 5, 4, 3, 2, 1, 0])
    del unit.devices.requests[:]
    assert plc.call("SENDPOLL", 1, RTU_MB, HR_POLL) == 0
    assert wait_until(lambda: any(r[1] == RTU_MB and r[2] == 3 for r in unit.devices.requests), 10.0), \
        (unit.devices.requests, "\n".join(unit.poller.log()[-20:]))
    # The task writes what it polled into the database named in the request.
    assert wait_until(lambda: [v for v, _ in unit.ints(1, RTU_MB, HR_BASE, 3)] == [9, 8, 7], 5.0)
    assert plc.call("SENDPOLL", 4, RTU_MB, HR_POLL) == -3


def test_texts_are_stored_in_their_width_and_read_back(unit, plc):
    text = "The quick brown fox jumps over the lazy"  # 39 characters
    text40 = text + "!"
    assert plc.call("TXTWRITS", 2, RTU_STAND, TEXT_BASE, text=text40) == 0
    assert wait_until(lambda: unit.text32(2, RTU_STAND, TEXT_BASE) == text40[:32].encode(), 5.0), \
        unit.text32(2, RTU_STAND, TEXT_BASE)
    assert plc.call("TXTREADL", 2, RTU_STAND, TEXT_BASE) == text40[:32]
    assert plc.call("TXTREADL", 2, RTU_STAND, 5000) == "-4 ERROR"


RTU_TEXT = 7  # any RTU but 9, the code of a cut answer
LONG_TEXT = 300


@pytest.fixture
def text_node(monkeypatch):
    """Channel 2's database with a node of RTU_TEXT beside RTU 9's: STRING-32
    points at TEXT_BASE, a STRING-256 point at LONG_TEXT."""
    def body(int_points=N_INT):
        nine = dbm.Node(RTU_STAND).rec(dbm.SINT32, INT_BASE, int_points).rec(dbm.STRING32, TEXT_BASE, 2)
        seven = dbm.Node(RTU_TEXT).rec(dbm.STRING32, TEXT_BASE, 2).rec(dbm.STRING256, LONG_TEXT, 1)
        return dbm.config_body([nine, seven])
    monkeypatch.setattr(plc_library_unit, "channel2_dbm", body)


@pytest.fixture
def text_task(unit):
    """RTU_TEXT's task known to channel 2 before the PLC starts."""
    unit.launchers[2].names["Rtu%05d" % RTU_TEXT] = unit.task9.id


def test_texts_of_an_rtu_other_than_nine_are_read_back(text_node, unit, text_task, plc):
    short, long = "text of RTU seven", "L" * 250 + "tail!"
    cases = [("TXTWRITS", TEXT_BASE, short, short), ("TXTWRITL", LONG_TEXT, long, long[:255])]
    for name, addr, text, back in cases:
        assert plc.call(name, 2, RTU_TEXT, addr, text=text) == 0, name
        assert wait_until(lambda: plc.call("TXTREADL", 2, RTU_TEXT, addr) == back, 5.0), name
    assert plc.call("TXTREADL", 2, RTU_TEXT, TEXT_BASE + 5) == "-4 ERROR"
