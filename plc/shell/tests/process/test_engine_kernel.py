"""PlcEngine's kernel as the workbench meets it: an assembled application
downloaded over /dev/obncomm78 of a scratch root, started, saved, run in
paced cycles, read, held and stepped through the debugger services, and
found again in its file after a restart of the module."""
import os
import struct
import subprocess
import time

import pytest

from saltrune_test import plc_link as pl
from saltrune_test.harness import CMD_MOD_STAT, CMD_TERMINATE, MT_CONTROL, TERMINATE_MAGIC, Msg, send_to, wait_until
from saltrune_test.plc_engine import LINUX_3, SystemCommandRoot, control, identify_until_up
from saltrune_test.plc_image import PlcImage

IDENTIFY_PUMP = bytes.fromhex("0A 00 00 00 03 2E 58 38 4D 04 50 55 4D 50 00")
B, A, T, M = pl.BOOLEAN, pl.ANALOG, pl.TIMER, pl.MESSAGE


def pump(cycle_ms=100, start_mode=0):
    """CNT counts the cycles; the rest is computed each cycle."""
    img = PlcImage("PUMP", version=3, ident=0x2E5838, crc=0x12345678, cycle_ms=cycle_ms, start_mode=start_mode)
    img.analog("CNT")
    img.analog("ONE", init=1)
    img.program("COUNT", kind="begin").emit("ADDI", "CNT", "CNT", "ONE").emit("END")
    return img


def calc():
    """One program with the interpreter's cases, started held so that one
    cycle asked by the workbench runs it exactly once."""
    img = pump(start_mode=1)
    for name, value in (("SEVEN", 7), ("ZERO", 0), ("FIVE", 5), ("N16", 16), ("N10", 10), ("N3", 3), ("N0", 0),
                        ("IDX", 1), ("ARR1", 11), ("ARR2", 22)):
        img.analog(name, init=value)
    for name in ("QUOT", "PROD", "NEGI", "GOT", "SUM", "R16", "R30", "R35A", "R35B", "L1", "L2"):
        img.analog(name)
    img.analog("RONE", init=1.0, real=True)
    img.analog("RZERO", init=0.0, real=True)
    img.analog("RNEG", init=-2.7, real=True)
    img.analog("RQ", real=True)
    img.analog("RSUM", real=True)
    img.boolean("TRUTH", init=True)
    img.message("NEGM", capacity=10)
    img.message("TRU", capacity=3)
    img.message("TMSG", capacity=10)
    img.timer("BIG")
    img.timer("T65", init=65010)
    p = img.program("CALC", kind="begin")
    p.emit("MULI", "PROD", "SEVEN", "FIVE")          # 35
    p.emit("DIVI", "QUOT", "SEVEN", "ZERO")          # 2147483647, error 64
    p.emit("DIVR", "RQ", "RONE", "RZERO")            # 1e38, error 68
    p.emit("ADDR", "RSUM", "RONE", "RNEG")           # -1.7
    p.emit("PUSH", "RNEG").emit("CNV", "NEGI", 2, 3)   # -2
    p.emit("PUSH", "RNEG").emit("CNV", "NEGM", 5, 3)   # "-2"
    p.emit("PUSH", "TRUTH").emit("CNV", "TRU", 5, 1)   # "TRU"
    p.emit("PUSH", "T65").emit("CNV", "TMSG", 5, 4)    # "65s10"
    p.emit("LDXI", "GOT", "ARR1", "IDX")             # ARR2's 22
    p.emit("STXI", "ARR1", "IDX", "SEVEN")           # ARR2 := 7
    p.emit("PUSHI", "SEVEN").emit("PUSHI", "FIVE").emit("CALLI", "SUM", "ADD2")  # 12
    p.emit("PUSHI", "N16").emit("PUSHI", "N10").emit("SCALLI", "R16", 60)        # 2
    p.emit("PUSHI", "N3").emit("PUSHI", "N0").emit("SCALLI", "R30", 60)          # 3
    p.emit("PUSHI", "N3").emit("PUSHI", "FIVE").emit("SCALLI", "R35A", 60)       # 1
    p.emit("PUSHI", "N3").emit("PUSHI", "FIVE").emit("SCALLI", "R35B", 60)       # 2
    p.emit("END")
    add = img.program("ADD2", kind="sub")
    add.emit("PARI", "L1", 1).emit("PARI", "L2", 2)
    add.emit("ADDI", "L1", "L1", "L2").emit("RETI", 0, "L1").emit("END")
    return img


