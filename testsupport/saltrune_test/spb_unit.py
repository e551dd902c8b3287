"""UFF objects of the Sparkplug publisher ("sparkpubl") and of the
store-and-forward module ("storeforwd"), as the compiler reads them, for
whole-unit tests."""
import struct


def _pairs(rtus):
    return struct.pack("<H", 2 * len(rtus)) + b"".join(struct.pack("<HH", ch, rtu) for ch, rtu in rtus)


def uff_sparkpubl_object(brokers, rtus=(), rbe=1, pace_ms=1500, group="G", state_topic="", node_cmds=1,
                         device_cmds=1, device_files=1, only_tagged=0, account="NULL", password="", port=1883,
                         keepalive=60, connect_delay=15):
    """The 660-byte record, the (channel, RTU) list (empty: every RTU
    flagged for report by exception) and the broker table."""
    rec = struct.pack("<HIHHH64s64sH256s256sHHH", rbe, pace_ms, node_cmds, device_cmds, device_files,
                      group.encode(), state_topic.encode(), only_tagged, account.encode(), password.encode(),
                      port, keepalive, connect_delay)
    assert len(rec) == 660
    urls = b"".join(struct.pack("128s", b.encode()) for b in brokers)
    return rec + _pairs(rtus) + struct.pack("<i", len(urls)) + urls


def uff_storeforwd_object(process, rtus=(), port=0, constantly=0, rbe=1, pacing_s=1, tagged_only=0,
                          storage="/tmp/sdcard1/", days=7, delivery=2, script="", qos=0, fmt=0):
    """The 229-byte record and the (channel, RTU) list."""
    rec = struct.pack("<H16sHHIH64sHH129sHH", constantly, process.encode(), port, rbe, pacing_s, tagged_only,
                      storage.encode(), days, delivery, script.encode(), qos, fmt)
    assert len(rec) == 229
    return rec + _pairs(rtus)
