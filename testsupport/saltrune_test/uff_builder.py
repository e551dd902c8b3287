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


def vnames_obj(pod, password, aliases):
    """An alias table ("vnames<CC><pod>"): the pod's name and password, then
    (register, name, write mode) entries."""
    table = b"".join(struct.pack("<i", reg) + name.encode().ljust(20, b"\0") + struct.pack("<I", mode)
                     for reg, name, mode in aliases)
    return pod.encode().ljust(33, b"\0") + password.encode().ljust(9, b"\0") + struct.pack("<I", len(table)) + table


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


# FinsPoller (protocol 174): Omron command records and the FINS block.

def fins_poll(code, start, count, db, points=None, kind=4, flags=0, end_code_at=0):
    """One 16-byte Omron command record: function code, device start and
    count, conversion flags (bit 0 swap bytes, bit 1 swap words), database
    start and points (the count unless given), data kind, end-code address."""
    return struct.pack("<HHHBBHHHH", code, start, count, flags, 0, db, count if points is None else points, kind,
                       end_code_at)


def fins_block(dna=0, da2=0, sna=0, node=0, reserved=0):
    """The FINS block after the records: destination network and unit,
    source network, the gateway's own FINS node, a reserved word."""
    return struct.pack("<5H", dna, da2, sna, node, reserved)


# RocPoller (protocol 240): opcode records and the route block.

def roc_poll(op, params="", count=0, r32=0, rint=0, rstr=0, dbl=0, skip_reg=0, skip_test=0, skip_adj=0, skip_val=0,
             result=0, helper=0, comment=""):
    """One 78-byte opcode record."""
    p = params.encode() if isinstance(params, str) else params
    return struct.pack("<HH32sHHHHHHBBHH24s", op, helper, p.ljust(32, b"\0")[:32], count, r32, rint, rstr, dbl,
                       skip_reg, skip_test, skip_adj, skip_val, result, comment.encode().ljust(24, b"\0")[:24])


def roc_route(host=(1, 0), hops=()):
    """The route block: the host's (unit, group), up to three store-and-
    forward hops (unit, group), a spare word."""
    route = list(host)
    for h in hops:
        route += list(h)
    return bytes(route + [0] * (8 - len(route))) + struct.pack("<H", 0)


# SrtpPoller (protocol 120): memory range records.

def srtp_poll(sel, start, count, db, swap_bytes=0, swap_words=0, status=0, trigger=0, trigger_value=0):
    """One 16-byte record: segment selector, reference address and count,
    byte and word swaps, database start, status address, trigger address
    and value."""
    return struct.pack("<HHHBBHHHH", sel, start, count, swap_bytes, swap_words, db, status, trigger, trigger_value)


# TanoPoller (protocols 280-282): message records.

def tano_poll(fn, b2, db, dtype, count, fmt=0, flags=0, trigger=0, trigger_value=0, status=0):
    """One 20-byte record: function, frame byte 2, value format, flags,
    database start, data type, count, trigger address and value, status
    address."""
    return struct.pack("<10H", fn, b2, fmt, flags, db, dtype, count, trigger, trigger_value, status)


# TotalflowPoller (protocols 270, 271): register records and the station block.

def totalflow_poll(op, params, cnt=0, r32=0, ints=0, strs=0, help=0, double=0, skip=0, test=0, adjust=0, skipval=0,
                   result=0):
    """One 54-byte register record."""
    return struct.pack("<HH32sHHHHHHBBHH", op, help, params.encode(), cnt, r32, ints, strs, double, skip, test,
                       adjust, skipval, result)


def totalflow_block(read=b"RDCD", write=b"WRCD", link=0, baud=9600, flocomp=3, compressed=0):
    """The station block of a protocol-270 RTU: read and write secure codes,
    wake-up link time (s) and baud rate, FloComp type, compressed messages."""
    return struct.pack("<5s5sBIHH", read, write, link, baud, flocomp, compressed)


def totalflow_slot(slot, comms=b""):
    """What a protocol-271 RTU adds to the station block: the slot number
    for ${SLOT} and the DB2 comms name (at most 10 characters)."""
    return struct.pack("<H11s", slot, comms)

# Host-link objects: terminal servers and clients, UDP gateways and router,
# the multiplexer and the dial backup.

def _text(s, width):
    """A NUL-padded text field; s may be bytes or str, cut to width."""
    b = s.encode() if isinstance(s, str) else bytes(s)
    return b[:width].ljust(width, b"\0")


def ttyserver_obj(port, service=0, ttl=30):
    """A terminal server: service (7 printer, 8 DF1 half duplex, 9 DF1 full
    duplex, else terminal server), TCP port, connection time to live (s)."""
    return struct.pack("<hHH", service, port, ttl)


