"""CipPoller against the scripted Logix target: the link's first frames,
grouped and single-request reads, structure fragments, writes (bits by
Read Modify Write, strings with their length, merged REALs), triggers and
a connection reset with requests in flight."""
import os
import struct
import time

from conftest import (BITS_AT, REAL_AT, RTU, SIZE_AT, TEXT_AT, WORDS_AT, Unit, error_code, good, logix_sim,
                      poll_rec, rtu_file)
from saltrune_test import dbm
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA


L = logix_sim


def configured(unit, sim, polls, **kw):
    r = unit.configure(RTU, rtu_file(sim.port, polls, **kw))
    assert not r.refused, unit.log_tail()
    return unit


def values(unit, at, n):
    return [v for v, _ in unit.points(at, n)]


def test_first_poll_opens_the_link_with_register_forward_open_and_unit_data(unit, sim):
    sim.set("Flow", L.DINT, [1234])
    configured(unit, sim, [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT, size_at=SIZE_AT)])
    good(unit, unit.poll(1), CMD_POLL)
    reg, fo, data = sim.frames_in[:3]
    assert len(reg) == 28 and reg[:2] == b"\x65\x00" and reg[12:20] == b"Kestrow!"
    assert len(fo) == 88 and fo[40] == 0x54 and fo[-6:] == bytes([1, 1, 0x20, 2, 0x24, 1])
    assert struct.unpack_from("<H", fo, 56)[0] == (RTU << 8)          # connection serial
    assert struct.unpack_from("<H", fo, 58)[0] == 0x1234              # originator vendor
    assert data[:2] == b"\x70\x00" and struct.unpack_from("<I", data, 36)[0] == sim.conn_id
    assert values(unit, WORDS_AT, 1) == [1234]
    assert values(unit, SIZE_AT, 1)[0] > 0


def test_forward_open_without_a_path(unit, sim):
    sim.set("Flow", L.DINT, [1])
    configured(unit, sim, [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT)], path=0)
    good(unit, unit.poll(1), CMD_POLL)
    fo = sim.frames_in[1]
    assert len(fo) == 86 and struct.unpack_from("<H", fo, 2)[0] == 62 and fo[-4:] == bytes([0x20, 2, 0x24, 1])


def test_grouped_poll_of_a_name_an_element_and_a_tag_list_entry(unit, sim):
    sim.set("Flow", L.DINT, [7])
    sim.set("Temp", L.DINT, [0, 0, 99])
    sim.set("Line1.Press", L.DINT, [-5])
    unit.tags(["%05d,Line1.Press,8" % (WORDS_AT + 2)])
    configured(unit, sim, [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT),
                           poll_rec("Temp[2]", L.DINT, 0, 1, WORDS_AT + 1),
                           poll_rec("+", L.DINT, 0, 1, WORDS_AT + 2)])
    good(unit, unit.poll(1), CMD_POLL)
    req = sim.requests[0][1]
    assert req[:6] == bytes([0x0A, 2, 0x20, 2, 0x24, 1])
    n = struct.unpack_from("<H", req, 6)[0]
    offs = struct.unpack_from("<3H", req, 8)
    assert n == 3 and offs[0] == 8 and offs[1] == 18
    svc = req[6:]
    assert svc[8:18] == bytes([0x4C, 3, 0x91, 4]) + b"Flow" + b"\x01\x00"
    assert svc[offs[1]:offs[1] + 12] == bytes([0x4C, 5, 0x91, 4]) + b"Temp" + bytes([0x29, 0, 2, 0])
    assert svc[offs[2]:offs[2] + 18] == bytes([0x4C, 8, 0x91, 5]) + b"Line1\0" + bytes([0x91, 5]) + b"Press\0"
    assert values(unit, WORDS_AT, 3) == [7, 99, -5 & 0xFFFFFFFF]


def test_a_failed_service_in_a_group_is_a_data_error(unit, sim):
    sim.set("Flow", L.DINT, [7])
    configured(unit, sim, [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT),
                           poll_rec("+", L.DINT, 0, 1, WORDS_AT + 5)])
    assert error_code(unit.poll(1)) == 10, unit.log_tail()
    assert b"UNKNOWN" in sim.requests[0][1]


