"""The automation processor ReportProc: its settings and rows (the UFF
objects "processes" and "reptprocNNN", which the compiler joins into
ReportProc.1.cfg), its report definitions ("preportNNN", one preportNNN
file each), the logic scripts of the type-99 rows ("bash.NNN", which the
compiler writes as the file bash.NNN) and, when asked, the unit's
WebPoster (its "webposter" object), which the reports of publisher
"WebPoster" go to."""
import struct

from . import Section

PROGRAM, WEB_POSTER = "ReportProc", "WebPoster"

# Row fields in file order; all int32.
ROW_FIELDS = ("Ch", "Rtu", "Typ", "Coms", "Rpt", "Data", "Mod", "TrgR", "TrVal", "Adj", "TWrp", "Run", "Parm1",
              "Parm2", "Inhbt")
ROW_BYTES, FIELD_BYTES, REPORT_HEAD = 80, 106, 296
TEXT_MODES = 1000  # modes from here on read a text file: fields in their text form

MODES = {"binary": 0, "xml-attributes": 1, "xml-values": 2, "json": 3, "csv": 4, "txt": 5, "html": 6,
         "protobuf": 10}
# Format codes by the names of the compiler's table.
FORMATS = {"?00?": 0, "BOOL_t/f": 1, "Char-8": 2, "UINT": 3, "SINT": 4, "REAL32": 5, "TEXT": 6, "HexINT": 7,
           "UINT64": 8, "SINT64": 9, "REAL64": 10, "HexINT64": 11, "EpochSec": 12, "TEXT-8": 32, "TEXT-16": 33,
           "ALLCHARS": 39, "UINT-16": 43, "SINT-16": 44, "LabelOnly": 45, "NestStrt": 48, "NestEnd": 49,
           "ArrayON": 50, "ArrayOFF": 51, "IF THEN": 53, "END IF": 54}
# The web poster's URL entries.
URL_BYTES = 256
# A script object: its name, the table size as u32, then fixed lines.
SCRIPT_NAME_BYTES, SCRIPT_LINE_BYTES = 32, 81


def _text(s, width):
    return s.encode()[:width].ljust(width, b"\0")


def mode_code(report):
    m = report["mode"]
    return MODES[m] if isinstance(m, str) else m


def format_code(field):
    f = field["format"]
    return FORMATS[f] if isinstance(f, str) else f


def row_bytes(row):
    return struct.pack("<15i", *(row[k] for k in ROW_FIELDS)) + _text(row["Test"], 16) + \
        struct.pack("<i", row["RPN-Ndx"])


def processes_object(v):
    """The settings: pace, folder, group, template style, system-status RTU."""
    s = v["sys_status"]
    return struct.pack("<I", v["pace_ms"]) + _text(v["directory"], 64) + _text(v["group"], 16) + \
        struct.pack("<HHH", v["xml_master"], s["channel"], s["rtu"])


def row_block_object(rows):
    table = b"".join(row_bytes(r) for r in rows)
    return struct.pack("<I", len(table)) + table


def field_bytes(f, text_form):
    if text_form:
        first = struct.pack("<HH", f.get("line", 0), f["index"])
        tail = _text(f["replace"], 32) + _text(f["math3"], 16)
    else:
        first = struct.pack("<I", f["offset"])
        tail = _text(f["math1"], 16) + _text(f["math2"], 16) + _text(f["math3"], 16)
    return first + struct.pack("<hHH", f["count"], format_code(f), f["swap"]) + _text(f["name"], 32) + \
        _text(f["units"], 12) + tail + struct.pack("<i", f["rtdb"])


def report_object(r):
    """A definition as its preportNNN file carries it: the 296-byte head
    (the table size as u32), then the field table."""
    mode = mode_code(r)
    table = b"".join(field_bytes(f, mode >= TEXT_MODES) for f in r["fields"])
    return _text(r["name"], 128) + struct.pack("<H", mode) + _text(r["publisher"], 32) + _text(r["header"], 128) + \
        struct.pack("<HI", r["archives"], len(table)) + table


def script_object(sc):
    """bash.NNN: the compiler writes it as the file bash.NNN, the lines
    after a shell line and a name line."""
    table = b"".join(_text(l, SCRIPT_LINE_BYTES) for l in sc["lines"])
    return _text(sc["name"], SCRIPT_NAME_BYTES) + struct.pack("<I", len(table)) + table


def md_system_object(m):
    """md_system: the measurement system file MD_System.1.cfg (written
    with a measurement publisher only); an empty gateway takes the system
    name."""
    brokers = b"".join(_text(b["address"], 128) + struct.pack("<HH", b["port"], b["gateway_port"]) +
                       _text(b["local_address"], 128) + struct.pack("<H", b["local_port"]) for b in m["brokers"])
    return _text(m["gateway"], 128) + _text(m["ip"], 64) + \
        struct.pack("<6i", m["net_delay"], m["data_delay"], m["keep_alive"], m["retry"], m["clear_time"],
                    m["clear_units"]) + struct.pack("<I", len(brokers)) + brokers


def measurement_object(m):
    """measpubl: the measurement publisher's settings, without rows."""
    return struct.pack("<HI", m["mode"], m["pacing_ms"]) + _text(m["publisher"], 32) + struct.pack("<I", 0)


def web_poster_object(w):
    urls = b"".join(_text(u, URL_BYTES) for u in w["urls"])
    return struct.pack("<hii", 1 if w["http11"] else 0, w["timeout_ms"], len(urls)) + urls


class Automation(Section):
    key = "automation"
    schema = "automation.schema.json"
    order = 70

    def objects(self, value, desc):
        objs = [("processes", processes_object(value))]
        blocks = {}
        for row in value["rows"]:
            blocks.setdefault(row["block"], []).append(row)
        objs += [("reptproc%03d" % n, row_block_object(rows)) for n, rows in sorted(blocks.items())]
        objs += [("preport%03d" % r["number"], report_object(r)) for r in value["reports"]]
        if "web_poster" in value:
            objs.append(("webposter", web_poster_object(value["web_poster"])))
        objs += [("bash.%03d" % sc["number"], script_object(sc)) for sc in value.get("scripts", [])]
        if "md_system" in value:
            objs.append(("md_system", md_system_object(value["md_system"])))
            objs.append(("measpubl", measurement_object(value["md_system"]["publisher"])))
        return objs

    def check(self, value, desc):
        out = []
        numbers = [r["number"] for r in value["reports"]]
        for n in sorted({n for n in numbers if numbers.count(n) > 1}):
            out.append(("automation.reports", "report %d is described twice" % n))
        scripts = [sc["number"] for sc in value.get("scripts", [])]
        for n in sorted({n for n in scripts if scripts.count(n) > 1}):
            out.append(("automation.scripts", "script %d is described twice" % n))
        for k, r in enumerate(value["reports"]):
            for j, f in enumerate(r["fields"]):
                where = "automation.reports[%d].fields[%d]" % (k, j)
                if isinstance(f["format"], str) and f["format"] not in FORMATS:
                    out.append((where + ".format", "%r is not one of %s" % (f["format"], ", ".join(FORMATS))))
                text_form = mode_code(r) >= TEXT_MODES
                if text_form and f["math1"] + f["math2"]:
                    out.append((where, "a text-form field (mode %d) has replace, not math1 and math2" % mode_code(r)))
                if not text_form and ("line" in f or f["replace"]):
                    out.append((where, "line and replace belong to the text form (modes %d and up)" % TEXT_MODES))
        return out

    def programs(self, value, desc):
        return [PROGRAM] + ([WEB_POSTER] if "web_poster" in value else [])


SECTION = Automation()
