"""UdpRouter between veth interfaces: filters per output, forward-back
prohibition, multicast input, and an output that cannot be opened."""

import os
import socket
import struct
import subprocess

from saltrune_test.harness import program_path

from netns import ip, receive_all
from router_rig import router_file, start_router, startup_log

A = bytes([0x10, 0x11, 0x12, 0x13, 0x42, 0x00])  # fifth byte 0x42, sixth 0
B = bytes([0x10, 0x11, 0x12])                    # too short for a byte-5 filter
C = bytes([0x10, 0x11, 0x12, 0x13, 0x41, 0x00])


def test_outputs_get_what_their_filters_pass(net, scratch):
    outs = [("rout0", "10.77.2.2", 6001, 0, 0, 0),      # no filter
            ("rout0", "10.77.2.2", 6002, 0, 11, 0x42),  # fifth byte 0x42
            ("rout0", "10.77.2.2", 6003, 0, 12, 0x00),  # sixth byte 0
            ("rin0", "10.77.1.2", 6004, 0, 0, 0)]       # back out of the input interface
    rx = [net.socket(("10.77.2.2", 6001)), net.socket(("10.77.2.2", 6002)), net.socket(("10.77.2.2", 6003)),
          net.socket(("10.77.1.2", 6004))]
    m, log = start_router(scratch, router_file("rin0", "10.77.1.1", 5000, outs))
    assert "UDP Router opened\n" in startup_log(log)
    tx = net.socket()
    for p in (A, B, C):
        tx.sendto(p, ("10.77.1.1", 5000))
    assert receive_all(rx[0], 3) == [A, B, C]
    assert receive_all(rx[1], 2, timeout=0.5) == [A]
    assert receive_all(rx[2], 3, timeout=0.5) == [A, C]  # never B, whatever came before it
    assert receive_all(rx[3], 1, timeout=0.3) == []
    assert m.wait_log("Forwarding back to input interface is prohibited")
    assert m.wait_log("packet to rout0 (size=3) dropped")
    for s in rx + [tx]:
        s.close()


def test_multicast_input_joins_its_group(net, scratch):
    m, log = start_router(scratch, router_file("rin0", "239.1.2.3", 5001, [("rout0", "10.77.2.2", 6011, 0, 0, 0)]),
                          name="UdpRouter02")
    assert "Joined multicast group 239.1.2.3 on rin0" in startup_log(log)
    assert "239.1.2.3" in ip("maddr", "show", "dev", "rin0").stdout
    rx = net.socket(("10.77.2.2", 6011))
    tx = net.socket()
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.1.2"))
    tx.sendto(b"group datagram", ("239.1.2.3", 5001))
    assert receive_all(rx, 1) == [b"group datagram"]
    rx.close()
    tx.close()


def test_router_with_no_output_that_opens_ends(net, scratch):
    m, log = start_router(scratch, router_file("rin0", "10.77.1.1", 5002, [("nosuch0", "10.77.2.2", 6021, 0, 0, 0)]),
                          name="UdpRouter03", wait_open=False)
    assert m.wait_exit(10) == 1
    text = startup_log(log)
    assert "-- Configuring UDP output on nosuch0 --" in text
    assert "Failed to open UDP Router\n" in text


def test_long_datagrams_are_forwarded_cut_with_a_count(net, scratch):
    rx = net.socket(("10.77.2.2", 6041))
    m, log = start_router(scratch, router_file("rin0", "10.77.1.1", 5005, [("rout0", "10.77.2.2", 6041, 0, 0, 0)]),
                          name="UdpRouter06")
    tx = net.socket()
    long_one = bytes(range(256)) * 12  # 3072 bytes
    for p in (long_one, long_one, b"short"):
        tx.sendto(p, ("10.77.1.1", 5005))
    assert receive_all(rx, 3) == [long_one[:2048], long_one[:2048], b"short"]
    # One line for the burst, naming the real length and the count.
    assert m.wait_log("datagram of 3072 bytes from rin0 is longer than 2048, forwarded cut (1 cut since the last line, 1 in all)")
    assert m.wait_log("2048 bytes forwarded to rout0")
    assert not any("longer than 2048" in l and "2 in all" in l for l in m.log())
    rx.close()
    tx.close()


def test_start_up_log_that_cannot_be_opened_is_named(scratch):
    # A folder where the log file goes: the open fails with EISDIR.
    os.makedirs(scratch.path("/tmp/UdpRouter07.log"))
    m = scratch.start(program_path("UDP_ROUTER"), service="UdpRouter07", level="4", logname="UDPRTR07")
    assert m.wait_exit(10) == 1
    said = [l for l in m.log() if "cannot open the start-up log" in l.lower()]
    # Once on standard error, once through the diagnostic log (copied there by the test environment).
    assert any(l.startswith("UdpRouter: cannot open the start-up log ") and "UdpRouter07.log: Is a directory" in l
               for l in said), m.log()
    assert len(said) == 2, m.log()


def test_broadcast_only_with_a_ttl(net, scratch):
    outs = [("rout0", "10.77.2.255", 6031, 1, 0, 0),   # TTL set: broadcast allowed
            ("rout0", "10.77.2.255", 6032, 0, 0, 0)]   # TTL 0: no broadcast permission
    rx = [net.socket(("", 6031)), net.socket(("", 6032))]
    m, log = start_router(scratch, router_file("rin0", "10.77.1.1", 5003, outs), name="UdpRouter04")
    tx = net.socket()
    tx.sendto(b"to all", ("10.77.1.1", 5003))
    assert receive_all(rx[0], 1) == [b"to all"]
    assert receive_all(rx[1], 1, timeout=0.3) == []
    assert m.wait_log("sendto call has failed (errno=13)")
    for s in rx + [tx]:
        s.close()


def test_stop_wants_the_guard_and_a_reply_queue(scratch):
    from saltrune_test.harness import CMD_TERMINATE, TERMINATE_MAGIC, Msg, send_to
    m, log = start_router(scratch, router_file("lo", "127.0.0.1", 5004, []), name="UdpRouter05")
    assert "UDP Router opened\n" in startup_log(log)
    send_to(m.qid, Msg(4000, CMD_TERMINATE, -1, struct.pack("<I", TERMINATE_MAGIC)))
    a = m.request(CMD_TERMINATE, struct.pack("<I", 7))
    assert a is not None and a.refused and a.word() == -99
    assert m.proc.poll() is None  # the stop without a reply queue was dropped
    send_to(m.qid, Msg(4000, CMD_TERMINATE, scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_exit(10) == 0
    assert any("Exiting" in l for l in m.log())
