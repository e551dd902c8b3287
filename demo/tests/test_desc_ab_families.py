"""The Allen-Bradley families of the unit description (df1, csp, plc2,
cip): the UFF objects they generate are those the masters' compiled-UFF
tests build by hand, and wrong fields give error lines that name them."""
import copy

import pytest

from saltrune_test import uff_builder as ub
from saltrune_test.unitdesc import DescriptionError, objects, validate


def unit(rtu, options=("DF1_NEWPOLLTBL",), ports=(1,)):
    return {"system": {"number": 1, "name": "UNIT"},
            "compiler": {"customer": "", "options": list(options)},
            "serial_ports": [{"com": c} for c in ports],
            "channels": [{"number": 1, "name": "CHAN1", "reply_timeout_ms": 1000, "rtus": [rtu]}]}


def rtu(protocol, **fields):
    r = {"address": 5, "name": "PLC5", "protocol": protocol,
         "points": [{"type": "BOOLEAN", "count": 200, "at": 1}, {"type": "UINT16", "count": 10, "at": 40001}]}
    r.update(fields)
    return r


WORDS = {"address": "N7:0", "count": 10, "to": 40001}
BITS = {"address": "0.3.0.0", "kind": "bits", "count": 32, "to": 101}

# (id, description, compiler options, the objects the compiled-UFF tests build for it)
SAME_AS_THE_TESTS = [
    # Df1Poller on a DF1 line, the long circuit form when the duplex comes from its link byte
    ("df1-duplex-ctrl",
     rtu("df1", com=1, own_station=1, ack_timeout_ms=300, reply_timeout_ms=400, polls=[WORDS, BITS],
         command_log={"at": 48001, "lines": 3}, retries=1),
     ("DF1_NEWPOLLTBL", "DF1_DUPLEX_CTRL"),
     {"cir0100": ub.dh232_circuit_obj(port=1, station=1, rx_ms=300, max_msg=3, poll_ms=400, max_poll=3, link=0),
      "os0100000005": ub.rtu_obj(name="PLC5", address=5, protocol=63, retries=1,
                                 polls=ub.df1_poll("0.7.0.0", 2, 0, 10, 10, 40001) +
                                 ub.df1_poll("0.3.0.0", 2, 2, 32, 32, 101) +
                                 ub.df1_poll("", 2, 255, 1, 3, 48001))}),
    # without that option the duplex is bit 1 of the checksum byte, CRC bit 0 and the driver bit
    ("df1-half-crc",
     rtu("df1", com=2, duplex="half", check="crc", polls=[WORDS]), ("DF1_NEWPOLLTBL",),
     {"cir0100": ub.dh232_circuit_obj(port=2, station=0, rx_ms=500, max_msg=3, poll_ms=1000, max_poll=3,
                                      checksum=1, driver=1)}),
    ("df1-full-bcc-old-records",
     rtu("df1", com=1, polls=[dict(WORDS, form="ascii")]), (),
     {"cir0100": ub.dh232_circuit_obj(port=1, station=0, rx_ms=500, max_msg=3, poll_ms=1000, max_poll=3,
                                      checksum=2),
      "os0100000005": ub.rtu_obj(name="PLC5", address=5, protocol=63, retries=1,
                                 polls=ub.df1_poll_old("$N7:0", 3, 0, 10, 40001))}),
    # PCCC over EtherNet/IP: the slot stands where a port would
    ("df1-enip",
     rtu("df1-enip", device="10.1.2.3:44818", slot=3, polls=[WORDS]), ("DF1_NEWPOLLTBL",),
     {"cir0100": ub.df1_tcp_circuit_obj(ip=(10, 1, 2, 3), slot=3, ttl=60)}),
    ("df1-enip-servers",
     rtu("df1-enip", servers=[{"ip": "10.0.0.1", "interface": "eth0"}, {"ip": "10.0.0.2"}], slot=1,
         connect_delay_s=5, polls=[WORDS]), ("DF1_NEWPOLLTBL",),
     {"cir0100": ub.tcp_list_circuit_obj([((10, 0, 0, 1), "eth0"), ((10, 0, 0, 2), "")], port=1, delay=5,
                                         type_=114)}),
    # test_csp_poller's channel
    ("csp",
     rtu("csp", device="127.0.0.1:2222", polls=[dict(WORDS, address="0.7.0.0"), BITS]), ("DF1_NEWPOLLTBL",),
     {"cir0100": ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=2222, ttl=60),
      "mastchan01": ub.mastchan_obj(name="CHAN1", timeout=1000, entries=[(5, 1), (5, 2)]),
      "os0100000005": ub.rtu_obj(name="PLC5", address=5, protocol=66, retries=1,
                                 polls=ub.df1_poll("0.7.0.0", 2, 0, 10, 10, 40001) +
                                 ub.df1_poll("0.3.0.0", 2, 2, 32, 32, 101))}),
    # a continuation record is not scanned; a PLC-2 address keeps its text
    ("plc2-continuation",
     rtu("plc2", com=1, polls=[{"address": "010", "count": 10, "points": 0, "to": 40001},
                               {"address": "010", "count": 0, "points": 4, "to": 40001},
                               {"address": "020", "kind": "unsolicited", "count": 1, "points": 0, "to": 40101}]),
     ("DF1_NEWPOLLTBL",),
     {"mastchan01": ub.mastchan_obj(name="CHAN1", timeout=1000, entries=[(5, 1), (5, 3)]),
      "os0100000005": ub.rtu_obj(name="PLC5", address=5, protocol=69, retries=1,
                                 polls=ub.df1_poll("010", 0, 0, 10, 0, 40001) +
                                 ub.df1_poll("010", 0, 0, 0, 4, 40001) +
                                 ub.df1_poll("020", 0, 254, 1, 0, 40101))}),
    # test_cip_compiled's RTU: Path is the CPU slot + 1, the block follows the tag rows
    ("cip",
     rtu("cip", device="127.0.0.1:44818", cpu_slot=1, vendor_id=0x0BAD, retries=0,
         polls=[{"tag": "Flow", "type": "DINT", "count": 1, "to": 40001},
                {"tag": "Temp[2]", "type": "DINT", "count": 0, "points": 1, "to": 40002,
                 "trigger": {"at": 40010, "when": "at-least", "value_at": 40011}}]),
     (),
     {"cir0100": ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=44818, ttl=60),
      "mastchan01": ub.mastchan_obj(name="CHAN1", timeout=1000, entries=[(5, 1)]),
      "os0100000005": ub.rtu_obj(name="PLC5", address=5, protocol=163, retries=0,
                                 polls=ub.cip_poll("Flow", 0xC4, 1, 1, 40001) +
                                 ub.cip_poll("Temp[2]", 0xC4, 0, 1, 40002, trig=(40010, 2 | 8, 40011)),
                                 extra=ub.logix_params("CONLGX", 2, 1, 0x0BAD))}),
]


