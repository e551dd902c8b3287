"""Start-up with a bad table, and the statistics block in a status
channel's database found through the root."""

import struct

from saltrune_test.harness import wait_until
from saltrune_test import scan as sr
from saltrune_test.scan import ACTIVE, STATUS


def test_cut_table_ends_with_a_clear_error(make_channel):
    body = struct.pack("<I", 64) + sr.rtu_record(1)  # four RTU records announced, one there
    ch = make_channel([], [], body=body)
    assert ch.scan.wait_exit(5) == 1
    log = "\n".join(ch.scan.log())
    assert "Scan table cut short" in log and "Scanner RTU entry alloc failed" in log


def test_statistics_block_lands_in_the_status_channel(scratch, make_channel):
    root = scratch.root_server({})
    ch = make_channel([sr.rtu_record(1, status_chan=1, status_rtu=1, status_word=0x81F00000 | 10)],
                      [sr.scan_record(1, 1, 1, ACTIVE | STATUS)])
    root.names["Channel01"] = ch.ns.id
    ch.answer(ch.poll())

    def values():
        r = ch.db.read(1, 10, 5)
        return struct.unpack_from("<5i", r.payload, 12)

    # State code 7 (good), rate 100.0 %, total 1, no failures, no time-outs.
    assert wait_until(lambda: values() == (7, 1000, 1, 0, 0)), (values(), ch.scan.log()[-5:])
    assert "Channel01" in root.asked
