"""The unit description's Modbus, SOS, MELSEC and Valmet RTUs: the objects
they give are, byte for byte, those the masters' own compiled-UFF tests
build; wrong fields give the error lines that name them."""
import copy

import pytest

from saltrune_test import uff_builder as ub
from saltrune_test.unitdesc import DescriptionError, objects, validate


def unit(*rtus, ports=(1, 2)):
    return {"system": {"number": 1, "name": "UNIT"},
            "serial_ports": [{"com": c} for c in ports],
            "channels": [{"number": 1, "rtus": list(rtus)}]}


# Points that hold what every poll of the tables writes.
POINTS = ({"type": "BOOLEAN", "count": 16, "at": 1}, {"type": "UINT16", "count": 400, "at": 40001})


def rtu(address, protocol, points=POINTS, **fields):
    return dict({"address": address, "name": "R%d" % address, "protocol": protocol, "points": list(points)},
                **fields)


MB_POLLS = [{"source": 40001, "count": 4, "to": 40001},
            {"source": 1, "count": 8, "format": "Boolean", "to": 1},
            {"source": 40011, "count": 2, "format": "32 Bit HLhl", "to": 40101, "offset": True},
            {"source": 40021, "count": 3, "to": 40201, "trigger": True},
            {"source": 0, "count": 20, "format": "Command log", "to": 40301}]
MB_RECORDS = (ub.modbus_poll(40001, 4, 4, 40001) + ub.modbus_poll(1, 0, 8, 1) + ub.modbus_poll(40011, 0x88, 2, 40101)
              + ub.modbus_poll(40021, 4, 0x10000 - 3, 40201) + ub.modbus_poll(0, 0xFF, 20, 40301))
SOS_POLLS = [{"source": 40001, "count": 4, "to": 40001},
             {"source": 40701, "count": 123, "format": "OMNI report", "to": 30001},
             {"source": 40801, "count": 30002, "format": "OMNI template", "to": 20001}]
SOS_TABLE = [{"poll": 1, "save_at": 30003},
             {"poll": 1, "control": "skip when unequal", "trigger_at": 100, "trigger_value": 1},
             {"poll": 1, "control": "copy swapped", "trigger_at": 101, "patch_byte": 3, "patch_bytes": 2,
              "source_at": 102, "after": "count step", "save_at": 103}]
MC_POLLS = [{"device": "D", "number": 100, "count": 4, "to": 40001},
            {"device": "M", "number": 0, "count": 8, "to": 1},
            {"device": "D", "number": 500, "count": 2, "to": 40031, "skip_at": 40041, "skip_value": 1,
             "code_at": 30500},
            {"device": "D", "number": 700, "count": 1, "to": 40071, "skip_at": 40042, "skip_when": "less",
             "skip_value_at": 9999, "read_only": True}]
S5_POLLS = [{"op": "scan AIs", "start": 0, "count": 2, "to": 40001},
            {"op": "scan DIs", "count": 8, "to": 1},
            {"op": "freeze accumulators", "count": 4, "to": 150},
            {"op": "COS dump", "count": 0, "to": 30101}]
S5_RECORDS = (ub.series5_poll(1, 0, 2, 40001) + ub.series5_poll(3, 0, 8, 1) + ub.series5_poll(7, 0, 4, 150)
              + ub.series5_poll(10, 0, 0, 30101))

