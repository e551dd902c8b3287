"""The pump of a running MuxU against the modem simulator: frames from the
modem to the local devices, local data framed to the modem, the AT channel
with the status poller's mirror, the modem's MSC and a lost modem line."""

import os
import random
import re
import time

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.modem_sim import frame

from saltrune_test.mux_rig import uih

ABC = bytes.fromhex("F9 07 EF 07 61 62 63 D3 F9")


@pytest.fixture
def rig(make_rig):
    r = make_rig(rules=[("AT+CGSN", "\r\n356938035643809\r\n\r\nOK\r\n")])
    assert r.wait_pump(), "the pump did not start"
    return r


def test_modem_frames_to_the_ppp_end(rig):
    ppp = rig.port("/dev/ttyMUXE0")
    rig.sim.write(ABC)
    assert ppp.read_until(b"abc") == b"abc"
    # Each bad frame delivers nothing; the good one after it gets through.
    cases = [
        ("bad FCS", "F9 07 EF 07 61 62 63 D4 F9"),
        ("no closing flag", "F9 07 EF 07 61 62 63 D3 00"),
        ("DLCI 5", "F9 17 EF 07 61 62 63 %02X F9" % frame(0x17, 0xEF, b"abc")[-2]),
        ("control FF", frame(0x07, 0xFF, b"abc").hex(" ")),
    ]
    for name, bad in cases:
        rig.sim.write(bytes.fromhex(bad))
        rig.sim.write(uih(1, b"next"))
        assert ppp.read_until(b"next") == b"next", name
    log = rig.log()
    assert "BAD FCS d4 vs d3 9 bytes" in log
    assert "No terminating HDLC FLAG @ 9 bytes" in log
    assert "ERROR: DLCIs above DLCI_4 AddrByte=0x17" in log
    assert "Huh! DLCI_1 UIH with P/F Bit 9 bytes" in log


def test_ppp_data_framed_by_108_octets(rig):
    ppp = rig.port("/dev/ttyMUXE0")
    data = bytes(range(1, 109))
    ppp.write(data)
    one = bytes.fromhex("F9 07 EF D9") + data + bytes.fromhex("B5 F9")
    assert rig.sim.wait_raw(one)
    ppp.write(data + b"\x55")
    two = one + bytes.fromhex("F9 07 EF 03 55 D4 F9")
    assert rig.sim.wait_raw(two)


def test_at_channel_and_the_poller_mirror(rig):
    at = rig.port("/dev/obncomm85")
    at.write(b"AT+CGSN\r")
    assert rig.sim.wait_raw(uih(2, b"AT+CGSN\r"))
    assert b"356938035643809" in at.read_until(b"OK\r\n")
    poller = rig.port("/dev/obncomm91")
    at.read_quiet(0.2)
    poller.write(b"AT+CSQ\r")
    assert b"+CSQ: 20,99" in poller.read_until(b"OK\r\n")
    assert b"+CSQ: 20,99" in at.read_until(b"OK\r\n")
    # Second AT channel and NMEA: data go out on their DLCIs.
    extra = rig.port("/dev/obncomm87")
    extra.write(b"AT\r")
    assert rig.sim.wait_raw(uih(3, b"AT\r"))
    assert b"OK" in extra.read_until(b"OK\r\n")
    nmea = rig.port("/dev/obncomm89")
    rig.sim.write(uih(4, b"$GPGGA,1*00\r\n"))
    assert nmea.read_until(b"\r\n") == b"$GPGGA,1*00\r\n"