@pytest.fixture
def plc(module_plc, pty, scratch):
    """The module with a root that runs its system commands, and the
    workbench's client once the link answers."""
    root = SystemCommandRoot(scratch)
    m = module_plc(LINUX_3 | 1)
    client = pl.LinkClient(pty.device_end, slave=1, timeout=2.0)
    identify_until_up(client)
    yield m, client, root
    client.close()


def download_and_start(client, image):
    assert client.download(image) == 0
    assert client.service(pl.link_application(1)).status == 0


def wait_running(client, deadline=10.0):
    assert wait_until(lambda: client.identify().running, deadline), "the application did not start"


def read(client, items, long_form=False):
    a = client.service(pl.read_objects(items, long_form))
    assert a.status == 0
    return [o.value for o in pl.parse_objects(a.data)]


def errors(client):
    out = []
    while True:
        e = pl.parse_error(client.service(bytes([53])).data)
        if e == (0, 0):
            return out
        out.append(e)


def test_download_runs_saves_and_restarts_from_the_file(plc, scratch, module_plc, pty):
    m, client, root = plc
    img = pump()
    image = img.build()
    download_and_start(client, image)
    wait_running(client)
    raw = client.session(10, 0)
    assert raw == IDENTIFY_PUMP
    assert pl.SessionAnswer.parse(client.session(20)).status == 0

    stored = scratch.path("/is01000000")
    assert wait_until(lambda: os.path.exists(stored) and open(stored, "rb").read() == image, 5.0)
    assert wait_until(lambda: root.commands[:2] == ["rw", "ro"], 5.0), root.commands
    assert "rw" in scratch.stub_calls() and "ro" in scratch.stub_calls()
    listing = subprocess.run([os.environ["PLC_APP_INFO"], "1"], cwd=scratch.root, env=scratch.env(), capture_output=True, text=True,
                             timeout=10)
    assert "PUMP is01000000 3" in listing.stdout, listing

    cnt = img.number("CNT")
    first = read(client, [(A, cnt)])[0]
    assert wait_until(lambda: read(client, [(A, cnt)])[0] > first, 3.0)

    # The module again: the application runs from its file, no download.
    client.close()
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_exit(10.0) == 0
    root.commands.clear()
    m2 = module_plc(LINUX_3 | 1, link=False)
    with pl.LinkClient(pty.device_end, slave=1, timeout=2.0) as again:
        assert identify_until_up(again).running
        assert again.session(10, 0) == IDENTIFY_PUMP
        assert wait_until(lambda: read(again, [(A, cnt)])[0] > 2, 3.0)
    # Restored, not downloaded: nothing saved again.
    assert "rw" not in root.commands
    assert m2.proc.poll() is None


def test_running_application_on_the_older_driver(module_plc, pty, scratch):
    SystemCommandRoot(scratch)
    m = module_plc(1)  # bit 31 clear: the older driver's receive figure
    with pl.LinkClient(pty.device_end, slave=1, timeout=2.0) as client:
        identify_until_up(client)
        download_and_start(client, pump().build())
        wait_running(client)
        assert client.session(10, 0) == IDENTIFY_PUMP
        assert pl.SessionAnswer.parse(client.session(20)).status == 0
    r = control(m, CMD_MOD_STAT)
    assert r is not None and struct.unpack_from("<iH", r.payload) == (0, 32000)
    assert r.payload[6:11] == b"NONE\0"


def test_cycle_timing_hold_step_and_resume(plc):
    m, client, _ = plc
    img = pump(cycle_ms=100)
    download_and_start(client, img.build())
    wait_running(client)
    cnt = img.number("CNT")
    t0, c0 = time.monotonic(), read(client, [(A, cnt)])[0]
    time.sleep(2.0)
    c1, t1 = read(client, [(A, cnt)])[0], time.monotonic()
    figures = pl.CycleFigures.parse(client.service(bytes([44])).data)
    assert (figures.target, figures.overruns) == (100, 0)
    rate = (c1 - c0) / (t1 - t0)
    assert 5 <= rate <= 12, rate  # about ten a second, with the link's share

    assert client.service(bytes([32])).status == 0
    time.sleep(0.3)
    held = read(client, [(A, cnt)])[0]
    time.sleep(0.5)
    assert read(client, [(A, cnt)])[0] == held
    assert pl.SessionAnswer.parse(client.session(20)).rest == b"\x01"

    # One cycle, and the same frame again: its stored answer, not a second cycle.
    step = client.exchange("C", bytes([34]))
    assert pl.ServiceAnswer.parse(step.data, 34).status == 0
    client.repeat()
    time.sleep(0.5)
    assert read(client, [(A, cnt)])[0] == held + 1

    assert client.service(bytes([33])).status == 0
    assert wait_until(lambda: read(client, [(A, cnt)])[0] > held + 3, 3.0)
    assert client.service(bytes([33])).status == 1  # already cycling
    assert client.service(pl.set_cycle_time(50)).status == 0
    assert pl.CycleFigures.parse(client.service(bytes([44])).data).target == 50