def tsport_obj(ports=(), bufsize=256, demark=20, timeout=1500, pic=None):
    """A terminal server's port group: one byte per port (a COM number, or
    0x80 | n for /dev/ttyS<n>, 0xC0 | n for ttyMUX<n>), or with pic the
    board's PIC modem record (twelve words: COM, UART mode, speed, carrier
    mode, soft de-key, rx LSB first, invert rx, demodulator lock, frame
    size, rx idle count, tx LSB first, invert tx)."""
    head = struct.pack("<hhh", bufsize, demark, timeout)
    if pic is not None:
        return head + struct.pack("<i12H", -1, *pic)
    return head + struct.pack("<i", len(ports)) + bytes(ports)


def tsmodbus_obj(protocol, defrag=None):
    """A terminal server's Modbus/TCP translator: 1 ASCII, 2 RTU on the
    line; defrag (ms) given sets bit 7 and carries the timer."""
    if defrag is None:
        return struct.pack("<HH", protocol, 0)
    return struct.pack("<HH", protocol | 0x80, defrag)


def revtnet_obj(com, bufsize=512, demark=50, reconnect=10, at_ok=0, dtr=0, mode=0, ttl=None):
    """A terminal client: COM (0x80 | n for /dev/ttyS<n>), buffer, demarcation
    (ms), reconnection delay (s), OK to AT commands (bit 1: with line feed),
    DTR follows the link, operating mode; ttl given makes the 13-byte form."""
    b = struct.pack("<BBHHHBBB", com, 0, bufsize, demark, reconnect, at_ok, dtr, mode)
    return b if ttl is None else b + struct.pack("<H", ttl)


def hc_obj(port, hosts, dial="", connect="CONNECT", failure="NO CARRIER", drop=0, messages=0, delay=10):
    """A terminal client's host table: dialling string, connect and failure
    messages, drop mode (0 never, 1 "+++", 2 DCD low, 3 either), message
    mode (bits 0-1: 0 none, 1 serial, 2 serial and TCP; bit 2 line feed),
    adaptor delay (s), host TCP port, hosts as (ip tuple, adaptor name)."""
    table = b"".join(bytes(ip) + _text(name, 9) for ip, name in hosts)
    return _text(dial, 30) + _text(connect, 16) + _text(failure, 16) + \
        struct.pack("<HHIH", drop, messages, delay, port) + struct.pack("<I", len(table)) + table


def udpgtwy_obj(port, ip=(127, 0, 0, 1), path=0, service=0, domain="", text_header=0, crlf=0, size=0, crc=0,
                spare1=0, spare2=0, source_port=0):
    """A UDP gateway: service, packet path (0 async to UDP, 1 UDP to async,
    2 master pair, 4 responder pair), peer (or bound) address and port,
    header text, the four framing words, spares (spare 2 non-zero: framed,
    bit 1: clock following too) and source port."""
    return struct.pack("<HH", service, path) + bytes(ip) + struct.pack("<H", port) + _text(domain, 65) + \
        struct.pack("<BBHHBBH", text_header, crlf, size, crc, spare1, spare2, source_port)


def mcport_obj(ports, bufsize=1024, demark=20, maskout=0):
    """A UDP gateway's port group: buffer, demarcation (ms), mask-out size,
    one byte per port (a COM number, or 0x80 | n for /dev/ttyS<n>)."""
    return struct.pack("<hhhi", bufsize, demark, maskout, len(ports)) + bytes(ports)


def udprout_obj(iface, ip, port, outputs, back=0, descriptions=False):
    """A UDP router: input interface, address and port, forwarding back;
    outputs as (interface, ip tuple, port, multicast ttl, filter mode, mask
    size[, description]); with descriptions each record carries 32 more
    bytes of text (flag bit 8)."""
    table = b""
    for o in outputs:
        table += _text(o[0], 15) + bytes(o[1]) + struct.pack("<HHBH", o[2], o[3], o[4], o[5])
        if descriptions:
            table += _text(o[6] if len(o) > 6 else "", 32)
    flags = (back & 0xFF) | (0x100 if descriptions else 0)
    return _text(iface, 15) + bytes(ip) + struct.pack("<HHI", port, flags, len(table)) + table


def muxmangr_obj(com, hosts, service=0, bufsize=512, demark=30, tx_delay=0):
    """A multiplexer: service, shared COM (0x80 | n: Linux device), buffer,
    demarcation and transmit delay (ms); hosts as (COM, protocol, key
    position, key minimum, key maximum, buffer length, comment)."""
    table = b"".join(struct.pack("<BBBBBH", c, p, pos, lo, hi, ln) + _text(note, 67) + b"\0\0"
                     for c, p, pos, lo, hi, ln, note in hosts)
    return struct.pack("<hHhhhI", service, com, bufsize, demark, tx_delay, len(table)) + table