# (id, RTUs of channel 1, the objects they must give)
OBJECTS = [
    ("modbus-every-framing",
     [rtu(1, "modbus-tcp", device="127.0.0.1:15020", polls=MB_POLLS),
      rtu(2, "modbus-rtu", com=1, polls=MB_POLLS[:1]),
      rtu(3, "modbus-ascii", com=2, polls=MB_POLLS[:1], retries=2),
      rtu(4, "modbus-rtu-tcp", device="127.0.0.1:15021", idle_s=5, polls=MB_POLLS[:1])],
     {"cir0100": ub.tcp_circuit_obj(port=15020, ttl=60), "cir0101": ub.serial_circuit_obj(1),
      "cir0102": ub.serial_circuit_obj(2), "cir0103": ub.tcp_circuit_obj(port=15021, ttl=5),
      "mastchan01": ub.mastchan_obj(name="CHANNEL", entries=[(1, 1), (1, 2), (1, 3), (1, 4), (2, 1), (3, 1),
                                                             (4, 1)]),
      "os0100000001": ub.rtu_obj(name="R1", address=1, protocol=14, retries=1, polls=MB_RECORDS),
      "os0101000002": ub.rtu_obj(name="R2", address=2, protocol=12, retries=1, polls=MB_RECORDS[:7]),
      "os0102000003": ub.rtu_obj(name="R3", address=3, protocol=13, retries=2, polls=MB_RECORDS[:7]),
      "os0103000004": ub.rtu_obj(name="R4", address=4, protocol=12, retries=1, polls=MB_RECORDS[:7])}),
    ("sos-serial-and-tcp",
     [rtu(7, "sos-rtu", com=1, polls=SOS_POLLS, sos=SOS_TABLE, tags=[{"at": 123, "name": "Meter_A"}]),
      rtu(8, "sos-tcp", device="127.0.0.1:15022", polls=SOS_POLLS[:1], sos=SOS_TABLE[:1])],
     {"cir0100": ub.serial_circuit_obj(1), "cir0101": ub.tcp_circuit_obj(port=15022, ttl=60),
      # The template is downloaded on writes, never scanned.
      "mastchan01": ub.mastchan_obj(name="CHANNEL", entries=[(7, 1), (7, 2), (8, 1)]),
      "os0100000007": ub.rtu_obj(name="R7", address=7, protocol=12, retries=1,
                                 polls=ub.modbus_poll(40001, 4, 4, 40001) + ub.modbus_poll(40701, 0x41, 123, 30001)
                                 + ub.modbus_poll(40801, 0x45, 30002, 20001)),
      "sos01000007": ub.sos_obj([ub.sos_record(1, sav=30003), ub.sos_record(1, trig=100, trig_val=1, control=0xFFFE),
                                 ub.sos_record(1, trig=101, tx_byte=3, nbytes=2, src=102, control=1, extra=4,
                                               sav=103)]),
      "tags01000007": ub.tags_obj([(123, "Meter_A")]),
      "os0101000008": ub.rtu_obj(name="R8", address=8, protocol=14, retries=1, polls=ub.modbus_poll(40001, 4, 4, 40001)),
      "sos01010008": ub.sos_obj([ub.sos_record(1, sav=30003)])}),
    ("melsec-tcp-udp-serial",
     [rtu(3, "melsec-tcp", device="127.0.0.1:15023", polls=MC_POLLS),
      rtu(4, "melsec-udp", device="127.0.0.1:15024", plc={"frame": "4E", "network": 2, "pc": 1, "io": 0x3E0},
          polls=MC_POLLS[:1]),
      rtu(5, "melsec-serial", com=1, polls=MC_POLLS[:1])],
     {"cir0100": ub.tcp_circuit_obj(port=15023, ttl=60), "cir0101": ub.tcp_circuit_obj(port=15024, ttl=60),
      "cir0102": ub.serial_circuit_obj(1),
      "os0100000003": ub.rtu_obj(name="R3", address=3, protocol=311, retries=1,
                                 polls=ub.melsec_poll("D", 100, 4, 40001) + ub.melsec_poll("M", 0, 8, 1)
                                 + ub.melsec_poll("D", 500, 2, 40031, skip_reg=40041, skip_value=1, code_reg=30500)
                                 + ub.melsec_poll("D", 700, -1, 40071, skip_reg=40042, skip_test=8 + 2,
                                                  skip_value=9999),
                                 extra=ub.melsec_extension()),
      "os0101000004": ub.rtu_obj(name="R4", address=4, protocol=310, retries=1,
                                 polls=ub.melsec_poll("D", 100, 4, 40001),
                                 extra=ub.melsec_extension(frame=ub.MELSEC_FRAME_4E, network=2, pc=1, io=0x3E0)),
      "os0102000005": ub.rtu_obj(name="R5", address=5, protocol=311, retries=1,
                                 polls=ub.melsec_poll("D", 100, 4, 40001), extra=ub.melsec_extension())}),
    ("valmet-serial-crc-tcp-lrc",
     [rtu(5, "valmet", com=1, polls=S5_POLLS, reply_count_at=30001),
      rtu(6, "valmet-lrc", device="127.0.0.1:15025", polls=S5_POLLS, reply_count_at=30001)],
     {"cir0100": ub.serial_circuit_obj(1), "cir0101": ub.tcp_circuit_obj(port=15025, ttl=60),
      "os0100000005": ub.rtu_obj(name="R5", address=5, protocol=100, retries=1, polls=S5_RECORDS,
                                 extra=ub.series5_extra(30001, 0x1221, 0x1331)),
      "os0101000006": ub.rtu_obj(name="R6", address=6, protocol=101, retries=1, polls=S5_RECORDS,
                                 extra=ub.series5_extra(30001, 0x1221, 0x1331))}),
]


@pytest.mark.parametrize("rtus,want", [c[1:] for c in OBJECTS], ids=[c[0] for c in OBJECTS])
def test_objects_are_those_of_the_masters_tests(rtus, want):
    got = dict(objects(validate(unit(*copy.deepcopy(rtus)))))
    for name, data in want.items():
        assert name in got, (name, sorted(got))
        assert got[name].hex() == data.hex(), name
    # No RTU, circuit or SOS object beyond those listed.
    extra = [n for n in got if n[:2] == "os" or n[:3] in ("cir", "sos")]
    assert sorted(extra) == sorted(n for n in want if n[:2] == "os" or n[:3] in ("cir", "sos"))


def _modbus_tcp(**poll):
    return rtu(1, "modbus-tcp", device="127.0.0.1:15020", polls=[dict({"source": 40001, "count": 4, "to": 1}, **poll)])


def _melsec(**poll):
    return rtu(3, "melsec-tcp", device="127.0.0.1:15023",
               polls=[dict({"device": "D", "number": 0, "count": 4, "to": 40001}, **poll)])


def _valmet(**fields):
    fields.setdefault("polls", [{"op": "scan AIs", "count": 2, "to": 40001}])
    return rtu(5, "valmet", **fields)


