"""The router's file as the compiler writes it, and the module started on it."""

import os
import struct
import time

from saltrune_test.harness import program_path


def field(text):
    return text.encode().ljust(16, b"\0")[:15] + b"\0"


def router_file(iface, addr, port, outputs, forward_back=0):
    """outputs: (interface, address, port, ttl, filter, value)."""
    body = field(iface) + field(addr) + struct.pack("<iii", port, forward_back, len(outputs))
    for o_iface, o_addr, o_port, ttl, filt, value in outputs:
        body += field(o_iface) + field(o_addr) + struct.pack("<iiii", o_port, ttl, filt, value)
    return body


def start_router(scratch, body, name="UdpRouter01", wait_open=True):
    path = scratch.write_config(name + ".1.cfg", 1, 1, body)
    m = scratch.start(program_path("UDP_ROUTER"), service=name, level="6", logname="UDPRTR01")
    assert scratch.register(m) is not None, m.log()
    assert scratch.configure(m, path) is not None, m.log()
    log = scratch.path("/tmp/%s.log" % name)
    if wait_open:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and "opened\n" not in startup_log(log):
            time.sleep(0.02)
        assert "opened\n" in startup_log(log), (startup_log(log), m.log())
    return m, log


def startup_log(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""
