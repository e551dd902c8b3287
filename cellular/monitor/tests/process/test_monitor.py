"""CellMonitor as a whole process against the modem simulator on a pty
pair: the LED's blinks and steady state, the on-demand request file with a
real point database, and how the monitor ends."""
import os

import pytest

from rig import NEXT_POINT, OTHER_POINTS, REQ_POINTS, TABLE_POINTS, MonitorRig
from saltrune_test.harness import wait_until


@pytest.fixture
def make(monitor_program, dbm_program):
    rigs = []

    def _make(**kw):
        db = kw.pop("db", True)
        r = MonitorRig(monitor_program, dbm_program if db else None, **kw)
        rigs.append(r)
        return r

    yield _make
    for r in rigs:
        r.close()


def test_too_few_arguments_print_usage_and_help(make):
    rig = make(db=False)
    mon = rig.start(args=[rig.stats, "ppp0:", rig.led_path])
    assert mon.wait_exit(timeout=10) == 1
    out = "\n".join(mon.output())
    assert "usage: %s /proc/net/dev ppp0: /sys/class/leds/led\\:3/brightness /tmp/modemlog.txt" % rig.program in out
    assert "With any modem you can write a Demand AT-String to /tmp/saltrune/ATREQ.txt" in out
    assert "All of the 'OPTION_NAMES' must be UPPER CASE. Lower Case disables Option" in out


@pytest.mark.parametrize("rssi, ppp, first", [
    (17, True, [255, 0, 255, 0, 255, 0, 255]),   # three blinks, then steady on
    (99, True, [255, 255]),                      # no measurement: no blink
    (17, False, [0, 255, 0, 255, 0, 255, 0, 0]),  # no PPP: off first and last
])
def test_led_follows_signal_and_link(make, rssi, ppp, first):
    rig = make(db=False, rssi=rssi, ppp=ppp)
    rig.start()
    assert rig.led.wait_count(len(first)), rig.mon.output()
    assert rig.led.writes()[:len(first)] == first
    assert rig.modem.wait_for("AT+CSQ")
    assert rig.modem.commands()[0] == "ATE0V1"
    assert rig.stop() == 0
    assert rig.queue() is None


def test_without_cmux_conf_the_modem_is_left_alone(make):
    rig = make(db=False, cmux=False)
    with open(rig.modem_log, "w") as f:
        f.write("." * 200 + "\r\n+CSQ: 12,99\r\n")
    rig.start()
    assert rig.led.wait_count(10)
    assert rig.led.writes()[:5] == [255, 0, 255, 0, 255]  # two blinks from the log
    assert bytes(rig.modem.raw) == b""
    assert rig.stop() == 0


def test_led_write_failure_does_not_end_the_monitor(make):
    rig = make(db=False)
    rig.start(args=[rig.stats, "ppp0:", rig.s.path("/sys/class/leds/none/brightness"), rig.modem_log])
    assert rig.modem.wait_for("AT+CSQ", timeout=30, count=2)
    assert rig.mon.proc.poll() is None
    assert any("ERROR: could not write to" in l for l in rig.mon.output())
    assert rig.stop() == 0
    assert rig.queue() is None


def test_request_writes_reply_and_points(make):
    rig = make()
    rig.start()
    rig.request("AT+CSQ\nTIMEOUT=5\nCHANNEL=1\nRTU=3\nINTREGS=30031\nMAXREGS=2\n")
    assert rig.request_served(), rig.mon.output()
    # The reply as received, "\n\r", then the prefix line.
    assert rig.reply_file() == b"\r\n+CSQ: 17,99\r\n\r\nOK\r\n" + b"\n\r" + b"+CSQ \0 \0 2\n\r"
    assert wait_until(lambda: rig.points(*REQ_POINTS) == [17, 99], 5)
    assert rig.stop() == 0