def test_extra_port_escape_is_not_sent(rig):
    extra = rig.port("/dev/obncomm87")
    rig.sim.at_dlcis.discard(3)  # loop DLCI 3 back: every frame is seen as sent
    # One read each: "+++" is held back; of three "+" the third; "++" then
    # "+" both go (the count starts again at the "++").
    cases = [(b"+++", False), (b"A", True), (b"+", True), (b"+", True), (b"+", False),
             (b"++", True), (b"+", True), (b"B", True)]
    for chunk, sent in cases:
        extra.write(chunk)
        time.sleep(0.3)
    assert rig.sim.wait_raw(uih(3, b"B"))
    got = [info for a, c, info in list(rig.sim.frames) if a == 0x0F and c == 0xEF]
    assert got == [chunk for chunk, sent in cases if sent]
    assert rig.output().count("BREAK to Modem") == 2


def test_modem_msc_dv_drop_ends_pppd_once_and_is_answered(rig):
    rig.sim.send_msc(1, 0x8D)
    rig.sim.send_msc(1, 0x0D)
    rig.sim.send_msc(1, 0x0D)
    # Each command got its response on the line: type E1, the DLCI, 0C.
    answer = frame(0x03, 0xEF, bytes.fromhex("E1 05 07 0C"))
    assert wait_until(lambda: bytes(rig.sim.raw).count(answer) == 3, 10)
    assert wait_until(lambda: "killall pppd" in rig.scratch.stub_calls(), 10)
    time.sleep(0.5)
    assert rig.scratch.stub_calls().count("killall pppd") == 1
    assert "MDM-PPP Lost DCD, KILLing pppd?" in rig.log()


def test_a_lost_modem_line_does_not_spin(rig):
    # The modem's end goes away: the read of the line gives nothing more.
    rig.sim.stop()
    rig.line.close()
    assert wait_until(lambda: "Modem line lost" in rig.log(), 10)
    time.sleep(2)
    assert rig.log().count("Modem line lost") == 1
    assert rig.proc.poll() is None


def test_a_corrupt_length_costs_no_following_frame(rig):
    # A head claiming 127 octets with 20 behind it, then good frames half a
    # second apart: each good frame reaches the PPP end.
    ppp = rig.port("/dev/ttyMUXE0")
    rig.sim.write(bytes.fromhex("F9 07 EF FF") + bytes(range(0x20, 0x34)))
    want = b""
    for k in range(9):
        time.sleep(0.5)
        rig.sim.write(uih(1, b"frame %d;" % k))
        want += b"frame %d;" % k
    assert ppp.read_until(want, timeout=15) == want
    assert "Incomplete frame of " in rig.log() or "No terminating HDLC FLAG" in rig.log()


def test_noise_from_the_modem_leaves_a_short_log_with_counts(make_rig):
    rig = make_rig(rate_ms=3000)
    assert rig.wait_pump(), "the pump did not start"
    ppp = rig.port("/dev/ttyMUXE0")
    # 540 kB of noise, with frame heads in it: flags, addresses of every
    # DLCI, lengths of every size.
    rnd = random.Random(78)
    noise = bytearray()
    while len(noise) < 540 * 1024:
        noise += bytes([0xF9, rnd.choice([0x07, 0x0B, 0x17, 0x43]), 0xEF, rnd.randrange(256)])
        noise += rnd.randbytes(rnd.randrange(200))
    for k in range(0, len(noise), 4096):
        rig.sim.write(bytes(noise[k:k + 4096]))
    rig.sim.write(b"\xf9" * 2 + uih(1, b"after the noise"))
    assert ppp.read_until(b"after the noise", timeout=60).endswith(b"after the noise")
    time.sleep(3.5)
    # The next line of each kind carries the count of those held back.
    rig.sim.write(bytes.fromhex("F9 07 EF 07 61 62 63 D4 F9") + bytes.fromhex("F9 07 EF 07 61 62 63 D3 00"))
    assert wait_until(lambda: re.search(r"BAD FCS d4 vs d3 9 bytes \(\d+ more\)", rig.log()), 10), rig.log()[-2000:]
    log = rig.log()
    assert len(log.splitlines()) < 400, len(log.splitlines())
    assert re.search(r"No terminating HDLC FLAG @ \d+ bytes \+1 is \[..\] \(\d+ more\)", log)
