"""The BACnet master's test network and files: a veth pair whose far end
lives in a network namespace of its own (the BACnet devices' network), the
node-bacnet peers started there, RTU files of BacnetPoller and the channel's
point database. Runs inside a network namespace of the test's own
(unshare --net), so broadcasts stay local."""

import os
import socket
import struct

from saltrune_test import dbm
from saltrune_test.harness import temp_folder
from saltrune_test import uff_builder as ub
from saltrune_test.bacnet_device import (  # noqa: F401  (the tests' names)
    AI, AO, AV, BI, BO, BROADCAST, BV, DEVICE_IP, GATEWAY_IP, MSI, MSV, OBJECT_NAME, PV, STATUS_FLAGS, STRANGER_IP,
    T_BITS, T_BOOLEAN, T_DOUBLE, T_ENUM, T_NULL, T_OCTET, T_REAL, T_SIGNED, T_STRING, T_UNSIGNED, UNITS, Network, Peer,
    device, obj)


# ------------------------------------------------------------------ files
def rtu_file(rtu, name, device_id, own_id, polls, tries=1, pause=0, flags=0x80000000, serial=False, cmd=b""):
    """BacnetPoller%05d.1.cfg: header 1.1, address, name, the 36-byte block,
    the circuit, the 22-byte poll records (object type, property, instance,
    point, 8 unused bytes, result register) and the command table."""
    if serial:
        record = struct.pack("<II", 9, 3) + bytes(range(36))
    else:
        record = struct.pack("<III", 0, 60, 8) + bytes([10, 9, 0, 2]) + struct.pack("<I", 47808)
    table = b"".join(ub.bacnet_poll(t, p, i, point, reg) for t, p, i, point, reg in polls)
    block = struct.pack("<IIIIIIIII", tries, 0, pause, flags, device_id, own_id, 4 + len(record), len(table),
                        len(cmd))
    body = struct.pack("<HHI16s", 1, 1, rtu, name.encode()) + block
    return body + struct.pack("<I", 1 if serial else 3) + record + table + cmd


def channel_dir(nodes, rtus):
    """A channel folder with DBM.1.cfg and the RTU files {rtu: bytes}."""
    d = temp_folder("bacnet-channel-")
    with open(os.path.join(d, "DBM.1.cfg"), "wb") as f:
        f.write(struct.pack("<HH", 1, 1) + dbm.config_body(nodes))
    for rtu, data in rtus.items():
        with open(os.path.join(d, "BacnetPoller%05d.1.cfg" % rtu), "wb") as f:
            f.write(data)
    return d


def read_points(unit, rtu, addr, count, size=4):
    """(raw value bytes, quality) of points of one type (size bytes each)."""
    from saltrune_test.harness import MT_REQUEST, Msg, send_to
    send_to(unit.dbm.qid, Msg(MT_REQUEST, dbm.CMD_READ_TYPED, unit.client.id, struct.pack("<iii", rtu, addr, count)))
    r = unit.client.recv(MT_REQUEST, 5.0)
    assert r is not None and not r.refused, r
    out = []
    off = 12
    for _ in range(count):
        d = struct.unpack_from("<I", r.payload, off)[0]
        out.append((r.payload[off + 4:off + 4 + size], bool(d & dbm.QUALITY)))
        off += 4 + size
    return out


def text(raw):
    return raw.split(b"\0", 1)[0].decode(errors="replace")


def udp_listener(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    s.settimeout(0.2)
    return s
