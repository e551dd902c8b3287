"""The FINS, ROC, SRTP, TANO and Totalflow families of the unit
description: the objects they generate are those the masters' compiled-UFF
tests and the compiler's layouts give, byte for byte, and wrong fields are
refused with the field's path and what was expected."""
import copy
import struct

import pytest

from saltrune_test import uff_builder as ub
from saltrune_test.unitdesc import DescriptionError, objects, validate


def unit(*rtus, ports=(1,)):
    return {"system": {"number": 1, "name": "UNIT"},
            "serial_ports": [{"com": c} for c in ports],
            "channels": [{"number": 1, "rtus": list(rtus)}]}


# Points that hold what every poll of the tables writes.
POINTS = [{"type": "BOOLEAN", "count": 32, "at": 1}, {"type": "UINT16", "count": 100, "at": 40001},
          {"type": "UINT32", "count": 10, "at": 42001}]


def rtu(protocol, address=1, **fields):
    r = {"address": address, "name": "R%d" % address, "protocol": protocol, "points": copy.deepcopy(POINTS)}
    r.update(fields)
    return r


def objs(desc):
    return dict(objects(validate(desc)))


# (description RTU, the os object the master's tests build for it)
RTU_OBJECTS = [
    ("roc-serial-as-compiled",
     rtu("roc", 0x0203, com=1, name="FLOW", polls=[{"opcode": 7, "count": 7, "to_real": 40001},
                                                  {"opcode": 17, "params": "OPR,5813"}]),
     ub.rtu_obj(name="FLOW", address=0x0203, protocol=240, retries=1,
                polls=ub.roc_poll(7, count=7, r32=40001) + ub.roc_poll(17, "OPR,5813"),
                extra=struct.pack("<5H", 0x0001, 0, 0, 0, 0))),
    ("roc-hops",
     rtu("roc", 0x0303, device="127.0.0.1:4000", host={"unit": 2, "group": 1}, hops=[{"unit": 5}, {"unit": 6, "group": 2}],
         polls=[{"opcode": 167, "params": "103,1,1,13", "count": 1, "to_real": 40011}]),
     ub.rtu_obj(name="R771", address=0x0303, protocol=240, retries=1,
                polls=ub.roc_poll(167, "103,1,1,13", count=1, r32=40011),
                extra=bytes([2, 1, 5, 0, 6, 2, 0, 0, 0, 0]))),
    ("fins-udp",
     rtu("fins", 1, device="127.0.0.1:9600", fins={"dest_network": 1, "dest_unit": 4, "source_node": 7},
         polls=[{"command": "dm-words", "start": 100, "count": 3, "to": 40001},
                {"command": "cio-bits", "start": 5, "count": 10, "to": 1},
                {"command": "dm-words", "start": 200, "count": 4, "points": 2, "kind": "32-bit", "swap_words": True,
                 "to": 42001},
                {"command": "counter-words", "start": 7, "count": 1, "to": 40071, "end_code_at": 30500}]),
     ub.rtu_obj(name="R1", address=1, protocol=174, retries=1,
                polls=ub.fins_poll(3, 100, 3, 40001, flags=1) + ub.fins_poll(1, 5, 10, 1, kind=1, flags=1) +
                ub.fins_poll(3, 200, 4, 42001, points=2, kind=8, flags=3) +
                ub.fins_poll(51, 7, 1, 40071, flags=1, end_code_at=30500),
                extra=ub.fins_block(1, 4, 0, 7, 0))),
    ("srtp",
     rtu("srtp", 2, device="127.0.0.1:18245",
         polls=[{"segment": "%R", "start": 1, "count": 10, "to": 40001, "status_at": 40900},
                {"segment": "%M", "start": 9, "count": 16, "to": 1, "trigger_at": 40950, "trigger_value": 1}]),
     ub.rtu_obj(name="R2", address=2, protocol=120, retries=1,
                polls=ub.srtp_poll(8, 1, 10, 40001, status=40900) + ub.srtp_poll(76, 9, 16, 1, trigger=40950,
                                                                                 trigger_value=1))),
    ("tano",
     rtu("tano-105m", 5, com=1,
         polls=[{"function": "poll", "group": 1, "count": 2, "to": 40001, "status_at": 40900},
                {"function": "continue", "type": "bits", "count": 10, "to": 1},
                {"function": "write", "group": 2, "count": 10, "to": 40021, "bcd": True, "swap_bytes": True}]),
     ub.rtu_obj(name="R5", address=5, protocol=282, retries=1,
                polls=ub.tano_poll(9, 1, 40001, 4, 2, fmt=2, status=40900) + ub.tano_poll(255, 1, 1, 1, 10, fmt=2) +
                ub.tano_poll(17, 2, 40021, 4, 10, fmt=2, flags=6))),
    ("totalflow",
     rtu("totalflow", 1, com=1, name="WELL7", station={"read_code": "RDCD", "write_code": "WRCD"},
         polls=[{"opcode": 0, "params": "0.10.0", "count": 3, "to_real": 500, "result_at": 40100},
                {"opcode": 255, "params": "0.9.0", "count": 2, "to_int": 100},
                {"opcode": 5, "params": "3.0", "count": 2, "to_real": 510, "to_int": 110, "helper": 85}]),
     ub.rtu_obj(name="WELL7", address=1, protocol=270, retries=1,
                polls=ub.totalflow_poll(0, "0.10.0", 3, r32=500, result=40100) +
                ub.totalflow_poll(255, "0.9.0", 2, ints=100) + ub.totalflow_poll(5, "3.0", 2, r32=510, ints=110, help=85),
                extra=ub.totalflow_block())),
    ("totalflow-slot",
     rtu("totalflow-slot", 3, device="127.0.0.1:9999", slot=2, comms_name="PAD12",
         station={"read_code": "RDCD", "write_code": "WRCD", "link_time_s": 2, "compressed": True},
         polls=[{"opcode": 0, "params": "${SLOT}.3.0", "count": 1, "to_real": 500}]),
     ub.rtu_obj(name="R3", address=3, protocol=271, retries=1,
                polls=ub.totalflow_poll(0, "${SLOT}.3.0", 1, r32=500),
                extra=ub.totalflow_block(link=2, compressed=1) + ub.totalflow_slot(2, b"PAD12"))),
]


