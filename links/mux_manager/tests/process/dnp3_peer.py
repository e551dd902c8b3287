"""DNP3 link frames from the public description (IEEE 1815 FT3): a header
of eight bytes and its CRC, user data in blocks of 16 bytes each with its
CRC; CRC-16/DNP (reflected polynomial 0xA6BC, initial 0, complemented, low
byte first). Also a pcap of frames for tshark's dnp3 dissector."""

import struct
import subprocess


def crc(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA6BC if c & 1 else c >> 1
    return struct.pack("<H", ~c & 0xFFFF)


def frame(ctl, dest, src, user=b""):
    head = bytes([0x05, 0x64, 5 + len(user), ctl]) + struct.pack("<HH", dest, src)
    out = head + crc(head)
    for k in range(0, len(user), 16):
        block = user[k:k + 16]
        out += block + crc(block)
    return out


# Control bytes: DIR 0x80, PRM 0x40, function in the low nibble.
def link_status_request(dest, src, from_master=False):
    return frame((0x80 if from_master else 0) | 0x49, dest, src)


def link_status(dest, src, from_master=True):
    return frame((0x80 if from_master else 0) | 0x0B, dest, src)


def read_class0(dest, src, seq=1):
    # Unconfirmed user data; transport FIR FIN; application FIR FIN, read, class 0.
    return frame(0xC4, dest, src, bytes([0xC0, 0xC0 | seq, 0x01, 0x3C, 0x01, 0x06]))


def response(dest, src, seq=1):
    return frame(0x44, dest, src, bytes([0xC0, 0xC0 | seq, 0x81, 0x00, 0x00]))


def write_pcap(path, payloads, port=20000):
    """One UDP datagram per payload, to the DNP3 port."""
    def ip_udp(payload):
        udp = struct.pack(">HHHH", 40000, port, 8 + len(payload), 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes([127, 0, 0, 1]),
                         bytes([127, 0, 0, 1]))
        return b"\0" * 12 + b"\x08\x00" + ip + udp
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for k, p in enumerate(payloads):
            pkt = ip_udp(p)
            f.write(struct.pack("<IIII", 1000 + k, 0, len(pkt), len(pkt)) + pkt)


def tshark_links(path, port=20000):
    """Per datagram: (secondary function, destination, source, CRC flagged wrong)."""
    out = subprocess.run(["tshark", "-r", path, "-d", "udp.port==%d,dnp3" % port, "-T", "fields",
                          "-e", "dnp3.ctl.secfunc", "-e", "dnp3.dst", "-e", "dnp3.src",
                          "-e", "dnp3.hdr.CRC.incorrect", "-e", "_ws.expert.message"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    rows = []
    for line in out.stdout.splitlines():
        f = (line.split("\t") + [""] * 5)[:5]
        rows.append((f[0], f[1], f[2], bool(f[3]) or "incorrect" in f[4].lower()))
    return rows