def test_a_structure_arrives_in_fragments_with_growing_offsets(unit, sim):
    data = b"".join(struct.pack("<i", 1000 + i) for i in range(300))
    sim.set("Big", L.STRUCT, data, handle=0x1234)
    configured(unit, sim, [poll_rec("Big", L.STRUCT, 1, 0, WORDS_AT),
                           poll_rec("Big.A", L.DINT, 0, 90, WORDS_AT)])
    good(unit, unit.poll(1), CMD_POLL)
    frags = [q for _, q in sim.requests]
    assert len(frags) == 3
    offsets = [struct.unpack_from("<I", q, len(q) - 4)[0] for q in frags]
    assert offsets == [0, 500, 1000]
    assert all(q[10] == 0x52 for q in frags)
    assert values(unit, WORDS_AT, 90) == [1000 + i for i in range(90)]


def single_polls():
    return [poll_rec("Data[1]", L.DINT, 1, 1, WORDS_AT),
            poll_rec("A", L.DINT, 0, 1, WORDS_AT + 1),
            poll_rec("B", L.DINT, 0, 1, WORDS_AT + 2),
            poll_rec("C", L.DINT, 0, 1, WORDS_AT + 3),
            poll_rec("Data[300]", L.DINT, 1, 1, WORDS_AT + 4)]


def single_sim(sim):
    sim.set("Data", L.DINT, list(range(400)))
    for k, name in enumerate("ABC"):
        sim.set(name, L.DINT, [100 + k])


def test_single_request_mode_one_in_flight(unit, sim):
    single_sim(sim)
    configured(unit, sim, single_polls(), ptype="ULGX80", flight=1)
    good(unit, unit.poll(1), CMD_POLL)
    good(unit, unit.poll(5), CMD_POLL)
    reqs = [q for _, q in sim.requests]
    assert reqs[0] == bytes([0x4C, 4, 0x91, 4]) + b"Data" + bytes([0x28, 0, 1, 0])
    assert reqs[-1] == bytes([0x4C, 5, 0x91, 4]) + b"Data" + bytes([0x29, 0, 0x2B, 1, 1, 0])
    assert len(reqs) == 5
    assert values(unit, WORDS_AT, 5) == [0, 100, 101, 102, 299]


def test_single_request_mode_three_in_flight_with_uneven_delays(unit, sim):
    single_sim(sim)
    sim.delays = [0.06, 0.0, 0.03]
    configured(unit, sim, single_polls(), ptype="ULGX80", flight=3)
    for _ in range(2):
        good(unit, unit.poll(1), CMD_POLL)
    assert values(unit, WORDS_AT, 4) == [0, 100, 101, 102]
    seqs = [s for s, _ in sim.requests]
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)


def test_a_reset_with_three_in_flight_fails_the_poll_and_the_next_reconnects(unit, sim):
    single_sim(sim)
    configured(unit, sim, single_polls(), ptype="ULGX80", flight=3)
    sim.reset_after = 3
    assert error_code(unit.poll(1)) == 5
    good(unit, unit.poll(1), CMD_POLL)
    assert sim.sessions == 2
    assert values(unit, WORDS_AT, 4) == [0, 100, 101, 102]


def test_bit_write_keeps_the_bits_the_plc_changed(unit, sim):
    sim.set("Flags", L.DINT, [0x41])
    configured(unit, sim, [poll_rec("Flags", L.DINT, 1, 32, BITS_AT)])
    good(unit, unit.poll(1), CMD_POLL)
    assert values(unit, BITS_AT, 8) == [1, 0, 0, 0, 0, 0, 1, 0]
    sim.set("Flags", L.DINT, [0x141])       # the PLC sets bit 8 meanwhile
    good(unit, unit.write(BITS_AT + 4, [1]), CMD_WRITE_DATA)
    assert sim.value("Flags") == [0x151]
    req = sim.requests[-1][1]
    assert req[0] == 0x4E and req[-10:] == struct.pack("<HII", 4, 0x10, 0xFFFFFFFF)
    assert values(unit, BITS_AT + 4, 1) == [1]
    good(unit, unit.write(BITS_AT, [0]), CMD_WRITE_DATA)
    assert sim.value("Flags") == [0x150]


