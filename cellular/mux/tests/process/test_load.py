"""PPP data through a running MuxU while the test keeps the daemon's CPUs
busy: the writer never waits for the reader, so every buffer on the way
fills, the reader pauses now and then, and the loop-back through the modem
simulator still gives back every octet, in order."""

import os
import select
import subprocess
import sys
import threading
import time

import pytest

from saltrune_test.harness import wait_until

SIZE = 256 * 1024
PAUSE_EVERY = 64 * 1024
PAUSE = 3.0


@pytest.fixture
def load():
    """Busy loops on the first two CPUs the test may use; the daemon is
    pinned beside them."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                              preexec_fn=lambda: os.sched_setaffinity(0, cpus)) for _ in range(2 * len(cpus))]
    yield cpus
    for p in procs:
        p.kill()
        p.wait()


def flood(fd, data, done):
    """Writes everything as fast as the line takes it."""
    view = memoryview(data)
    while view and not done.is_set():
        _, w, _ = select.select([], [fd], [], 0.2)
        if w:
            try:
                view = view[os.write(fd, view[:4096]):]
            except BlockingIOError:
                pass


def test_ppp_loop_back_under_load_loses_no_octet(make_rig, load):
    rig = make_rig()
    assert rig.wait_pump(), "the pump did not start"
    os.sched_setaffinity(rig.proc.pid, load)
    for pair in rig.pairs:
        os.sched_setaffinity(pair.proc.pid, load)
    ppp = rig.port("/dev/ttyMUXE0")
    data = bytes((k * 7 + k // 251) & 0xFF for k in range(SIZE))
    done = threading.Event()
    writer = threading.Thread(target=flood, args=(ppp.fd, data, done), daemon=True)
    writer.start()
    got = bytearray()
    last = time.monotonic()
    pause_at = PAUSE_EVERY
    while len(got) < SIZE and time.monotonic() - last < 30:
        if len(got) >= pause_at:
            # pppd busy elsewhere: the PPP end is not read for a while.
            pause_at += PAUSE_EVERY
            time.sleep(PAUSE)
            last = time.monotonic()
        r, _, _ = select.select([ppp.fd], [], [], 0.2)
        if r:
            try:
                chunk = os.read(ppp.fd, 65536)
            except BlockingIOError:
                continue
            got += chunk
            last = time.monotonic()
    done.set()
    writer.join(timeout=5)
    first_bad = next((k for k, (a, b) in enumerate(zip(got, data)) if a != b), None)
    assert (len(got), first_bad) == (SIZE, None), f"{len(got)} of {SIZE} octets back, first wrong at {first_bad}"
    assert rig.sim.unsent == 0 and rig.sim.pending() == 0
    assert rig.sim.bad_frames == 0


def loop_back(port, data, bound=60.0):
    """Writes the data at the port and reads it back; what came."""
    done = threading.Event()
    writer = threading.Thread(target=flood, args=(port.fd, data, done), daemon=True)
    writer.start()
    got = bytearray()
    deadline = time.monotonic() + bound
    while len(got) < len(data) and time.monotonic() < deadline:
        r, _, _ = select.select([port.fd], [], [], 0.2)
        if r:
            try:
                got += os.read(port.fd, 65536)
            except BlockingIOError:
                pass
    done.set()
    writer.join(timeout=5)
    return bytes(got)


def test_an_unread_port_holds_back_its_own_channel_only(make_rig):
    rig = make_rig()
    assert rig.wait_pump(), "the pump did not start"
    # NMEA sentences pile up on DLCI 4 while nobody reads its port.
    nmea = b"".join(b"$GPGGA,%06d,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n" % k for k in range(3000))
    rig.sim.send_uih(4, nmea)
    # The daemon asks the modem to wait on DLCI 4; PPP goes on meanwhile.
    assert wait_until(lambda: (4, True) in rig.sim.flow_commands, 30), rig.sim.flow_commands
    ppp = rig.port("/dev/ttyMUXE0")
    data = bytes((k * 13) & 0xFF for k in range(32 * 1024))
    assert loop_back(ppp, data) == data
    # Read at last, the NMEA port gets every sentence in order.
    reader = rig.port("/dev/obncomm89")
    got = reader.read_until(b"$GPGGA,002999", timeout=60) + reader.read_quiet(1.0)
    assert got == nmea, (len(got), len(nmea))
    assert (4, False) in rig.sim.flow_commands
    assert "DLCI_4 reader behind" in rig.log()
