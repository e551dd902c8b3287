"""Fixtures of the inbound-command process tests: the bridge's process-test
site (mosquitto, the real point database, the scan stand-in, the parent
queue; tests/process/conftest.py, loaded from there, not copied) and an RTU
task stand-in that answers device-command writes."""
import importlib.util
import os
import struct

import pytest

from saltrune_test.harness import Responder

_spec = importlib.util.spec_from_file_location(
    "spb_bridge_process_site", os.path.join(os.path.dirname(__file__), "..", "process", "conftest.py"))
site_support = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(site_support)

broker = site_support.broker
scratch = site_support.scratch
site = site_support.site
sub = site_support.sub

CMD_WRITE_DATA = 0x8001
MSG_REPLY = 0x4000


class RtuTask(Responder):
    """The RTU's protocol task: every CMD_WRITE_DATA is answered with the
    reply flag; writes() gives (RTU, register, count, value words, end block)."""

    def __init__(self):
        super().__init__(lambda m: (m.cmd | MSG_REPLY, struct.pack("<i", 0)) if m.cmd == CMD_WRITE_DATA else None)

    def writes(self):
        out = []
        for m in list(self.got):
            if m.cmd != CMD_WRITE_DATA:
                continue
            w = struct.unpack("<%di" % (len(m.payload) // 4), m.payload)
            out.append((w[0], w[1], w[2], [x & 0xFFFFFFFF for x in w[3:-2]], tuple(w[-2:])))
        return out


@pytest.fixture
def task():
    t = RtuTask()
    yield t
    t.close()