@pytest.mark.parametrize("case,desc_rtu,want", RTU_OBJECTS, ids=[c[0] for c in RTU_OBJECTS])
def test_rtu_object_bytes(case, desc_rtu, want):
    got = objs(unit(desc_rtu))
    name = [n for n in got if n.startswith("os")]
    assert len(name) == 1 and got[name[0]] == want


def test_circuits_and_scan_table():
    # RTUs of a family on one serial line share its circuit; a network
    # device has its own. Continuation, joined and write-only records are
    # never scanned.
    d = unit(rtu("tano-5", 5, com=1, polls=[{"function": "poll", "count": 2, "to": 40001},
                                           {"function": "continue", "type": "bits", "count": 8, "to": 1},
                                           {"function": "acknowledge-writes", "count": 4, "to": 40041}]),
             rtu("tano-5", 6, com=1, polls=[{"function": "write", "count": 2, "to": 40001},
                                            {"function": "poll", "group": 2, "count": 2, "to": 40011}]),
             rtu("fins", 8, device="127.0.0.1:9600", polls=[{"command": "dm-words", "count": 2, "to": 40001},
                                                             {"command": "continue", "to": 40011, "points": 1},
                                                             {"command": "clock", "to": 40021, "points": 7}]),
             rtu("totalflow", 7, device="127.0.0.1:2000", connection_ttl_s=120,
                 polls=[{"opcode": 0, "params": "0.10.0", "count": 1, "to_real": 1},
                        {"opcode": 255, "params": "0.9.0", "count": 1, "to_int": 2}]))
    got = objs(d)
    assert got["cir0100"] == ub.serial_circuit_obj(port=1)
    assert got["cir0101"] == ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=9600, ttl=60)
    assert got["cir0102"] == ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=2000, ttl=120)
    assert "cir0103" not in got
    assert set(n for n in got if n.startswith("os")) == {"os0100000005", "os0100000006", "os0101000008",
                                                         "os0102000007"}
    assert got["mastchan01"] == ub.mastchan_obj(name="CHANNEL", entries=[(5, 1), (6, 2), (8, 1), (8, 3), (7, 1)])


