#!/usr/bin/env python3
"""PPP data through MuxU over socat ptys, beside the same data through a
bare socat pty pair at the same settings.

    MuxU   /dev/ttyMUXE0 -> MuxU -> UIH frames on DLCI 1 -> modem simulator
           (loops DLCI 1 back) -> MuxU -> /dev/ttyMUXE0
    peer   pty -> socat -> the same python loop without frames -> pty

Both far ends are the same python reader on a pty, so the gap is the
multiplexer: about 6 octets in 114 of framing, the frame parsing on both
sides and the daemon's select loop. Then the daemon's CPU over --idle
seconds with nothing to carry. Every wait is bounded.

Environment: MUXU. Prints "KB/s" lines and, with --round-json, one contract
line per figure."""

import argparse
import json
import os
import select
import sys
import termios
import threading
import time
import tty

from saltrune_test.devices import PtyPair
from saltrune_test.harness import temp_folder, wait_until
from saltrune_test.mux_rig import MuxRig, Port, SCRIPT


def loop_through(name, port, size, window=4096, chunk=1024, bound=120.0):
    """Seconds to write size octets at the port and read them all back, at
    most window octets in flight: every hop is a single-threaded loop (the
    daemon's pump, socat, the python far end), and a hop that blocks on a
    full line while its other side is full too would stall the run."""
    data = bytes((k * 7) & 0xFF for k in range(size))
    got = bytearray()
    sent = 0
    t0 = time.monotonic()
    while len(got) < size and time.monotonic() - t0 < bound:
        want_w = sent < size and sent - len(got) < window
        r, w, _ = select.select([port.fd], [port.fd] if want_w else [], [], 0.5)
        if w:
            try:
                sent += os.write(port.fd, data[sent:min(size, sent + chunk, len(got) + window)])
            except BlockingIOError:
                pass
        if r:
            try:
                got += os.read(port.fd, 65536)
            except BlockingIOError:
                pass
    seconds = time.monotonic() - t0
    if bytes(got) != data:
        sys.exit(f"{name} loop-back gave {len(got)} of {size} octets, or other octets")
    return seconds


def open_raw(path):
    """A pty end in raw mode at once: a flushing set-up would drop what
    already came."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd, termios.TCSANOW)  # as the simulator sets its end
    return fd


def echo(fd, stop):
    """The peer's far end: what comes goes back, no frames."""
    while not stop.is_set():
        r, _, _ = select.select([fd], [], [], 0.05)
        if not r:
            continue
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            continue
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                select.select([], [fd], [], 0.05)
    os.close(fd)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--round-json", action="store_true")
    args = ap.parse_args()
    say = sys.stderr if args.round_json else sys.stdout
    program = os.environ.get("MUXU")
    if not program:
        sys.exit("MUXU must name the built MuxU")

    # The peer first: a bare pty pair with the echo on its far end.
    folder = temp_folder("cmux-peer-")
    pair = PtyPair(folder)
    stop = threading.Event()
    # Its end ready before the first octet is written.
    t = threading.Thread(target=echo, args=(open_raw(pair.device_end), stop), daemon=True)
    t.start()
    peer_port = Port(pair.master_end)
    peer_s = loop_through("bare pty", peer_port, args.size)
    peer_port.close()
    stop.set()
    t.join(timeout=2)
    pair.close()

    # MuxU in real time (its bring-up takes about half a minute).
    rig = MuxRig(program, SCRIPT, speed=None)
    try:
        if not rig.wait_pump(120):
            rig.show()
            sys.exit("MuxU did not reach its pump")
        ppp = rig.port("/dev/ttyMUXE0")
        mux_s = loop_through("MuxU", ppp, args.size)
        before = cpu_seconds(rig.proc.pid)
        time.sleep(args.idle)
        idle = (cpu_seconds(rig.proc.pid) - before) / args.idle * 100
    finally:
        rig.close()

    kb = args.size / 1024
    project, peer = kb / mux_s, kb / peer_s
    print(f"MuxU PPP loop-back {project:.1f} KB/s ({mux_s:.2f} s for {kb:.0f} KB)", file=say)
    print(f"socat pty loop-back {peer:.1f} KB/s ({peer_s:.2f} s)", file=say)
    print(f"ratio {project / peer:.3f} (MuxU over bare pty)", file=say)
    print(f"MuxU idle CPU {idle:.3f} % over {args.idle:.0f} s", file=say)
    if args.round_json:
        print(json.dumps({"pair": "MuxU PPP loop-back KB/s", "peer_name": "bare socat pty, same echo",
                          "project": round(project, 1), "peer": round(peer, 1),
                          "ratio": round(project / peer, 4), "goal": 0.5, "goal_on": "ratio", "better": "higher",
                          "detail": f"{kb:.0f} KB each way; 6 of 114 octets framing; idle CPU {idle:.3f} %"}))
        print(json.dumps({"pair": "MuxU idle CPU %", "peer_name": "none", "project": round(idle, 3), "peer": None,
                          "ratio": None, "goal": None, "goal_on": "project", "better": "lower",
                          "detail": f"over {args.idle:.0f} s with nothing to carry"}))


if __name__ == "__main__":
    main()
