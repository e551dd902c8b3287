"""Builds UFF containers for the compiler's tests: a 128-byte header, the
directory and the objects, sealed with the container CRC."""
import struct

HEADER = 128
ENTRY = 20


def _crc_table():
    t = []
    for i in range(256):
        c = i << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) if c & 0x8000 else (c << 1)
        t.append(c & 0xFFFF)
    return t


_TABLE = _crc_table()


def crc_kestrow(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc = ((crc << 8) & 0xFFFF) ^ _TABLE[((crc >> 8) ^ b) & 0xFF]
    return crc ^ 0xFFFF


def build(objects, source="test.xml", date="26/12/16 12:00:0", cfgver=b"1",
          build_no=1234, machine=b"KestrowMoltraze", count=None, length_delta=0,
          seal=True):
    """objects: list of (name, bytes) or (name, bytes, offset_override).
    count overrides the header's object count; length_delta is added to the
    header's total length."""
    n = len(objects)
    data_off = HEADER + ENTRY * n
    directory = b""
    blobs = b""
    for obj in objects:
        name, blob = obj[0], obj[1]
        off = data_off + len(blobs)
        if len(obj) > 2:
            off = obj[2]
        nb = name.encode() if isinstance(name, str) else name
        directory += nb[:12].ljust(12, b"\0") + struct.pack("<II", len(blob), off)
        blobs += blob
    total = HEADER + len(directory) + len(blobs)
    hdr = bytearray(HEADER)
    struct.pack_into("<HI", hdr, 0, 3, total + length_delta)
    src = source.encode()[:31]
    hdr[6:6 + len(src)] = src
    d = date.encode()[:17]
    hdr[38:38 + len(d)] = d
    hdr[55:55 + len(cfgver[:6])] = cfgver[:6]
    struct.pack_into("<H", hdr, 61, build_no)
    hdr[63:63 + len(machine[:16])] = machine[:16]
    struct.pack_into("<I", hdr, 79, n if count is None else count)
    image = bytearray(bytes(hdr) + directory + blobs)
    if seal:
        crc = crc_kestrow(bytes(image))  # tag and CRC bytes are still zero
        image[83:87] = b"mltz"
        struct.pack_into("<H", image, 87, crc)
    return bytes(image)


# Object helpers for the common objects.

def system_obj(number=1, name="UNIT", login="admin", password="secret", date=0, banner=None):
    b = struct.pack("<H", number) + name.encode()[:14].ljust(14, b"\0") + \
        login.encode()[:14].ljust(14, b"\0") + password.encode()[:9].ljust(9, b"\0") + bytes([date])
    if banner is not None:
        b += struct.pack("<I", len(banner)) + banner
    return b


def port_obj(baud=9600, parity=0, data=8, stop=1, rx=512, tx=512, wup=-1, wdown=-1):
    return struct.pack("<IHHHhhhh", baud, parity, data, stop, rx, tx, wup, wdown)


def mastchan_obj(name="CHAN1", type_=0, auto=1, timeout=1000, bcast=0, interpoll=0,
                 period=5, recover=30, entries=()):
    table = b"".join(struct.pack("<HH", r, p) for r, p in entries)
    return name.encode()[:16].ljust(16, b"\0") + struct.pack("<hBHHHIH", type_, auto, timeout, bcast,
                                                            interpoll, period, recover) + \
        struct.pack("<I", len(table)) + table


def tcp_circuit_obj(ip=(127, 0, 0, 1), port=502, ttl=60):
    return struct.pack("<H", 10) + bytes(ip) + struct.pack("<HI", port, ttl)


def rtu_obj(name="RTU1", address=1, protocol=14, retries=2, status=0, rbe=0, polls=b"", extra=b""):
    return name.encode()[:16].ljust(16, b"\0") + struct.pack("<HHHHHI", address, protocol, retries, status,
                                                            rbe, len(polls)) + polls + extra


def modbus_poll(source, fmt, count, db):
    """One 7-byte Modbus poll record of an RTU object."""
    return struct.pack("<HBHH", source, fmt, count, db)


def rtdb_obj(fields):
    """fields: (count, UFF type code, start address) per entry."""
    table = b"".join(struct.pack("<HHH", c, t, a) for c, t, a in fields)
    return struct.pack("<I", len(table)) + table


def serial_circuit_obj(port=1, secondary=-1, redundancy=0):
    """A DIRECT serial circuit (type 0): primary and secondary COM, redundancy."""
    return struct.pack("<hhhh", 0, port, secondary, redundancy)


def mbplus_circuit_obj(path=(1, 0, 0, 0, 0)):
    """A Modbus Plus circuit (type 11): the five routing bytes."""
    return struct.pack("<H", 11) + bytes(path)[:5].ljust(5, b"\0")


def tags_obj(tags, width=32):
    """A tag-name object ("tags" + channel, circuit, RTU): (address word,
    name) per tag; the word carries the address in its low 18 bits and may
    carry the point type in bits 26 to 30. Names are NUL-padded to width."""
    table = b"".join(struct.pack("<I", word) + name.encode()[:width].ljust(width, b"\0") for word, name in tags)
    return struct.pack("<I", len(table)) + table


def dh232_circuit_obj(port=1, station=1, rx_ms=500, max_msg=3, poll_ms=500, max_poll=3, demark=0, checksum=0,
                      driver=0, link=None):
    """A Data Highway RS-232 circuit (type 13) on COM port: driver type
    (bit 0: CRC-16), own station, time-outs and counts, checksum mode (0
    LRC/BCC, else CRC). link given (0 full, else half duplex): the 386-104
    form with its link byte after the station."""
    head = struct.pack("<HBB", 13, driver, station)
    if link is not None:
        head += bytes([link])
    return head + struct.pack("<HHHHHHB", port, rx_ms, max_msg, poll_ms, max_poll, demark, checksum)


def dhplus_circuit_obj(station=1, tx_ms=100, rx_ms=500, reset_ms=1000, baud=0, options=(0,) * 8, driver=1):
    """A DH+ circuit (type 12): driver type, own station, three time-outs,
    baud code and eight option bytes (duplicate check, diagnostics, offline
    RTUs, 32k map, remote addresses, multiple on token, global data, 512-byte
    buffers)."""
    return struct.pack("<HBBHHHB", 12, driver, station, tx_ms, rx_ms, reset_ms, baud) + bytes(options)[:8].ljust(8, b"\0")


def tcp_list_circuit_obj(servers, port=0, delay=60, type_=114):
    """A TCP server-list circuit: type 114 (DF1 over TCP, port = the slot)
    or 110 (plain, port = the server port); connect delay in seconds; each
    server (ip tuple, interface name of at most 8 characters)."""
    table = b"".join(bytes(ip) + name.encode()[:8].ljust(9, b"\0") for ip, name in servers)
    return struct.pack("<HIHI", type_, delay, port, len(table)) + table


def df1_poll(address, form, kind, read, points, db):
    """One DF1 poll record of an RTU object: 20-byte address text, address
    form, data kind, element count, point count, point-database address."""
    return address.encode()[:20].ljust(20, b"\0") + struct.pack("<BBHHH", form, kind, read, points, db)


# DNP3 (DnpPoller, protocols 130 serial and 131 TCP/IP).

def dnp_poll(group, variation, start, stop):
    """One 6-byte DNP3 object-range record: group, variation, first point
    (-1: stop is a count from 0), last point (0: all points)."""
    return struct.pack("<BBhH", group, variation, start, stop & 0xFFFF)


def dnp_block(master=3, link_period=0, bases=(0,) * 6, events=(0,) * 4, iin=0, session_flags=0):
    """The 60 bytes behind the DNP3 records: master address, link-status
    period (ms), a reserved word, the point-database bases of binary inputs,
    binary outputs, analog inputs, analog outputs, counters and frozen
    counters, the EVENTS points of binary input, analog input, counter and
    frozen counter events, the IIN point, an unused word and the session
    flags (the auto-request mask)."""
    return struct.pack("<14IHH", master, link_period, 0, *bases, *events, iin, 0, session_flags)


# Siemens S7 (S7Poller, protocols 299 S7-200, 300 S7-300, 301 S7-400).

def s7_poll(item, fmt, db, start, count, point, skip_reg=0, skip_mode=0, trigger=0, match=0, status=0):
    """One 22-byte S7 item record (the RTU file carries it unchanged): area
    code, data format, DB number or SZL id, start, count, first point, skip
    point, skip mode, trigger-reset mode, match value, status point."""
    return struct.pack("<HHHHhIHBBHH", item, fmt, db, start, count, point, skip_reg, skip_mode, trigger, match, status)


def s7_block(rack=0, slot=2, pdu=0, local=b"", remote=b"", speed=0):
    """The 20 bytes behind the S7 items: rack, slot, max PDU, the two
    5-character TSAP (routing) texts, speed code, a spare word."""
    return struct.pack("<HHH", rack, slot, pdu) + local.ljust(5, b"\0") + remote.ljust(5, b"\0") + \
        struct.pack("<HH", speed, 0)


# BACnet/IP (BacnetPoller, protocol 205).

def bacnet_poll(otype, prop, instance, point, result_register=0):
    """One 22-byte property record (the RTU file carries it unchanged):
    object type, property, object instance, the point that takes the value,
    two unused words, and the result register (0: none)."""
    return struct.pack("<HHHIIII", otype, prop, instance, point, 0, 0, result_register)


def bacnet_block(device_id, own_id):
    """The 8 bytes behind the property records: the device's instance and
    the gateway's own device instance."""
    return struct.pack("<II", device_id, own_id)
