"""An outside reading of a UFF container, for tests of the programs that
write one: the layout read with struct and the sealed CRC taken with
crcmod's CRC-16/GENIBUS, sharing no code with the system or uff_builder."""
import struct

import crcmod.predefined

HEADER = 128
ENTRY = 20
_genibus = crcmod.predefined.mkCrcFun("crc-16-genibus")


def _text(raw, limit):
    return raw[:limit].split(b"\0", 1)[0].decode("latin-1")


class Uff:
    """The header's fields, the directory as (name, size, offset) and the
    objects by name."""

    def __init__(self, image):
        if len(image) < HEADER:
            raise AssertionError("UFF of %d bytes has no whole header" % len(image))
        self.image = bytes(image)
        (self.version, self.length) = struct.unpack_from("<HI", image, 0)
        self.source = _text(image[6:38], 31)
        self.date = image[38:55].split(b"\0", 1)[0].decode("latin-1")  # all 17 bytes may be text
        self.cfgver = _text(image[55:61], 6)
        (self.build,) = struct.unpack_from("<H", image, 61)
        self.machine = _text(image[63:79], 16)
        (self.count,) = struct.unpack_from("<I", image, 79)
        self.tag = image[83:87]
        (self.crc,) = struct.unpack_from("<H", image, 87)
        self.reserved = image[89:128]
        self.entries = []
        for i in range(self.count):
            at = HEADER + ENTRY * i
            if at + ENTRY > len(image):
                raise AssertionError("directory entry %d lies past the end" % i)
            name = image[at:at + 12].split(b"\0", 1)[0]
            size, offset = struct.unpack_from("<II", image, at + 12)
            self.entries.append((name.decode("latin-1"), size, offset))
        self.objects = {n: self.image[o:o + s] for n, s, o in self.entries}

    def sealed_crc(self):
        """The CRC with the tag and CRC bytes taken as zero."""
        return _genibus(self.image[:83] + bytes(6) + self.image[89:])


def check_sealed(image):
    """A converter's file: version 3, the length field equal to the file
    size, names not empty and in byte order, blocks back to back from the
    end of the directory and inside the file, tag "mltz" and the sealed CRC.
    Returns the Uff."""
    u = Uff(image)
    assert u.version == 3, u.version
    assert u.length == len(image), (u.length, len(image))
    assert u.tag == b"mltz", u.tag
    assert u.reserved == bytes(39)
    assert u.crc == u.sealed_crc(), ("CRC %04x stored, %04x computed" % (u.crc, u.sealed_crc()))
    names = [n.encode("latin-1") for n, _, _ in u.entries]
    assert all(names), "an entry without a name"
    assert names == sorted(names), names
    at = HEADER + ENTRY * u.count
    for name, size, offset in u.entries:
        assert offset == at, (name, offset, at)
        assert offset + size <= len(image), (name, offset, size)
        at += size
    assert at == len(image), (at, len(image))
    return u
