"""What the converter must make of a well-formed export, read with
ElementTree: the object bytes by object name. Written for the test fixtures
(every value a plain number, a text or a dotted address); the converter's
own tag reader is what is under test."""
import struct
import xml.etree.ElementTree as ET

_SIZES = [("STRING", None), ("UINT16", "<H"), ("SINT16", "<H"), ("UINT32", "<I"), ("SINT32", "<I"),
          ("UINT8", "<B"), ("SINT8", "<B"), ("BOOL8", "<B"), ("FLAG8", "<B"), ("UCHAR", "<B"),
          ("UBYTE", "<B"), ("SBYTE", "<B"), ("BOOL16", "<H"), ("FLAG16", "<H"), ("IPADDRESS", "ip"),
          ("COMMENT", "")]


def value(type_, width, text):
    text = text or ""
    for word, fmt in _SIZES:
        if word not in type_:
            continue
        if fmt is None:
            w = max(0, int(width))
            raw = text.encode("latin-1")  # &#169; is the byte 169
            return raw[:max(0, w - 1)].ljust(w, b"\0") if w else b""
        if fmt == "":
            return b""
        if fmt == "ip":
            return bytes(int(p) & 0xFF for p in text.split("."))
        n = int(text.strip())
        bits = 8 * struct.calcsize(fmt)
        return struct.pack(fmt, n & ((1 << bits) - 1))
    return b""


def table(field):
    kind = field.get("Type")
    t = field.find("TABLE")
    cols = [(th.get("Type"), th.get("Width")) for th in t.find("THEAD").findall("TH")]
    cells = b""
    for tr in t.findall("TR"):
        for (ty, w), td in zip(cols, tr.findall("TD")):
            cells += value(ty, w, td.text)
    if kind == "TABLE":
        return struct.pack("<I", len(cells)) + cells
    if kind == "UINT16LIST":
        return struct.pack("<H", len(cells) // len(cols)) + cells
    return cells


def fields(fs):
    out = b""
    for f in fs.findall("Field"):
        if f.get("Type") in ("TABLE", "UINT16LIST", "RAWTABLE"):
            out += table(f)
        elif f.find("Value") is not None:
            out += value(f.get("Type", "UINT16"), f.get("Width", "129"), f.find("Value").text)
    return out


def objects(path):
    """{object name: bytes} of the enabled, not external nodes."""
    found = {}

    def node(n):
        name, external = None, False
        for c in n:
            if c.tag == "DownFile":
                name = c.text.lower()
            elif c.tag == "UFFExternal":
                external = "Yes" in (c.text or "")
            elif c.tag == "Fields" and not external:
                found[name] = fields(c)
            elif c.tag == "Node" and c.get("Enabled") == "Yes":
                node(c)

    def walk(e):
        for c in e:
            if c.tag != "Node":
                walk(c)
            elif c.get("Enabled") == "Yes":
                node(c)

    walk(ET.parse(path).getroot())
    return found