def test_command_log_texts_and_wrap(unit, sim):
    import re
    from saltrune_test.harness import wait_until
    from conftest import LOG_AT
    sim.set("Count", L.DINT, [0])
    configured(unit, sim, [poll_rec("Count", L.DINT, 1, 1, WORDS_AT), poll_rec("Gone", L.DINT, 1, 1, WORDS_AT + 1),
                           poll_rec("", 255, 1, 2, LOG_AT)])
    good(unit, unit.poll(1), CMD_POLL)
    good(unit, unit.write(WORDS_AT, [77]), CMD_WRITE_DATA)
    assert error_code(unit.write(WORDS_AT + 1, [5])) == 5      # the PLC has no such tag: the link fails
    good(unit, unit.write(WORDS_AT, [-1]), CMD_WRITE_DATA)

    def logged():
        return [re.search(r"Logging <(.*)> to (\d+)", l).groups() for l in unit.master.log() if "Logging <" in l]
    wait_until(lambda: len(logged()) >= 3, 3)
    got = logged()
    assert [int(a) for _, a in got] == [LOG_AT, LOG_AT + 1, LOG_AT], unit.log_tail()
    tails = ["40001x01 0000004d ;)", "40002x01 00000005 :(", "40001x01 ffffffff ;)"]
    for (text, _), tail in zip(got, tails):
        assert re.fullmatch(r"\d{4} \d{6} " + re.escape(tail), text), text


def test_string_write_sends_the_text_then_its_length(unit, sim):
    sim.set("Msg.DATA", L.SINT, [0] * 82)
    sim.set("Msg.Len", L.DINT, [0])
    configured(unit, sim, [poll_rec("Msg.DATA", L.STRING, 1, 1, TEXT_AT)])
    r = unit.ask(CMD_WRITE_DATA, struct.pack("<iii", RTU, TEXT_AT, 1) + b"ABC".ljust(32, b"\0"))
    good(unit, r, CMD_WRITE_DATA)
    text, length = sim.requests[-2][1], sim.requests[-1][1]
    assert text.endswith(struct.pack("<HH", L.SINT, 4) + b"ABC\0")
    assert b"Msg" in length and b"Len" in length and length.endswith(struct.pack("<HHI", L.DINT, 1, 3))
    assert sim.value("Msg.Len") == [3] and sim.value("Msg.DATA")[:4] == [65, 66, 67, 0]


def test_merged_words_go_as_one_real(programs, scratch, sim):
    path = scratch.path("/usr/saltrune/config/customer")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("Cip\nMERGE_2INT_AS_REAL=1\n")
    unit = Unit(scratch)
    sim.set("Speed", L.REAL, [0.0])
    configured(unit, sim, [poll_rec("Speed", L.REAL, 1, 2, REAL_AT)])
    good(unit, unit.write(REAL_AT, [0x0000, 0x3F80]), CMD_WRITE_DATA)
    assert sim.requests[-1][1].endswith(struct.pack("<HH", L.REAL, 1) + bytes([0, 0, 0x80, 0x3F]))
    assert sim.value("Speed") == [1.0]


def test_a_trigger_not_met_makes_no_traffic(unit, sim):
    sim.set("Flow", L.DINT, [1])
    configured(unit, sim, [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT, trig=(WORDS_AT + 50, 3, 7))])
    assert error_code(unit.poll(1)) == 5
    assert sim.sessions == 0 and not sim.requests


def test_tries_zero_still_makes_one_try(unit, sim):
    configured(unit, sim, [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT)], tries=0)
    assert error_code(unit.poll(1)) == 10      # no such tag: the PLC said so, the poll is not good
    assert sim.requests


def test_tshark_decodes_the_exchange_without_malformed_packets(unit, sim, tmp_path):
    import shutil
    import subprocess
    import time
    import pytest
    if not shutil.which("tshark"):
        pytest.skip("no tshark")
    cap = str(tmp_path / "cip.pcapng")
    ts = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", "tcp port %d" % sim.port, "-w", cap],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        end = time.monotonic() + 10
        while time.monotonic() < end and not (os.path.exists(cap) and os.path.getsize(cap) > 0):
            time.sleep(0.05)
        if not os.path.exists(cap):
            pytest.skip("tshark cannot capture here")
        time.sleep(0.5)
        sim.set("Flow", L.DINT, [7])
        sim.set("Temp", L.DINT, [0, 0, 99])
        sim.set("Flags", L.DINT, [0])
        configured(unit, sim, [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT),
                               poll_rec("Temp[2]", L.DINT, 0, 1, WORDS_AT + 1),
                               poll_rec("Flags", L.DINT, 1, 32, BITS_AT)])
        good(unit, unit.poll(1), CMD_POLL)
        good(unit, unit.write(BITS_AT + 3, [1]), CMD_WRITE_DATA)
        time.sleep(0.5)
    finally:
        ts.terminate()
        ts.wait(10)
    out = subprocess.run(["tshark", "-r", cap, "-d", "tcp.port==%d,enip" % sim.port, "-V"], capture_output=True,
                         text=True, timeout=60).stdout
    assert "Malformed" not in out
    assert "Register Session" in out and "Forward Open" in out and "Multiple Service Packet" in out
    assert "Connection Path" in out or "Connection Path Size" in out


