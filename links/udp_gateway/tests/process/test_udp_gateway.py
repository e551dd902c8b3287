import os
import random
import select
import socket
import subprocess
import time

import pytest

from saltrune_test.harness import free_port, wait_until
from udpgw_rig import (FRAMED, FRAMED_CLOCK, MASTER, RESPONDER, SENDER, TTY, Relay, Rig, gateway_file, plain_frame)


@pytest.fixture
def rig(scratch):
    r = Rig(scratch)
    yield r
    r.close()


def read_pipe(proc, want, timeout=5.0):
    out = b""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while want not in out and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            out += chunk
    return out


def test_raw_responder_with_socat_peer(rig):
    line = rig.line(1)
    res = rig.resource(41)
    port = free_port()
    gw = rig.start(gateway_file("127.0.0.1", port, RESPONDER | TTY, [(41, 1)]))
    line.drain()  # the "$" the port gets at start
    peer = subprocess.Popen(["socat", "-", "UDP:127.0.0.1:%d" % port], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        peer.stdin.write(b"ping 1\n")
        peer.stdin.flush()
        assert b"ping 1\n" in line.read_for(b"ping 1\n"), gw.log()
        line.write(b"pong 1\n")
        assert b"pong 1\n" in read_pipe(peer, b"pong 1\n"), gw.log()
        # The port's resource was given back after each read and write.
        assert wait_until(lambda: res.value() == 1)
    finally:
        peer.kill()
        peer.wait()


def test_com14_is_the_second_tty_and_sender_never_receives(rig, scratch):
    line = rig.line(2)
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    sink.settimeout(5)
    gw = rig.start(gateway_file("127.0.0.1", sink.getsockname()[1], SENDER | TTY, [(0, 14)]))
    assert gw.wait_log("Opening %s" % scratch.path("/dev/ttyS2"))
    line.drain()
    line.write(b"status?\r")
    data, _ = sink.recvfrom(4096)
    assert data == b"status?\r"
    assert gw.wait_log("COM2 Received 8")
    sink.close()


def frames_pair(rig, text=b"PLANT7", extra=0):
    """A framed master and responder with a relay between them."""
    mline, rline = rig.line(1), rig.line(3)
    rport = free_port()
    resp = rig.start(gateway_file("127.0.0.1", rport, RESPONDER | FRAMED | TTY | extra, [(0, 3)], text=text))
    relay = Relay(rport)
    master = rig.start(gateway_file("127.0.0.1", relay.port, MASTER | FRAMED | TTY, [(0, 1)], text=text))
    mline.drain()
    rline.drain()
    return master, resp, mline, rline, relay


def test_framed_pair_both_ways_foreign_and_replayed_answers(rig):
    master, resp, mline, rline, relay = frames_pair(rig)
    try:
        request = bytes.fromhex("01 03 00 00 00 0A C5 CD")
        mline.write(request)
        assert rline.read_for(request) == request, resp.log()
        # The datagram is a frame: length word, end byte, no plain text.
        f = relay.requests[-1]
        assert f[-1] == 0x5A and ((f[0] & 3) << 8 | f[1]) == len(f) and b"PLANT7" not in f
        answer = bytes.fromhex("01 03 14") + bytes(range(20)) + bytes.fromhex("AB CD")
        rline.write(answer)
        assert mline.read_for(answer) == answer, master.log()
        old = relay.answers[-1]

        # The same answer from another address never reaches the line.
        foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        foreign.bind(("127.0.0.2", 0))
        foreign.sendto(old, relay.master)
        foreign.close()
        assert master.wait_log("Dropped %d bytes from 127.0.0.2" % len(old))
        # A new request gets a new stamp: the old answer replayed is refused.
        time.sleep(1.1)
        mline.write(b"second request")
        assert rline.read_for(b"second request") == b"second request"
        relay.to_master(old)
        assert master.wait_log("Bad TmStmp"), master.log()
        assert mline.drain(0.4) == b""
        rline.write(b"second answer")
        assert mline.read_for(b"second answer") == b"second answer"
    finally:
        relay.close()


def _hostile_start(master_sock, port):
    """One datagram claiming a 1023-byte frame, from another sender."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.2", 0))
    s.sendto(b"\x03\xff", ("127.0.0.1", port))
    s.close()


def _own_start(master_sock, port):
    """The same datagram from the master's own address and port."""
    master_sock.sendto(b"\x03\xff", ("127.0.0.1", port))


def _flood(master_sock, port):
    """Hostile datagrams from many senders: frame starts, junk, long claims."""
    rnd = random.Random(48)
    socks = []
    try:
        for k in range(2, 12):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.%d" % k, 0))
            socks.append(s)
        for n in range(600):
            d = rnd.choice([b"\x03\xff", b"\x01\x00" + bytes(rnd.randrange(256) for _ in range(40)),
                            bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 300)))])
            socks[n % len(socks)].sendto(d, ("127.0.0.1", port))
    finally:
        for s in socks:
            s.close()
    # Datagrams past the socket's receive buffer are the kernel's to drop,
    # a poll among them too: the polls begin once it has room.
    time.sleep(0.5)


