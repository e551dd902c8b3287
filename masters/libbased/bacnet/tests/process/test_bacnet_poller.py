"""BacnetPoller against node-bacnet devices on a veth network of its own:
binding, reads into every point type, failures and their marks, writes
per point type, the gateway's own Device object, the environment settings
and the control thread."""

import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from saltrune_test import bacnet_rig as rig
from saltrune_test import dbm, modbus
from saltrune_test.commands import CMD_FREEZE, CMD_NODE_STAT, CMD_PASS_THRU, CMD_TERMINATE, CMD_WRITE_DATA
from saltrune_test.commands import TERMINATE_MAGIC
from saltrune_test.harness import (MSG_REPLY, MT_CONTROL, MT_REQUEST, Msg, queue_exists, send_to,
                                   temp_folder, wait_until)
from saltrune_test.bacnet_rig import AI, AV, BI, BV, MSV, OBJECT_NAME, PV, STATUS_FLAGS, UNITS, obj

DEVICE = 1234
OWN = 4001
RTU = 1
RESULT_REG = 40010

# (object type, property, instance, point, result register)
POLLS = [
    (AI, PV, 1, 40001, 0),          # 1 real into SINT16
    (AI, PV, 1, 42001, 0),          # 2 real into REAL32
    (AI, UNITS, 1, 40002, 0),       # 3 units into SINT16
    (AI, UNITS, 1, 45001, 0),       # 4 units into STRING-32
    (AI, UNITS, 1, 46001, 0),       # 5 units into STRING-256
    (BI, PV, 1, 40003, 0),          # 6 binary
    (AV, PV, 2, 46002, 0),          # 7 octet string
    (MSV, PV, 1, 40004, 0),         # 8 multi-state
    (AI, STATUS_FLAGS, 1, 40005, RESULT_REG),  # 9 a bit string
    (AV, PV, 3, 42002, 0),          # 10 REAL32 write
    (BV, PV, 1, 1, 0),              # 11 BOOLEAN write
    (AV, PV, 4, 40006, 0),          # 12 SINT16 write
    (AV, PV, 5, 30001, 0),          # 13 UINT16 write
    (40, PV, 1, 45002, 0),          # 14 STRING-32 write
    (AV, PV, 6, 40099, 0),          # 15 a point the database does not know
    (AV, PV, 7, 40006, 0),          # 16 the same point as 12
    (AI, PV, 8, 40007, RESULT_REG),  # 17 misbehaving property
    (AI, OBJECT_NAME, 1, 45003, 0),  # 18 object name
]

OBJECTS = [
    obj(AI, 1, **{str(PV): [{"type": rig.T_REAL, "value": 23.75}], str(UNITS): [{"type": rig.T_ENUM, "value": 62}],
                  str(STATUS_FLAGS): [{"type": rig.T_BITS, "value": {"value": [0], "bitsUsed": 4}}],
                  str(OBJECT_NAME): [{"type": rig.T_STRING, "value": "Pump1"}]}),
    obj(BI, 1, **{str(PV): [{"type": rig.T_ENUM, "value": 1}]}),
    obj(AV, 2, **{str(PV): [{"type": rig.T_OCTET, "value": [0x0A, 0xFF]}]}),
    obj(MSV, 1, **{str(PV): [{"type": rig.T_UNSIGNED, "value": 3}]}),
    obj(AI, 8, **{str(PV): [{"type": rig.T_REAL, "value": 5.5}]}),
]


def nodes():
    n = dbm.Node(RTU)
    n.rec(dbm.BOOLEAN, 1, 2)
    n.rec(dbm.UINT16, 30001, 2)
    n.rec(dbm.SINT16, 40001, 10)
    n.rec(dbm.REAL32, 42001, 2)
    n.rec(dbm.STRING32, 45001, 3)
    n.rec(dbm.STRING256, 46001, 2)
    return [n]