def test_st_ethernet_ip_reads_and_writes_the_simulator(sim):
    """The simulator judged by an independent client with connected messaging."""
    import json
    import shutil
    import subprocess
    import pytest
    modules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "sparkplug",
                           "tests", "node", "node_modules")
    if not shutil.which("node") or not os.path.isdir(os.path.join(modules, "st-ethernet-ip")):
        pytest.skip("no node or st-ethernet-ip")
    sim.set("Count", L.DINT, [1234])
    sim.set("Level", L.REAL, [1.5])
    sim.set("Arr", L.INT, [1, 2, 3])
    sim.set("Text", L.STRUCT, L.logix_string("Hello Logix"), handle=L.STRING_HANDLE)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "st_client.js")
    r = subprocess.run(["node", script, str(sim.port)], env=dict(os.environ, NODE_PATH=os.path.abspath(modules)),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout.strip().splitlines()[-1])
    assert got == {"dint": 1234, "real": 1.5, "arr": [1, 2, 3], "group": [4321, 2.5], "text": "Hello Logix"}
    assert sim.value("Count") == [4321] and sim.value("Level") == [2.5] and sim.value("Arr") == [7, 8, 9]
    assert sim.value("Text") == L.logix_string("written by node")


def test_originator_serial_inside_a_namespace(unit, sim):
    """Run in a network namespace by the test below: the serial of the
    Forward Open comes from eth0's MAC, or the default without eth0."""
    import pytest
    want = os.environ.get("CIP_NS_SERIAL")
    if not want:
        pytest.skip("run by test_originator_serial_from_eth0_or_the_default")
    sim.set("Flow", L.DINT, [1])
    configured(unit, sim, [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT)])
    good(unit, unit.poll(1), CMD_POLL)
    assert sim.frames_in[1][60:64].hex() == want


def test_originator_serial_from_eth0_or_the_default():
    import shutil
    import subprocess
    import sys
    import pytest
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        pytest.skip("needs root, unshare and ip")
    here = os.path.abspath(__file__)
    inner = "%s -m pytest -q -p no:cacheprovider %s -k test_originator_serial_inside_a_namespace" % (sys.executable, here)
    # A dummy device where the kernel has one, else one end of a veth pair.
    make = ("(ip link add eth0 type dummy 2>/dev/null || ip link add eth0 type veth peer name eth9) && "
            "ip link set eth0 address 02:00:5e:10:ab:cd && ")
    cases = [("ip link set lo up && " + make + inner, "cdab000b"),
             ("ip link set lo up && " + inner, "0d0c000b")]
    for script, want in cases:
        r = subprocess.run(["unshare", "--net", "sh", "-c", script], env=dict(os.environ, CIP_NS_SERIAL=want),
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0 and "Operation not permitted" in r.stderr + r.stdout:
            pytest.skip("no network namespaces here")
        assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-2000:]
        assert "1 passed" in r.stdout


def test_an_idle_connection_is_closed_by_the_next_request_and_reopened_by_its_own(programs, scratch, sim):
    """RTU 3 allows 1 s of idle time, RTU 4 a minute: a request to RTU 4
    after 2 s closes RTU 3's connection, RTU 3's next poll opens a new one."""
    other = dbm.Node(4)
    other.rec(dbm.SINT32, WORDS_AT, 100)
    unit = Unit(scratch, more_nodes=[other])
    sim.set("Flow", L.DINT, [77])
    polls = [poll_rec("Flow", L.DINT, 1, 1, WORDS_AT)]
    for address, idle in ((RTU, 1), (4, 60)):
        r = unit.configure(address, rtu_file(sim.port, polls, idle=idle, address=address))
        assert not r.refused, unit.log_tail()
    good(unit, unit.poll(1), CMD_POLL)
    good(unit, unit.poll(1, rtu=4), CMD_POLL)
    assert sim.sessions == 2
    time.sleep(2.2)
    good(unit, unit.poll(1, rtu=4), CMD_POLL)
    assert any("shutting down TCP connection to RTU 3" in line for line in unit.master.log()), unit.log_tail()
    assert sim.sessions == 2  # RTU 4's connection stays open
    good(unit, unit.poll(1), CMD_POLL)
    assert sim.sessions == 3 and sim.forward_opens == 3
    assert values(unit, WORDS_AT, 1) == [77]
