"""The RBE refresher's rig: RbeRefresher.1.cfg bytes as
runtime/include/saltrune/files/rbe_refresher_config.hpp lays them out, the
refresher started and configured by the test as its launcher, and the
names it looks up (the root, channel processes, RTU tasks) served by the
test."""

import calendar
import os
import struct
import time

from .harness import NameServer

# Class selection, bits 28-31 of the word at offset 4.
SELECT_ALL = 0
SELECT = {0: 0x10000000, 1: 0x20000000, 2: 0x40000000, 3: 0x80000000}

# Time-format words.
NO_TIME = 0xFFFF
SPLIT = 0x8000
VIA_RTU = 0xC000

SECONDS_TO_1980 = 315532800


def record(channel, rtu, interval=1, time_format=NO_TIME, time_addr=0xFFFFFFFF, rbe_index=3):
    """One 16-byte RTU record."""
    return struct.pack("<HHiHHI", channel, rtu, interval, rbe_index, time_format, time_addr & 0xFFFFFFFF)


def refresh_config(records, select=SELECT_ALL, table_bytes=None):
    """The file after its version header: the word of table bytes and class
    selection, then the records (table_bytes: another count than theirs)."""
    table = b"".join(records)
    n = len(table) if table_bytes is None else table_bytes
    return struct.pack("<I", (n & 0xFFFFF) | (select & 0xF0000000)) + table


def zone_offset(tz, utc_seconds):
    """Seconds east of UTC under the TZ text tz at that moment, daylight
    saving included (as localtime gives it)."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = tz
    time.tzset()
    try:
        return time.localtime(utc_seconds).tm_gmtoff
    finally:
        if old is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = old
        time.tzset()


def local_seconds(time_format, values):
    """The local seconds a time write stands for (format 1: only modulo
    2^25, and in whole seconds)."""
    fmt = time_format & 7
    if fmt in (1, 2):
        v = values[0] | (values[1] << 16) if time_format & SPLIT else values[0]
        return v // 100 if fmt == 1 else v + SECONDS_TO_1980
    y, mo, d, h, mi, s = values
    return calendar.timegm((y + 1900, mo, d, h, mi, s))


class Names:
    """The root and channel processes as the refresher finds them: the root
    names "Channel%02d" for each channel added, each channel its own table
    ("DBM", "Rtu%05d"). Tables may change while the refresher runs."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.root = scratch.root_server({})
        self.channels = {}

    def channel(self, number, names=None):
        srv = NameServer(names or {})
        self.scratch.servers.append(srv)
        self.channels[number] = srv
        self.root.names["Channel%02d" % number] = srv.id
        return srv


class Refresher:
    """A running RbeRefresher configured with body (see refresh_config)."""

    def __init__(self, scratch, program, body, level="6", env=None, expect_configured=True):
        self.scratch = scratch
        self.module = scratch.start(program, service="RbeRefresher", level=level, logname="RBE_REFR", env=env)
        assert scratch.register(self.module) is not None, self.module.log()
        path = scratch.write_config("RbeRefresher.1.cfg", 1, 1, body)
        reply = scratch.configure(self.module, path)
        assert reply is not None or not expect_configured, self.module.log()

    def request(self, cmd, payload=b"", **kw):
        return self.module.request(cmd, payload, **kw)