class Gateway:
    """PointDatabase and BacnetPoller with RTU 1 (the device) configured."""

    def __init__(self, scratch, monkeypatch, port, serial=False, env=None, tries=1, polls=POLLS, rtus=None):
        monkeypatch.setenv("BACNET_IFACE", "v0")
        monkeypatch.setenv("BACNET_APDU_TIMEOUT", "1000")
        if port is None:
            monkeypatch.delenv("BACNET_IP_PORT", raising=False)
        else:
            monkeypatch.setenv("BACNET_IP_PORT", str(port))
        for k, v in (env or {}).items():
            monkeypatch.setenv(k, v)
        files = {RTU: rig.rtu_file(RTU, "AHU1", DEVICE, OWN, polls, tries=tries, serial=serial)}
        files.update(rtus or {})
        self.u = modbus.Unit(scratch, rig.channel_dir(nodes(), files), level="6", program_var="BACNET_POLLER",
                             service="BacnetPoller", logname="BACntIP1")
        self.u.configure_all(tuple(files))

    def poll(self, index, rtu=RTU, timeout=20):
        return self.u.poll(rtu, index, timeout=timeout)

    def write(self, addr, value, timeout=20):
        return self.u.write(RTU, addr, [value], timeout=timeout)

    def write_raw(self, addr, count, raw, timeout=20):
        return self.u.ask(CMD_WRITE_DATA, struct.pack("<iii", RTU, addr, count) + raw, timeout=timeout)

    def words(self, addr, count=1, fmt="<h"):
        return [struct.unpack(fmt, v[:struct.calcsize(fmt)])[0] for v, _ in rig.read_points(self.u, RTU, addr, count)]

    def quality(self, addr, size=4):
        return rig.read_points(self.u, RTU, addr, 1, size)[0][1]

    def string(self, addr, size):
        return rig.text(rig.read_points(self.u, RTU, addr, 1, size)[0][0])

    def log(self):
        return "\n".join(self.u.master.log())

    def saw(self, text, timeout=3):
        """The log line comes on its own pipe, maybe after the reply."""
        return self.u.master.wait_log(text, timeout)

    def out(self):
        return "\n".join(self.u.master.output())


def good(reply):
    return modbus.is_good(reply)


def err(reply):
    return modbus.error_code(reply)