@pytest.mark.parametrize("desc_rtu,options,want", [c[1:] for c in SAME_AS_THE_TESTS],
                         ids=[c[0] for c in SAME_AS_THE_TESTS])
def test_objects_are_those_the_compiled_tests_build(desc_rtu, options, want):
    got = dict(objects(validate(unit(copy.deepcopy(desc_rtu), options, ports=(1, 2)))))
    for name, obj in want.items():
        assert got.get(name, b"").hex() == obj.hex(), name


def errors(desc):
    with pytest.raises(DescriptionError) as e:
        validate(desc)
    return e.value.errors


R = "channels[0].rtus[0]."

WRONG = [
    ("address-text", unit(rtu("df1", com=1, polls=[dict(WORDS, address="N7")])),
     [R + "polls[0].address: 'N7' is not a file address such as N7:10, or the binary form 0.7.10.0 (form binary)"]),
    ("plc2-octal", unit(rtu("plc2", com=1, polls=[dict(WORDS, address="018")])),
     [R + "polls[0].address: '018' is not an octal PLC-2 word address such as 010 (form plc2-octal)"]),
    ("station", unit(rtu("df1", com=1, address=300, polls=[WORDS])),
     [R + "address: 300, but a DF1 station is 0 to 254"]),
    ("points-without-new-records", unit(rtu("csp", device="127.0.0.1:2222", polls=[dict(WORDS, points=4)]), ()),
     [R + "polls[0].points: 4 differs from count 10, which needs compiler option DF1_NEWPOLLTBL"]),
    ("continuation-first", unit(rtu("df1", com=1, polls=[dict(WORDS, count=0)])),
     [R + "polls[0].count: 0 (a continuation record) needs a record before it"]),
    ("enip-port", unit(rtu("df1-enip", device="127.0.0.1:2222", polls=[WORDS])),
     [R + "device: '127.0.0.1:2222' does not have the expected form: IPv4 address of the EtherNet/IP module, "
      "\"host:44818\" (Df1Poller uses no other port)."]),
    ("enip-device-and-servers", unit(rtu("df1-enip", device="127.0.0.1:44818", servers=[{"ip": "10.0.0.1"}],
                                         polls=[WORDS])),
     [R + "device: give either device or servers"]),
    ("unsolicited-over-tcp", unit(rtu("plc2-csp", device="127.0.0.1:2222",
                                      polls=[dict(WORDS, address="010", kind="unsolicited")])),
     [R + "polls[0].kind: unsolicited data come on a serial line only (protocol plc2)"]),
    # the serial link fields plc2 takes from df1.schema.json are its own, not unknown keys
    ("plc2-unknown-key", unit(rtu("plc2", com=1, duplex="half", check="crc", baud=9600,
                                  polls=[dict(WORDS, address="010")])),
     [R + "baud: unknown key 'baud' (not a field of protocol 'plc2')"]),
    ("df1-link-value", unit(rtu("df1", com=1, duplex="simplex", polls=[WORDS])),
     [R + "duplex: 'simplex' is not one of \"full\", \"half\""]),
    ("cip-scalar-count", unit(rtu("cip", device="127.0.0.1:44818",
                                  polls=[{"tag": "Flow", "type": "DINT", "count": 4, "to": 40001}])),
     [R + "polls[0].tag: 'Flow' reads one element; name the first element (Flow[0]) to read 4"]),
    ("cip-trigger", unit(rtu("cip", device="127.0.0.1:44818",
                             polls=[{"tag": "Flow", "type": "DINT", "count": 1, "to": 40001,
                                     "trigger": {"at": 1, "when": "equal", "value": 1, "value_at": 2}}])),
     [R + "polls[0].trigger: give either value or value_at"]),
    ("cip-plc-type", unit(rtu("cip", device="127.0.0.1:44818", plc_type="SLC500",
                              polls=[{"tag": "Flow", "type": "DINT", "count": 1, "to": 40001}])),
     [R + "plc_type: 'SLC500' is not one of \"CONLGX\", \"COMLGX\", \"MLGX10\", \"ULGX80\", \"FLXLGX\", "
      "\"UNKNOWN\""]),
]


@pytest.mark.parametrize("desc,want", [c[1:] for c in WRONG], ids=[c[0] for c in WRONG])
def test_wrong_fields_are_named(desc, want):
    assert errors(desc) == want
