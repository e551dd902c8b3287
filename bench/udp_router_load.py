#!/usr/bin/env python3
"""Datagrams per second that UdpRouter forwards from its input to 1 and to
8 outputs, beside a socat UDP relay doing the single-output job, all on the
loopback of a network namespace of its own (run under unshare --net --ipc
--map-root-user).

Environment: UDP_ROUTER. Prints the rates; they are not judged."""

import argparse
import os
import select
import socket
import struct
import subprocess
import threading
import time

from saltrune_test.harness import Scratch, program_path, wait_until

IN_PORT, OUT_BASE, RELAY_IN, RELAY_OUT = 5100, 6100, 5200, 6200
SIZE = 64


def field(text):
    return text.encode().ljust(16, b"\0")[:15] + b"\0"


def router_file(outputs):
    body = field("lo") + field("127.0.0.1") + struct.pack("<iii", IN_PORT, 1, outputs)
    for k in range(outputs):
        body += field("lo") + field("127.0.0.1") + struct.pack("<iiii", OUT_BASE + k, 0, 0, 0)
    return body


class Counter:
    """Counts datagrams on a port until told to stop; notes the last arrival."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.count = 0
        self.last = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            r, _, _ = select.select([self.sock], [], [], 0.05)
            while r:
                try:
                    self.sock.recv(4096)
                except BlockingIOError:
                    break
                self.count += 1
                self.last = time.monotonic()

    def close(self):
        self.stop.set()
        self.thread.join(2)
        self.sock.close()


def blast(port, seconds):
    """Sends for the given time, a short pause now and then so that the
    receiving side is measured rather than the socket buffers' overflow."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = bytes(range(SIZE))
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        for _ in range(64):
            s.sendto(payload, ("127.0.0.1", port))
        sent += 64
        time.sleep(0.0005)
    s.close()
    return sent, start


def measure(port, counters, seconds):
    sent, start = blast(port, seconds)
    # Bounded wait for the tail: ends as soon as nothing more arrives.
    seen = -1
    while sum(c.count for c in counters) != seen:
        seen = sum(c.count for c in counters)
        time.sleep(0.2)
    last = max((c.last for c in counters if c.last), default=start + seconds)
    elapsed = max(last - start, 1e-6)
    per_output = [c.count for c in counters]
    return sent, per_output, elapsed


def run_router(scratch, outputs, seconds):
    counters = [Counter(OUT_BASE + k) for k in range(outputs)]
    path = scratch.write_config("UdpRouter%02d.1.cfg" % outputs, 1, 1, router_file(outputs))
    m = scratch.start(program_path("UDP_ROUTER"), service="UdpRouter%02d" % outputs, level="4",
                      logname="UDPRTR%02d" % outputs)
    try:
        if scratch.register(m) is None or scratch.configure(m, path) is None:
            raise SystemExit("UdpRouter did not start: %s" % "\n".join(m.log()))
        log = scratch.path("/tmp/UdpRouter%02d.log" % outputs)
        if not wait_until(lambda: os.path.exists(log) and "opened\n" in open(log).read(), 5):
            raise SystemExit("UdpRouter did not open: %s" % "\n".join(m.log()))
        sent, per_output, elapsed = measure(IN_PORT, counters, seconds)
    finally:
        m.stop()
        for c in counters:
            c.close()
    rate = min(per_output) / elapsed
    print("UdpRouter %d output%s: %d datagrams/s to each (%d sent, per output %s, %.2f s)" % (
        outputs, "" if outputs == 1 else "s", rate, sent, per_output, elapsed))
    return rate


def run_socat(seconds):
    c = Counter(RELAY_OUT)
    p = subprocess.Popen(["socat", "-u", "UDP4-RECV:%d,bind=127.0.0.1,rcvbuf=4194304" % RELAY_IN,
                          "UDP4-SENDTO:127.0.0.1:%d" % RELAY_OUT], stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.2)
        sent, per_output, elapsed = measure(RELAY_IN, [c], seconds)
    finally:
        p.terminate()
        p.wait(5)
        c.close()
    print("socat relay 1 output: %d datagrams/s (%d sent, %d relayed, %.2f s)" % (
        per_output[0] / elapsed, sent, per_output[0], elapsed))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0, help="sending time of each run")
    args = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scratch = Scratch()
    try:
        run_router(scratch, 1, args.seconds)
        run_router(scratch, 8, args.seconds)
        run_socat(args.seconds)
    finally:
        scratch.close()


if __name__ == "__main__":
    main()