@pytest.mark.parametrize("hostile", [_hostile_start, _own_start, _flood], ids=["other-sender", "same-sender", "flood"])
def test_framed_responder_is_not_held_by_incomplete_frames(rig, hostile):
    line = rig.line(1)
    port = free_port()
    gw = rig.start(gateway_file("127.0.0.1", port, RESPONDER | FRAMED | TTY, [(0, 1)], text=b"PLANT7"), level="4")
    line.drain()
    master = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    master.bind(("127.0.0.1", 0))
    try:
        hostile(master, port)
        for k in range(5):
            poll = b"poll %d;" % k
            master.sendto(plain_frame(int(time.time()), poll, b"PLANT7"), ("127.0.0.1", port))
            # Every poll reaches the line within a second, on its own.
            assert line.read_for(poll, 1.0).endswith(poll), (k, gw.log())
            time.sleep(1.0)
    finally:
        master.close()


def test_framed_header_text_must_match(rig):
    mline, rline = rig.line(1), rig.line(3)
    rport = free_port()
    resp = rig.start(gateway_file("127.0.0.1", rport, RESPONDER | FRAMED | TTY, [(0, 3)], text=b"SITE-A"))
    rig.start(gateway_file("127.0.0.1", rport, MASTER | FRAMED | TTY, [(0, 1)], text=b"SITE-B"))
    mline.drain()
    rline.drain()
    mline.write(b"hello")
    assert resp.wait_log("Incorrect Header for SITE-A")
    assert rline.drain(0.3) == b""


def test_responder_clock_following_is_refused_without_peer_list(rig, scratch):
    master, resp, mline, rline, relay = frames_pair(rig, extra=FRAMED_CLOCK)
    try:
        mline.write(b"tick")
        assert rline.read_for(b"tick") == b"tick"
        assert resp.wait_log("Clock not taken from 127.0.0.1: not a listed peer")
        assert not os.path.exists(scratch.path("/wall_clock.log"))
    finally:
        relay.close()


def test_responder_peer_list_drops_unlisted_senders(rig, scratch):
    line = rig.line(1)
    port = free_port()
    os.makedirs(scratch.path("/etc/saltrune"), exist_ok=True)
    with open(scratch.path("/etc/saltrune/UDPGTWY1.allow"), "w") as f:
        f.write("127.0.0.3  # the only master\n")
    gw = rig.start(gateway_file("127.0.0.1", port, RESPONDER | TTY, [(0, 1)]))
    assert gw.wait_log("Answering only 1 listed peers")
    line.drain()
    for src, want in (("127.0.0.2", False), ("127.0.0.3", True)):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((src, 0))
        s.sendto(b"from " + src.encode(), ("127.0.0.1", port))
        s.close()
        got = line.read_for(b"from " + src.encode(), 1.5 if not want else 5)
        assert (b"from " + src.encode() in got) == want, gw.log()


def test_control_answers(rig):
    from saltrune_test.commands import CMD_MOD_STAT, CMD_NODE_STAT
    from saltrune_test.harness import MSG_REPLY, word
    rig.line(1)
    gw = rig.start(gateway_file("127.0.0.1", free_port(), RESPONDER | TTY, [(0, 1)]))
    r = gw.request(CMD_MOD_STAT)
    assert r is not None and r.cmd == CMD_MOD_STAT | MSG_REPLY and r.word(0) == 0
    # Both log categories start on: the node status says so per category.
    assert gw.request(CMD_NODE_STAT, word(1)).word(0) & 0xFFFFFFFF == 0x80000001
    assert gw.request(CMD_NODE_STAT, word(2)).word(0) & 0xFFFFFFFF == 0x80000000
    assert gw.request(CMD_NODE_STAT, word(9)).word(0) == 9