def fault(desc_rtu, ports=(1,)):
    with pytest.raises(DescriptionError) as e:
        validate(unit(desc_rtu, ports=ports))
    return e.value.errors


R = "channels[0].rtus[0]"
FAULTS = [
    ("fins without a transport", rtu("fins", polls=[{"command": "dm-words", "count": 1, "to": 1}]),
     R + ": give either com (a serial line) or device (host:port), not neither"),
    ("roc with both", rtu("roc", 1, com=1, device="127.0.0.1:1", polls=[{"opcode": 7}]),
     R + ": give either com (a serial line) or device (host:port), not both"),
    ("fins unknown command", rtu("fins", com=1, polls=[{"command": "hr-words", "to": 1}]),
     R + ".polls[0].command: 'hr-words' is not one of"),
    ("fins bit command read as words", rtu("fins", com=1, polls=[{"command": "cio-bits", "count": 8, "to": 1,
                                                                  "kind": "16-bit"}]),
     R + ".polls[0].kind: 'cio-bits' reads bits: kind must be \"bits\""),
    ("fins continue first", rtu("fins", com=1, polls=[{"command": "continue", "to": 1}]),
     R + ".polls[0].command: a continue record needs a record before it"),
    ("fins unknown block key", rtu("fins", com=1, fins={"dest_node": 3}, polls=[{"command": "clock", "to": 1}]),
     R + ".fins.dest_node: unknown key 'dest_node'"),
    ("roc unit 0", rtu("roc", 0x0200, com=1, polls=[{"opcode": 7}]),
     R + ".address: 512 is unit 0 of group 2: the unit (low byte) must not be 0"),
    ("roc four hops", rtu("roc", 1, com=1, hops=[{"unit": 2}] * 4, polls=[{"opcode": 7}]),
     R + ".hops: "),
    ("roc params too long", rtu("roc", 1, com=1, polls=[{"opcode": 167, "params": "1" * 32}]),
     R + ".polls[0].params: "),
    ("srtp on a serial line", rtu("srtp", com=1, polls=[{"segment": "%R", "start": 1, "count": 1, "to": 40001}]),
     R + ".com: unknown key 'com' (not a field of protocol 'srtp')"),
    ("srtp registers into bit points", rtu("srtp", device="127.0.0.1:18245",
                                           polls=[{"segment": "%R", "start": 1, "count": 1, "to": 1}]),
     R + ".polls[0].to: %R holds words: their points go above 30000"),
    ("srtp start 0", rtu("srtp", device="127.0.0.1:18245", polls=[{"segment": "%R", "start": 0, "count": 1,
                                                                   "to": 40001}]),
     R + ".polls[0].start: 0 is less than the minimum of 1"),
    ("tano on a COM not listed", rtu("tano-10", com=2, polls=[{"function": "poll", "count": 1, "to": 1}]),
     R + ".com: COM2 is not in serial_ports"),
    ("tano without com", rtu("tano-10", polls=[{"function": "poll", "count": 1, "to": 1}]),
     R + ": 'com' is missing (a required field)"),
    ("totalflow code of 5", rtu("totalflow", com=1, station={"read_code": "12345"},
                                polls=[{"opcode": 0, "params": "0.10.0"}]),
     R + ".station.read_code: '12345' does not have the expected form: Read security code of the device, 4 characters."),
    ("totalflow-slot without slot", rtu("totalflow-slot", com=1, polls=[{"opcode": 0, "params": "0.10.0"}]),
     R + ": 'slot' is missing (a required field)"),
    ("totalflow slot field on 270", rtu("totalflow", com=1, slot=2, polls=[{"opcode": 0, "params": "0.10.0"}]),
     R + ".slot: unknown key 'slot' (not a field of protocol 'totalflow')"),
    ("totalflow join first", rtu("totalflow", com=1, polls=[{"opcode": 255, "params": "0.9.0"}]),
     R + ".polls[0].opcode: 255 joins the record before it: the first record cannot be one"),
]


@pytest.mark.parametrize("case,desc_rtu,line", FAULTS, ids=[f[0] for f in FAULTS])
def test_wrong_fields(case, desc_rtu, line):
    errors = fault(copy.deepcopy(desc_rtu))
    assert any(e.startswith(line) for e in errors), errors