R = "channels[0].rtus[0]"
# (id, RTUs, an error line the description must give)
ERRORS = [
    ("modbus-coil-needs-boolean", [_modbus_tcp(source=1, format="16 Bit HL")],
     R + ".polls[0].format: '16 Bit HL': source 1 is a coil or discrete input, Boolean expected"),
    ("modbus-too-many-registers", [_modbus_tcp(count=126)],
     R + ".polls[0].count: 126 registers in one poll; at most 125 fit a reply"),
    ("modbus-pairs-count-twice", [_modbus_tcp(count=63, format="16 Bit HLhl")],
     R + ".polls[0].count: 126 registers in one poll; at most 125 fit a reply"),
    ("modbus-trigger-read-only", [_modbus_tcp(source=30001, trigger=True)],
     R + ".polls[0].trigger: source 30001 is read-only; a trigger writes coils or holding registers"),
    ("modbus-offset-below-40001", [_modbus_tcp(source=5, offset=True)],
     R + ".polls[0].source: 5: with offset the source is 40001 plus the Modbus address"),
    ("modbus-unknown-format", [_modbus_tcp(format="16 bit")], R + ".polls[0].format: '16 bit' is not one of"),
    ("modbus-poll-to-beyond-16-bits", [_modbus_tcp(to=70000)], R + ".polls[0].to: 70000 is greater than"),
    ("modbus-serial-field-on-tcp", [dict(_modbus_tcp(), com=1)],
     R + ".com: unknown key 'com' (not a field of protocol 'modbus-tcp')"),
    ("modbus-bad-address", [dict(_modbus_tcp(), device="300.0.0.1:502")],
     R + ".device: '300.0.0.1:502': an IPv4 address has bytes of 0 to 255"),
    ("modbus-two-framings-one-line",
     [rtu(1, "modbus-rtu", com=1, polls=[{"source": 40001, "count": 1, "to": 1}]),
      rtu(2, "modbus-ascii", com=1, polls=[{"source": 40001, "count": 1, "to": 1}])],
     "channels[0].rtus[1].protocol: modbus-ascii shares COM1 with modbus-rtu RTUs; one line or address has one "
     "framing"),
    ("sos-needs-a-table", [rtu(7, "sos-rtu", com=1, polls=[{"source": 40001, "count": 1, "to": 1}])],
     R + ": 'sos' is missing (a required field)"),
    ("sos-record-of-no-poll",
     [rtu(7, "sos-rtu", com=1, polls=[{"source": 40001, "count": 1, "to": 1}], sos=[{"poll": 2}])],
     R + ".sos[0].poll: 2, but the RTU has 1 polls"),
    ("sos-report-without-tag",
     [rtu(7, "sos-rtu", com=1, polls=[{"source": 40701, "count": 123, "format": "OMNI report", "to": 30001}],
          sos=[{"poll": 1}])],
     R + ".polls[0].count: 123: no entry of tags names the report file"),
    ("sos-tag-name-with-slash",
     [rtu(7, "sos-rtu", com=1, polls=[{"source": 40001, "count": 1, "to": 1}], sos=[{"poll": 1}],
          tags=[{"at": 1, "name": "../x"}])],
     R + ".tags[0].name: '../x' does not have the expected form"),
    ("melsec-bits-into-registers", [_melsec(device="M", to=40001)],
     R + ".polls[0].to: 40001: bit devices go to bit points (below 30000)"),
    ("melsec-too-many-words", [_melsec(count=961)], R + ".polls[0].count: 961 words of D in one read; at most 960"),
    ("melsec-skip-value-without-register", [_melsec(skip_value=3)],
     R + ".polls[0].skip_at: a skip value without skip_at: no point to test"),
    ("melsec-unknown-frame", [dict(_melsec(), plc={"frame": "5E"})], R + ".plc.frame: '5E' is not one of"),
    ("valmet-com-and-device", [_valmet(com=1, device="127.0.0.1:15025")],
     R + ": give exactly one of com (a serial line) and device (TCP \"host:port\")"),
    ("valmet-neither-com-nor-device", [_valmet()],
     R + ": give exactly one of com (a serial line) and device (TCP \"host:port\")"),
    ("valmet-address-above-127", [dict(_valmet(com=1), address=200)],
     R + ".address: 200: a Series 5 address is 1 to 127"),
    ("valmet-time-sync-too-often", [_valmet(com=1, polls=[{"op": "time sync", "start": 10, "to": 1}])],
     R + ".polls[0].start: 10: the time sync interval is at least 60 s"),
    ("valmet-digital-inputs-unaligned", [_valmet(com=1, polls=[{"op": "scan DIs", "start": 4, "count": 8, "to": 1}])],
     R + ".polls[0].start: 4: digital inputs are scanned from a multiple of 8"),
]


@pytest.mark.parametrize("rtus,line", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_wrong_fields_are_named(rtus, line):
    with pytest.raises(DescriptionError) as e:
        validate(unit(*copy.deepcopy(rtus)))
    assert any(err.startswith(line) for err in e.value.errors), e.value.errors