def test_clock_following_from_a_listed_master_through_the_wall_clock_hook(rig, scratch):
    from udpgw_rig import plain_frame
    line = rig.line(1)
    port = free_port()
    os.makedirs(scratch.path("/etc/saltrune"), exist_ok=True)
    with open(scratch.path("/etc/saltrune/UDPGTWY1.allow"), "w") as f:
        f.write("127.0.0.1\n")
    gw = rig.start(gateway_file("127.0.0.1", port, RESPONDER | FRAMED | FRAMED_CLOCK | TTY, [(0, 1)],
                                text=b"NORTH"))
    line.drain()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        # A master 50 s behind: the responder's clock goes to its time + 5 s.
        poll = int(time.time()) - 50
        s.sendto(plain_frame(poll, b"\x01\x03\x00\x00\x00\x01", b"NORTH"), ("127.0.0.1", port))
        assert line.read_for(b"\x01\x03\x00\x00\x00\x01") == b"\x01\x03\x00\x00\x00\x01", gw.log()
        log = scratch.path("/wall_clock.log")
        assert wait_until(lambda: os.path.exists(log))
        assert open(log).read().split()[:2] == ["settimeofday", "%d.000000" % (poll + 5)]
        # A step of more than a day is refused, nothing set.
        s.sendto(plain_frame(poll - 200000, b"x", b"NORTH"), ("127.0.0.1", port))
        assert gw.wait_log("Clock step of")
        assert len(open(log).read().splitlines()) == 1
        # The answer carries the master's stamp and the complemented text back.
        line.write(b"reply")
        data, _ = s.recvfrom(4096)
        assert data == plain_frame(poll - 200000, b"reply", b"NORTH", complement=True)
    finally:
        s.close()


def test_listener_takes_datagrams_and_never_reads_its_ports(rig):
    from udpgw_rig import LISTENER
    line = rig.line(1)
    port = free_port()
    gw = rig.start(gateway_file("127.0.0.1", port, LISTENER | TTY, [(0, 1)]))
    line.drain()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"to the line", ("127.0.0.1", port))
    assert line.read_for(b"to the line") == b"to the line", gw.log()
    line.write(b"never read")
    s.settimeout(0.5)
    with pytest.raises(socket.timeout):
        s.recvfrom(100)
    s.close()
    assert not any("Received" in l or "Sending" in l for l in gw.log())


def _rtu(pdu):
    from pymodbus.utilities import computeCRC
    return pdu + computeCRC(pdu).to_bytes(2, "big")


def _ascii(pdu):
    from pymodbus.utilities import computeLRC
    return b":" + (pdu.hex() + "%02x" % computeLRC(pdu)).upper().encode() + b"\r\n"


# The conversion flag and how its line frames a unit id and PDU.
MODBUS_LINES = [
    pytest.param(0x40, _rtu, id="rtu"),
    pytest.param(0x20, _ascii, id="ascii"),
]


@pytest.mark.parametrize("flag,form", MODBUS_LINES)
def test_board_port_speaks_the_line_form_and_answers_in_mbap(rig, scratch, flag, form):
    from tserv_rig import Line
    line = Line(scratch, 2).open()
    rig.lines.append(line)
    port = free_port()
    gw = rig.start(gateway_file("127.0.0.1", port, RESPONDER | flag, [(0, 2)], demark=20))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    try:
        request = bytes.fromhex("12 34 00 00 00 06 11 03 00 6B 00 01")
        s.sendto(request, ("127.0.0.1", port))
        want = form(request[6:])
        assert line.read_for(want).endswith(want), gw.log()
        # Junk before the answer is skipped; the answer must carry unit and function.
        answer = bytes.fromhex("11 03 02 00 2A")
        line.write(b"\x05" + form(answer))
        data, _ = s.recvfrom(4096)
        assert data == bytes.fromhex("12 34 00 00 00 05 11 03 02 00 2A"), gw.log()
        # Anything but a Modbus TCP request reaches the line unchanged.
        s.sendto(b"not modbus", ("127.0.0.1", port))
        assert line.read_for(b"not modbus").endswith(b"not modbus"), gw.log()
        if flag == 0x40:
            # A damaged CRC sends nothing.
            line.write(answer + b"\x00\x00")
            assert gw.wait_log("CRC Error")
            with pytest.raises(socket.timeout):
                s.settimeout(0.5)
                s.recvfrom(4096)
    finally:
        s.close()