def test_interpreter_results_through_the_services(plc):
    m, client, _ = plc
    img = calc()
    download_and_start(client, img.build())
    wait_running(client)
    assert pl.SessionAnswer.parse(client.session(20)).rest == b"\x01"  # starts held
    errors(client)
    assert client.service(bytes([34])).status == 0
    n = img.number
    assert wait_until(lambda: read(client, [(A, n("CNT"))])[0] == 1, 3.0)

    ints = read(client, [(A, n(x)) for x in ("PROD", "QUOT", "NEGI", "GOT", "ARR2", "SUM")])
    assert ints == [35, 2147483647, -2, 22, 7, 12]
    reals = [struct.unpack(">f", struct.pack(">i", v))[0] for v in read(client, [(A, n("RQ")), (A, n("RSUM"))], True)]
    assert reals[0] == pytest.approx(1e38, rel=1e-6)
    assert reals[1] == pytest.approx(-1.7, rel=1e-6)
    assert read(client, [(M, n("NEGM")), (M, n("TRU")), (M, n("TMSG"))]) == ["-2", "TRU", "65s10"]
    assert read(client, [(A, n(x)) for x in ("R16", "R30", "R35A", "R35B")]) == [2, 3, 1, 2]
    got = errors(client)
    assert got[:2] == [(64, n("ZERO") | 0x2000), (68, n("RZERO") | 0x2000)], got

    # A timer written 90,000,000 ms reads it modulo one day.
    assert client.service(pl.write_timer(n("BIG"), 90_000_000)).status == 0
    assert read(client, [(T, n("BIG"))]) == [3_600_000]


def test_invalid_instruction_halts_the_programs(plc):
    m, client, _ = plc
    img = pump()
    img.program("HALT", kind="begin").word(245).emit("END")
    download_and_start(client, img.build())
    wait_running(client)
    cnt = img.number("CNT")
    time.sleep(0.5)
    first = read(client, [(A, cnt)])[0]
    time.sleep(0.5)
    assert read(client, [(A, cnt)])[0] == first == 1
    assert (13, 245) in errors(client)
    assert client.identify().running  # the link and the kernel go on


def test_unprovided_names_and_unused_blocks(plc):
    m, client, _ = plc
    img = pump()
    img.user_function("NOSUCH", number=9)
    download_and_start(client, img.build())
    time.sleep(1.0)
    assert not client.identify().running
    assert (63, 9) in errors(client)

    ok = pump()
    ok.block("NOBODY", instances=0, number=20)
    download_and_start(client, ok.build())
    wait_running(client)


def test_reset_request_and_diagnostic_line(plc, scratch):
    """KALRESET has the root write the watchdog pulser's reset request under
    the unit's root (no pulser runs here); KALDIAG logs at level + 2."""
    m, client, root = plc
    img = PlcImage("SERV")
    img.analog("LVL", init=2)
    img.analog("NUM", init=-42)
    img.analog("VAL", init=1.5, real=True)
    img.analog("RES")
    img.boolean("ONCE")
    img.boolean("YES", init=True)
    img.message("TXT", init="tank low")
    img.user_function("KALRESET", number=1)
    img.user_function("KALDIAG", number=2)
    p = img.program("SERV", kind="begin")
    p.emit("JT", "ONCE", "done")
    p.emit("UCALLI", "RES", "KALRESET")
    p.emit("PUSHI", "LVL").emit("PUSHI", "LVL").emit("PUSHM", "TXT").emit("PUSHI", "NUM").emit("PUSHR", "VAL")
    p.emit("UCALLI", "RES", "KALDIAG")
    p.emit("MOVB", "ONCE", "YES")
    p.label("done").emit("END")
    download_and_start(client, img.build())
    wait_running(client)
    reset = scratch.path("/home/saltrune/reset")
    assert wait_until(lambda: os.path.exists(reset), 5.0), root.commands
    assert open(reset).read() == "reset\n"
    # Level 2 + 2: the status level, syslog's warning.
    assert wait_until(lambda: any("warning KALVET: tank low -42 1.500000" in l for l in m.log()), 5.0), m.log()