def test_reads_into_every_point_type_seen_by_tshark(programs, net, scratch, monkeypatch):
    port = 47821
    dev = rig.device(net, port, DEVICE, OBJECTS)
    pcap = os.path.join(temp_folder("bacnet-pcap-"), "first.pcap")
    cap = subprocess.Popen(["dumpcap", "-q", "-i", "v0", "-w", pcap, "-f", f"udp port {port}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)  # the capture is up
        g = Gateway(scratch, monkeypatch, port)
        r = g.poll(1)
        assert good(r), (r, g.log())
        who = dev.wait("whoIs", 5)
        assert who is not None and who["low"] == DEVICE and who["high"] == DEVICE, who
        for i in range(2, 9):
            assert good(g.poll(i)), (i, g.log())
        time.sleep(0.5)
    finally:
        cap.terminate()
        cap.wait(timeout=10)
    # One Who-Is for all the polls: the binding is kept.
    assert [e for e in dev.seen if e["event"] == "whoIs"] == [who]
    assert g.words(40001) == [23]
    assert abs(struct.unpack("<f", rig.read_points(g.u, RTU, 42001, 1)[0][0])[0] - 23.75) < 1e-6
    assert g.words(40002) == [62]
    assert g.string(45001, 32) == "degrees-celsius"
    assert g.string(46001, 256) == "62"
    assert g.words(40003) == [1]
    assert g.string(46002, 256) == "0AFF"
    assert g.words(40004) == [3]

    # Independent judge: the frames decode as BACnet without a malformed one.
    dec = subprocess.run(["tshark", "-r", pcap, "-d", f"udp.port=={port},bvlc", "-V", "-Y", "bvlc"], capture_output=True,
                         text=True, timeout=60)
    assert "Malformed" not in dec.stdout, dec.stdout[-3000:]
    assert "who-Is" in dec.stdout, dec.stdout[:3000]
    assert "readProperty" in dec.stdout, dec.stdout[:3000]


def test_values_that_store_nothing_and_polls_beyond_the_table(programs, net, scratch, monkeypatch):
    port = 47822
    rig.device(net, port, DEVICE, OBJECTS)
    g = Gateway(scratch, monkeypatch, port, tries=2)
    assert good(g.poll(1))
    # A bit string prints nothing: the poll fails, its point is marked and
    # the result register gets the text's length.
    r = g.poll(9)
    assert err(r) == 5, r
    assert g.saw("Invalid poll request to RTU 1"), g.log()
    assert not g.quality(40005)
    assert g.words(RESULT_REG) == [0]
    assert "{false,false,false,false}" in g.out()
    # An index beyond the table is no good poll.
    r = g.poll(len(POLLS) + 1)
    assert err(r) == 5, r
    assert g.saw("Scan %d not a Poll" % len(POLLS)), g.log()
    # The object name without its quotes.
    assert good(g.poll(18))
    assert g.string(45003, 32) == "Pump1"


@pytest.mark.parametrize("mode, text", [("error", "BACnet Error: property: unknown-property"),
                                        ("abort", "BACnet Abort: segmentation-not-supported"),
                                        ("reject", "BACnet Reject: unrecognized-service"),
                                        ("silent", "Error: TSM Timeout!")])
def test_failed_reads(programs, net, scratch, monkeypatch, mode, text):
    port = 47823
    dev = rig.device(net, port, DEVICE, OBJECTS)
    g = Gateway(scratch, monkeypatch, port)
    assert good(g.poll(17))
    assert g.quality(40007)
    dev.command(mode={f"{AI}:8:{PV}": mode})
    t0 = time.monotonic()
    r = g.poll(17)
    took = time.monotonic() - t0
    assert err(r) == 5, (r, g.log())
    assert g.saw("Poll timeout from RTU 1"), g.log()
    assert took < 8, took  # time-out 1 s, 3 retries, whole-second timer steps
    assert g.words(RESULT_REG) == [-1]
    assert not g.quality(40007)
    assert wait_until(lambda: text in g.out() + g.log(), 2), (g.out(), g.log()[-2000:])
    # Back to normal: the next poll is good again (after silence, with a new
    # binding: the device may have moved).
    dev.command(mode={f"{AI}:8:{PV}": "normal"})
    dev.drain()
    assert good(g.poll(17))
    assert g.quality(40007)
    rebound = [e for e in dev.drain() if e["event"] == "whoIs"]
    assert len(rebound) == (1 if mode == "silent" else 0), rebound


def test_strangers_answers_are_ignored(programs, net, scratch, monkeypatch):
    port = 47824
    dev = rig.device(net, port, DEVICE, OBJECTS)
    g = Gateway(scratch, monkeypatch, port)
    dev.command(mode={f"{AI}:1:{PV}": "noise"})
    r = g.poll(1)
    assert good(r), (r, g.out(), g.log())
    assert g.words(40001) == [23]
    assert "BACnet Error" not in g.out()


def test_an_unbound_device_times_out_in_the_binding_limit(programs, net, scratch, monkeypatch):
    port = 47825
    dev = rig.device(net, port, DEVICE, OBJECTS, whoIs="silent")
    g = Gateway(scratch, monkeypatch, port)
    t0 = time.monotonic()
    r = g.poll(17)
    took = time.monotonic() - t0
    assert err(r) == 5, r
    assert 2 < took < 7, took  # 1 s x 3 retries
    assert g.saw("Error 1 detected"), g.log()
    assert g.words(RESULT_REG) == [-1]
    assert dev.wait("whoIs", 2) is not None


def test_writes_by_point_type(programs, net, scratch, monkeypatch):
    port = 47826
    dev = rig.device(net, port, DEVICE, OBJECTS + [obj(AV, i, **{str(PV): [{"type": rig.T_REAL, "value": 0}]})
                                                  for i in (3, 4, 5, 6, 7)])
    g = Gateway(scratch, monkeypatch, port)
    assert good(g.poll(1))  # the first poll names the database
    f = struct.unpack("<i", struct.pack("<f", 1.2345678))[0]
    cases = [
        (42002, f, 3, rig.T_REAL, None),
        (1, 1, 1, rig.T_ENUM, 1),
        (40006, -7, 4, rig.T_SIGNED, -7),
        (30001, 65000, 5, rig.T_UNSIGNED, 65000),
        (40099, 12, 6, rig.T_SIGNED, 12),  # type query refused: a Signed Integer
    ]
    for addr, value, instance, tag, want in cases:
        dev.drain()
        r = g.write(addr, value)
        assert good(r), (addr, r, g.log()[-3000:])
        e = dev.wait("writeProperty", 5)
        assert e is not None, addr
        assert e["object"]["instance"] == instance, (addr, e)
        assert e["priority"] == 4, e
        assert [v["type"] for v in e["values"]] == [tag], e
        if want is None:
            assert abs(e["values"][0]["value"] - 1.2345678) < 1e-7, e  # the float itself, not "%g"
        else:
            assert e["values"][0]["value"] == want, e
    assert g.saw("Return SUCCESS for MultiSP"), g.log()
    assert g.saw("Write data to RTU 1 @ 40006, 1 points from MSQID=%d" % g.u.client.id), g.log()
    # A freeze is carried like a write: the first value to the point's property.
    dev.drain()
    r = g.u.ask(CMD_FREEZE, struct.pack("<iiii", RTU, 40006, 1, -9), timeout=20)
    assert good(r) and r.length == 24, (r, g.log()[-3000:])
    e = dev.wait("writeProperty", 5)
    assert e is not None and e["object"]["instance"] == 4 and e["values"][0]["value"] == -9, e
    assert not [l for l in g.u.master.log() if "Accumulator freeze" in l], g.log()
    # A string point: the text of the value field.
    dev.drain()
    r = g.write_raw(45002, 1, b"Valve open".ljust(32, b"\0"))
    assert good(r), r
    e = dev.wait("writeProperty", 5)
    assert e["object"]["type"] == 40 and e["values"] == [{"type": rig.T_STRING, "value": "Valve open", "encoding": 0}] \
        or e["values"][0]["value"] == "Valve open", e
    # Pass-through and a write no record covers: refused, nothing sent.
    dev.drain()
    assert err(g.write(40008, 5)) == 5
    assert err(g.u.pass_thru(RTU, b"\x01\x02", timeout=10)) == 5
    time.sleep(0.3)
    assert not [e for e in dev.drain() if e["event"] == "writeProperty"]
    # A failed write, then a normal poll.
    dev.command(mode={f"{AV}:4:{PV}": "error"})
    r = g.write(40006, 3)
    assert err(r) == 5, r
    assert g.u.master.wait_log("Command transmit timeout", 3), g.log()
    assert good(g.poll(1))


def test_the_gateways_own_device(programs, net, scratch, monkeypatch):
    port = 47827
    # The layer serves its own Device object while a transaction runs: RTU 2
    # asks for a device that never answers, three seconds a poll.
    lost = rig.rtu_file(2, "LOST", 99999, OWN, [(AI, PV, 1, 40008, 0)])
    g = Gateway(scratch, monkeypatch, port, rtus={2: lost})
    stop = threading.Event()

    def keep_polling():
        while not stop.is_set():
            g.u.ask(modbus.CMD_POLL, struct.pack("<HHi", 2, 1, g.u.dbm.qid), timeout=10,
                    reply_q=polls)
    polls = g.u._queue()
    t = threading.Thread(target=keep_polling, daemon=True)
    t.start()
    try:
        time.sleep(0.5)
        c = rig.Peer(net, "client", {"port": port, "gateway": f"{rig.GATEWAY_IP}:{port}", "deviceId": OWN,
                                     "broadcast": f"{rig.BROADCAST}:{port}"})
        try:
            iam = c.wait("iAm", 5, deviceId=OWN)
            assert iam is not None, (c.seen, g.log()[-2000:])
            assert iam["maxApdu"] == 1476 and iam["vendorId"] == 999, iam
            name = c.wait("read", 5, property=77)
            assert name and name["error"] is None and name["values"][0]["value"] == "Saltrune gateway", name
            vendor = c.wait("read", 5, property=121)
            assert vendor and vendor["values"][0]["value"] == "Saltrune", vendor
            other = c.wait("read", 5, object=0)
            assert other and other["error"], other
            dcc = c.wait("dcc", 5)
            assert dcc and dcc["error"], dcc  # not executed here: rejected
            assert "9" in dcc["error"] or "UNRECOGNIZED" in dcc["error"].upper(), dcc
        finally:
            c.close()
    finally:
        stop.set()
        t.join(timeout=15)


def test_the_gateways_own_device_between_polls(programs, net, scratch, monkeypatch):
    """After one poll has opened the socket, node-bacnet's Who-Is and
    ReadProperty are answered while no transaction runs."""
    port = 47828
    lost = rig.rtu_file(2, "LOST", 99999, OWN, [(AI, PV, 1, 40008, 0)])
    g = Gateway(scratch, monkeypatch, port, rtus={2: lost})
    assert not good(g.poll(1, rtu=2))
    c = rig.Peer(net, "client", {"port": port, "gateway": f"{rig.GATEWAY_IP}:{port}", "deviceId": OWN,
                                 "broadcast": f"{rig.BROADCAST}:{port}"})
    try:
        iam = c.wait("iAm", 5, deviceId=OWN)
        assert iam is not None, (c.seen, g.log()[-2000:])
        assert iam["vendorId"] == 999, iam
        name = c.wait("read", 5, property=77)
        assert name and name["error"] is None and name["values"][0]["value"] == "Saltrune gateway", name
        vendor = c.wait("read", 5, property=121)
        assert vendor and vendor["values"][0]["value"] == "Saltrune", vendor
        other = c.wait("read", 5, object=0)
        assert other and other["error"], other
    finally:
        c.close()
    # Polls still get their own answers afterwards.
    assert not good(g.poll(1, rtu=2))


def test_foreign_device_registration(programs, net, scratch, monkeypatch):
    bbmd = rig.udp_listener("127.0.0.1", 47900)
    try:
        rig.device(net, 47830, DEVICE, OBJECTS)
        g = Gateway(scratch, monkeypatch, 47830, env={"BACNET_BBMD_ADDRESS": "127.0.0.1", "BACNET_BBMD_PORT": "47900",
                                                      "BACNET_BBMD_TIMETOLIVE": "70000"})
        send_to(g.u.master.qid, Msg(MT_REQUEST, modbus.CMD_POLL, g.u.client.id,
                                    struct.pack("<HHi", RTU, 1, g.u.dbm.qid)))
        frames = []
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any(f[:2] == b"\x81\x09" for f in frames):
            try:
                frames.append(bbmd.recvfrom(1500)[0])
            except socket.timeout:
                pass
        # Registered with the time to live capped at 65535; the Who-Is goes
        # to the BBMD for distribution.
        assert frames and frames[0] == bytes.fromhex("81050006ffff"), frames
        who = [f for f in frames if f[:2] == b"\x81\x09"]
        assert who and who[0].hex().endswith("10080a04d21a04d2"), frames
    finally:
        bbmd.close()
    # The silent BBMD hands nothing on: the device stays unbound.
    r = g.u.client.recv(MT_REQUEST, 15)
    assert r is not None and r.refused, r


def test_default_port_polls(programs, net, scratch, monkeypatch):
    dev = rig.device(net, 47808, DEVICE, OBJECTS)
    g = Gateway(scratch, monkeypatch, None)
    assert good(g.poll(1)), g.log()
    assert dev.wait("readProperty", 2) is not None
    assert g.saw("Poll Command to RTU 1 "), g.log()
    # A TCP RTU's status is its RTU word alone.
    r = g.u.control(CMD_NODE_STAT, struct.pack("<I", RTU))
    assert r is not None and not r.refused and r.length == 16, r
    assert struct.unpack_from("<I", r.payload, 0)[0] & 0xFFFF == RTU


def test_a_socket_that_cannot_be_opened_fails_the_poll_only(programs, net, scratch, monkeypatch):
    port = 47828
    rig.device(net, port, DEVICE, OBJECTS)
    hog = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    hog.bind(("0.0.0.0", port))
    try:
        g = Gateway(scratch, monkeypatch, port)
        r = g.poll(1)
        assert err(r) == 5, r
        assert g.saw("could not be bound"), g.log()
    finally:
        hog.close()
    assert good(g.poll(1)), g.log()[-2000:]
    assert g.u.master.proc.poll() is None


def test_a_serial_rtu_reads_like_a_tcp_one(programs, net, scratch, monkeypatch):
    # The circuit carries no traffic; the text is converted on every kind.
    port = 47831
    rig.device(net, port, DEVICE, OBJECTS)
    g = Gateway(scratch, monkeypatch, port, serial=True)
    assert good(g.poll(1)), g.log()
    assert g.words(40001) == [23]
    assert good(g.poll(4))
    assert g.string(45001, 32) == "degrees-celsius"


def test_control_thread(programs, net, scratch, monkeypatch):
    port = 47829
    g = Gateway(scratch, monkeypatch, port, serial=True)
    r = g.u.control(CMD_NODE_STAT, struct.pack("<I", RTU))
    assert r is not None and not r.refused, r
    assert r.length == 95, r.length
    words = struct.unpack_from("<9i", r.payload, 0)
    assert words[1] == -1 and words[7] == 1 and words[8] == 3, words
    assert r.payload[36:36 + 44] == struct.pack("<II", 9, 3) + bytes(range(36))
    # A reply on the main queue is dropped; the next request is served.
    send_to(g.u.master.qid, Msg(MT_REQUEST, CMD_WRITE_DATA | MSG_REPLY, g.u.client.id, struct.pack("<iii", 1, 1, 1)))
    assert g.u.client.recv(MT_REQUEST, 0.5) is None
    assert err(g.u.ask(0x2077, b"\0" * 4, timeout=5)) == 1
    # Wrong guard: -99 and alive; the right one ends it after 5 s, queue gone.
    r = g.u.control(CMD_TERMINATE, struct.pack("<I", 0x1234))
    assert r is not None and r.refused and struct.unpack_from("<i", r.payload, 0)[0] == -99
    assert g.u.master.proc.poll() is None
    t0 = time.monotonic()
    send_to(g.u.master.qid, Msg(MT_CONTROL, CMD_TERMINATE, g.u.client.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert g.u.master.wait_exit(12) == 0
    assert 4.5 < time.monotonic() - t0 < 11
    assert not queue_exists(g.u.master.qid)