def test_request_channel_beyond_the_found_ones_writes_nothing(make):
    rig = make()
    rig.start()
    rig.request("AT+CSQ\nCHANNEL=20\nRTU=3\nINTREGS=%d\nMAXREGS=2\n" % OTHER_POINTS[0])
    assert rig.request_served()
    assert rig.reply_file().startswith(b"\r\n+CSQ: 17,99")
    # A later request to channel 1 is written: the first one would be seen by now.
    rig.request("AT+CSQ\nCHANNEL=1\nRTU=3\nINTREGS=%d\n" % REQ_POINTS[0])
    assert rig.request_served()
    assert wait_until(lambda: rig.points(REQ_POINTS[0], 1) == [17], 5)
    assert rig.points(*OTHER_POINTS) == [0, 0]


def _slow_cops(sim, command):
    # The first part at once, the rest with its OK 1.5 s later.
    import threading
    threading.Timer(1.5, sim.write, args=(',"Op")\r\n\r\nOK\r\n',)).start()
    return '\r\n+COPS: (2,"Op"'


@pytest.mark.parametrize("timeout_line, complete", [
    ("TIMEOUT=10\n", True),   # passes every 0.7 s until the OK
    ("timeout=10\n", False),  # not a key: the default, one pass
])
def test_request_reading_passes(make, timeout_line, complete):
    rig = make(db=False)
    rig.modem.on("AT+COPS", _slow_cops)
    rig.start()
    rig.request("AT+COPS=?\n" + timeout_line)
    assert rig.request_served()
    reply = rig.reply_file()
    assert reply.startswith(b'\r\n+COPS: (2,"Op"')
    assert (b"OK" in reply) == complete


def test_unsafe_request_file_refused(make):
    rig = make(db=False)
    rig.start()
    rig.request("AT+CGMI\n", mode=0o666)
    assert rig.request_served()
    assert rig.modem.wait_for("AT+CSQ", count=3, timeout=30)
    assert not rig.modem.wait_for("AT+CGMI", timeout=0.1)
    assert rig.reply_file() is None
    assert any("ATREQ refused" in l for l in rig.mon.output())


def test_table_row_writes_both_csq_values(make):
    rig = make(table="300 Msec\n1 Rows\nAT+CSQ SINT16 1 3 30001 2\n")
    rig.start()
    assert wait_until(lambda: rig.points(*TABLE_POINTS) == [17, 99], 30), rig.mon.output()
    listed = rig.gwtool(1, 3, "RC_LIST", 30001, 30002)
    if listed is not None:
        assert listed == "30001, SINT16, 17, \n30002, SINT16, 99, \n"
    # Table rows and the signal query take turns: the row went out first.
    assert rig.modem.wait_for("AT+CSQ", count=2)
    assert rig.stop() == 0


def test_continuation_row_takes_the_next_value(make):
    rig = make(table="300 Msec\n2 Rows\nAT+CSQ SINT16 1 3 30001 1\nC SINT16 1 3 %d 1\n" % NEXT_POINT)
    rig.start()
    assert wait_until(lambda: rig.points(NEXT_POINT, 1) == [99], 30), rig.mon.output()
    assert rig.points(TABLE_POINTS[0], 1) == [17]
    # The continuation row is never sent itself.
    assert rig.modem.wait_for("AT+CSQ", count=4, timeout=30)
    assert not any(c.upper() == "C" for c in rig.modem.commands())
    assert rig.stop() == 0


def test_row_without_point_database_runs_gwtool(make):
    rig = make(db=False, table="300 Msec\n1 Rows\nAT+CSQ SINT16 1 3 30001 2\n")
    mon = rig.start()
    call = "gwtool 1 3 WM_DBM 30001 SINT16 2 17 99"
    assert wait_until(lambda: call in rig.s.stub_calls(), 30), (rig.s.stub_calls(), mon.output())
    assert rig.mon.proc.poll() is None
    assert rig.queue() is not None  # the monitor's own queue outlives the run
    assert rig.stop() == 0
    assert rig.queue() is None