def dialfallbk_obj(com, channels, service=0, max_msg=1024, min_msg=1, demark=100, byte1=-1, byte2=-1, routed=None):
    """The dial backup: service, COM, message bounds, demarcation (ms), two
    demarcation bytes (-1 none), channels as (number, enabled); routed given
    as (COM, header text, CR LF, size, CRC, spare) adds the routed port."""
    table = b"".join(struct.pack("<HH", n, 1 if on else 0) for n, on in channels)
    b = struct.pack("<hhHHHhhI", service, com, max_msg, min_msg, demark, byte1, byte2, len(table)) + table
    if routed is not None:
        rcom, header, crlf, size, crc, spare = routed
        b += struct.pack("<h", rcom) + _text(header, 65) + struct.pack("<HHHH", crlf, size, crc, spare)
    return b

# Allen-Bradley DF1 family (Df1Poller, CspPoller, Plc2Poller).

def df1_poll_old(address, form, kind, read, db):
    """One DF1 poll record in the old 26-byte form (the compiler without
    DF1_NEWPOLLTBL): no point count, the master takes the read count."""
    return address.encode()[:20].ljust(20, b"\0") + struct.pack("<BBHH", form, kind, read, db)


def df1_tcp_circuit_obj(ip=(127, 0, 0, 1), slot=0, ttl=60):
    """A DF1 TCP circuit (type 14): PCCC over EtherNet/IP to the fixed port
    44818, the PLC's backplane slot in place of the port."""
    return struct.pack("<H", 14) + bytes(ip) + struct.pack("<HI", slot, ttl)


# Allen-Bradley Logix (CipPoller).

def cip_poll(tag, ctype, read, points, at, trig=(0, 0, 0), size_at=0):
    """One 59-byte Logix tag record: tag name, CIP type, element count,
    point count, point address, poll trigger (point, mode, compare value)
    and the reply-size point."""
    return tag.encode()[:40].ljust(41, b"\0") + struct.pack("<HHHI4H", ctype, read, points, at, *trig, size_at)


def logix_params(plc_type="CONLGX", path=1, flight=1, vendor=0):
    """The Logix parameter block after the tag records: PLC type name,
    backplane path (slot + 1, 0 none), requests in flight, originator
    vendor id, a spare word."""
    return plc_type.encode()[:8].ljust(8, b"\0") + struct.pack("<HHHH", path, flight, vendor, 0)

# SOS (SosPoller): the command table of a Modbus RTU.

def sos_record(poll, trig=0, trig_val=0, tx_byte=0, nbytes=0, src=0, control=0, extra=0, sav=0):
    """One 18-byte SOS record: poll, trigger point and value, patch (byte
    position, byte count, source point), control, extra, status point."""
    return struct.pack("<9H", poll, trig, trig_val, tx_byte, nbytes, src, control, extra, sav)


def sos_obj(records):
    """An SOS table object ("sos" + channel, circuit, RTU in four digits)."""
    table = b"".join(records)
    return struct.pack("<I", len(table)) + table


# MELSEC (MelsecPoller): device polls and the parameter block of an RTU object.

MELSEC_FRAME_3E, MELSEC_FRAME_4E = 7, 8


def melsec_poll(device, number, count, point, command=0x401, skip_reg=0, skip_test=0, skip_value=0, code_reg=0):
    """One 24-byte device poll: device name, first device number, count,
    command, first point, skip register, test and value, end-code point."""
    return device.encode().ljust(4, b"\0") + struct.pack("<IhHHHHHHH", number, count, command, point, skip_reg,
                                                         skip_test, skip_value, 0, code_reg)


def melsec_extension(frame=MELSEC_FRAME_3E, network=0, pc=0xFF, io=0x03FF, model="Q03", range_=0, format_=0):
    """The 28-byte parameter block after the polls: PLC model, request
    destination module I/O, range, frame type, format, network, PC number."""
    return model.encode()[:4].ljust(4, b"\0") + struct.pack("<iiiiii", io, range_, frame, format_, network, pc)


# Valmet Series 5 (ValmetPoller): operation records and the parameter block of an RTU object.

def series5_poll(function, start, count, address):
    """One 8-byte operation record: function word, start, count, first point."""
    return struct.pack("<HHHH", function, start, count, address)


def series5_extra(reply_count=0, select=0, execute=0, status_base=0):
    """The 22-byte parameter block after the records: reply-count point, DO
    select and execute codes, status base."""
    return struct.pack("<HHH4sH10s", reply_count, select, execute, b"", status_base, b"")

def dumprt_obj(interval_s, classes, rtus=()):
    """An RBE refresh object ("dumprt" + instance), long form: refresh
    interval in seconds, the RBE class 0-3 (99: all four), then the RTU
    count (0: every RTU that reports by exception) and (channel, RTU) pairs."""
    return struct.pack("<HHH", interval_s, classes, len(rtus)) + b"".join(struct.pack("<HH", c, r) for c, r in rtus)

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