def test_default_family_refreshes_the_port_group(make):
    rig = make(db=False)
    rig.start()
    assert rig.modem.wait_for("AT+CSQ")
    dev = rig.s.path("/dev/obncomm91")
    assert wait_until(lambda: "chgrp 500 %s" % dev in rig.s.stub_calls(), 10), rig.s.stub_calls()
    assert not any(c.upper().startswith("AT+UGPS") or c.upper().startswith("AT+QGPS") for c in rig.modem.commands())


def _aux(rig):
    aux = rig.s.path("/sys/class/leds/aux:en/brightness")
    os.makedirs(os.path.dirname(aux), exist_ok=True)
    return aux


def test_sara_switches_gps_on_before_polling(make):
    rig = make(db=False, cm_type="SARA-R410M-02B")
    aux = _aux(rig)
    rig.start()
    assert rig.modem.wait_for("AT+CSQ", timeout=40), rig.mon.output()
    cmds = rig.modem.commands()
    assert cmds[:6] == ["ATE0V1", "at", "at+UGPS=1,0,3", "at+ULOCGNSS=15,0,3,7,0,0,0,0,0,1", "at+UGRMC=1",
                        "AT+CSQ"]
    with open(aux) as f:
        assert f.read() == "255\n"
    assert not os.path.exists(rig.s.path("/tmp/saltrune/GPS_FAIL.txt"))
    assert rig.stop() == 0


def test_quectel_polls_on_its_channel_device(make):
    rig = make(db=False, cm_type="QUECTEL EG25")
    os.makedirs(rig.s.path("/dev/chn"))
    os.symlink(os.path.realpath(rig.pair.master_end), rig.s.path("/dev/chn/3"))
    os.remove(rig.s.path("/dev/obncomm91"))  # not this family's port
    rig.modem.on('at+qgpscfg="autogps"', "\r\nERROR\r\n")  # falls back to at+qgps=1
    _aux(rig)
    rig.start()
    assert rig.modem.wait_for("AT+CSQ", timeout=60), rig.mon.output()
    cmds = rig.modem.commands()
    assert cmds[:7] == ["ATE0V1", 'at+QGPSCFG="gnssconfig",1', 'at+qgpscfg="autogps",1', "at+qgps=1",
                        "at+QGPSLOC=2", 'at+QGPSGNMEA="RMC"', "AT+CSQ"]
    with open(rig.s.path("/tmp/saltrune/GPS_FAIL.txt")) as f:
        assert f.read() == "Failed to enable AUTO-GPS\n"
    assert rig.led.wait_count(7)
    assert rig.led.writes()[:7] == [255, 0, 255, 0, 255, 0, 255]
    assert not any(c.startswith("chgrp") for c in rig.s.stub_calls())
    assert rig.stop() == 0


def test_lost_point_database_does_not_end_the_monitor(make):
    rig = make(table="300 Msec\n1 Rows\nAT+CSQ SINT16 1 3 30001 2\n")
    rig.start()
    assert wait_until(lambda: rig.points(*TABLE_POINTS) == [17, 99], 30), rig.mon.output()
    rig.db.module.stop()  # gone with its queue: every later send fails
    rig.request("AT+CSQ\nCHANNEL=1\nRTU=3\nINTREGS=30031\nMAXREGS=2\n")
    assert rig.request_served()
    sent = len([c for c in rig.modem.commands() if c == "AT+CSQ"])
    assert rig.modem.wait_for("AT+CSQ", count=sent + 3, timeout=40)  # table rows and signal cycles go on
    assert rig.mon.proc.poll() is None
    assert any("could not send" in l for l in rig.mon.output())
    assert rig.stop() == 0
    assert rig.queue() is None


def test_stop_within_a_long_reply_wait(make):
    rig = make(db=False)
    rig.modem.on("AT+COPS", '\r\n+COPS: (2,"Op"')  # the OK never comes
    rig.start()
    rig.request("AT+COPS=?\nTIMEOUT=150\n")
    assert rig.modem.wait_for("AT+COPS", timeout=30)
    assert rig.stop() == 0  # within the stop's bound, not after 100 s of passes
    assert rig.queue() is None
