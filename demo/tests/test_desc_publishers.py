"""The unit description's MQTT client, RBE, JSON and Sparkplug sections:
the objects they generate are the ones the programs' whole-unit tests
build, laid out as the compiler reads them and compiled into the files
the programs' own tests use; wrong fields give error lines that name the
field, and never show a password."""
import copy
import json
import os
import struct

import pytest

from saltrune_test import mqtt as mq
from saltrune_test import refresher as rr
from saltrune_test import spb_unit
from saltrune_test import uffgen
from saltrune_test.unitdesc import DescriptionError
from saltrune_test.unit import Unit, build_tree

PORT = 18830
SECRET = "s3cret-Broker-pw"


def base(**sections):
    rtu = lambda address, rbe: {"address": address, "name": "PUMP%d" % address, "protocol": "modbus-tcp",
                                "device": "127.0.0.1:%d" % (15000 + address), "rbe": rbe,
                                "polls": [{"source": 40001, "count": 4, "format": "16 Bit HL", "to": 40001}],
                                "points": [{"type": "UINT16", "count": 4, "at": 40001}]}
    d = {"system": {"number": 7, "name": "WELL"},
         "channels": [{"number": 1, "name": "FIELD", "rtus": [rtu(5, True), rtu(6, True), rtu(7, False)]}]}
    d.update(copy.deepcopy(sections))
    return d


MQTT = {"brokers": [{"address": "127.0.0.1", "interface": "Ether1"}], "port": PORT, "client_id": "unit-rbe"}


def objects(desc):
    return dict(uffgen.objects(uffgen.validate(desc)))


# (description sections, object name, what the whole-unit tests build)
SAME_AS_THE_TESTS = [
    # mqtt/tests/unit_publisher/test_unit_rbe.py
    ({"mqtt": dict(MQTT, keepalive_ms=4000)}, "mqclient",
     mq.uff_client_object(PORT, [("127.0.0.1", "Ether1")], login="unit-rbe", keepalive=4000)),
    ({"mqtt": MQTT, "rbe": {"publishers": [{"program": "MqttPublisher", "hcp_id": "HCP1", "pacing_ms": 100,
                                            "rtus": [{"channel": 1, "rtu": 5}]}]}}, "mqpubpr",
     mq.uff_publisher_object(100, "HCP1", topic=2, cls=0, filt=[(1, 5)])),
    # sparkplug/publisher/tests/unit/test_unit_spb.py
    ({"sparkplug": {"group": "WELL", "brokers": ["127.0.0.1"], "port": PORT, "connect_delay_s": 3,
                    "rtus": [{"channel": 1, "rtu": 5}]}}, "sparkpubl",
     spb_unit.uff_sparkpubl_object(["127.0.0.1"], rtus=[(1, 5)], group="WELL", port=PORT, connect_delay=3)),
    # sparkplug/tests/unit/test_unit_sparkplug.py
    ({"sparkplug": {"group": "G", "brokers": ["127.0.0.1"], "store_forward": {
        "class": 2, "pacing_s": 1, "storage": "/tmp/sdcard1/", "delivery": "registers",
        "rtus": [{"channel": 1, "rtu": 5}]}}}, "storeforwd",
     spb_unit.uff_storeforwd_object("SparkplugPublisher0", rtus=[(1, 5)], rbe=2, pacing_s=1, storage="/tmp/sdcard1/",
                                    delivery=2)),
    # config/tests/process/test_cloud_files.py
    ({"mqtt": MQTT, "json": {"publishers": [{
        "instance": 1, "dialect": "azure", "pacing_ms": 250, "only_tagged": True, "class": 3,
        "rtus": [{"channel": 1, "rtu": 5}, {"channel": 1, "rtu": 6}],
        "topics": [{"use": "rbe-data", "topic": "site/${GATEWAY}/${SERIAL}/data"},
                   {"use": "rtu-write", "topic": "site/${GATEWAY}/cmd"}]}]}}, "json_leg1",
     mq.uff_json_object([(1, 5), (1, 6)], [(0, "site/${GATEWAY}/${SERIAL}/data"), (1, "site/${GATEWAY}/cmd")],
                        op=354, pacing=250, only_tags=1, rbe_flag=3)),
    # config/tests/process/test_unit_files.py
    ({"mqtt": MQTT, "rbe": {"publishers": [{"program": "MqttPublisher"}], "refresher": {"interval_s": 60}}},
     "dumprt1", struct.pack("<HHH", 60, 99, 0)),
]


@pytest.mark.parametrize("sections,name,want", SAME_AS_THE_TESTS, ids=[c[1] for c in SAME_AS_THE_TESTS])
def test_objects_are_the_ones_the_whole_unit_tests_build(sections, name, want):
    assert objects(base(**sections))[name] == want


def cut(b):
    return b.split(b"\0", 1)[0].decode()


def client_fields(obj):
    """The client object read at the compiler's offsets."""
    session, retry, keep = struct.unpack_from("<HII", obj, 0)
    delay, port, k = struct.unpack_from("<IHI", obj, 3042)
    entries = [(".".join(str(x) for x in obj[3052 + i:3056 + i]), cut(obj[3056 + i:3065 + i])) for i in range(0, k, 13)]
    f = {"session": session, "retry": retry, "keepalive": keep, "login": cut(obj[10:42]),
         "will": (cut(obj[42:2042]), cut(obj[2042:3042])), "delay": delay, "port": port, "entries": entries}
    block = obj[3052 + k:]
    if block:
        f["marker"], f["account"], f["password"] = cut(block[:9]), cut(block[9:138]), cut(block[138:267])
        if len(block) > 267:
            (u,) = struct.unpack_from("<I", block, 267)
            f["names"] = [cut(block[271 + i:399 + i]) for i in range(0, u, 128)]
            assert len(block) == 271 + u
        else:
            assert len(block) == 267
    return f


def test_client_objects_at_the_compilers_offsets():
    login = {"protocol": "3.1.1", "account": "edge", "password": SECRET}
    m = dict(MQTT, persistent_session=False, retry_ms=5000, keepalive_ms=60000, failover_ms=30000,
             brokers=[{"address": "10.1.2.3", "interface": "Ether1"}, {"address": "10.9.9.9", "interface": "PPP1"}],
             will={"topic": "gw/${GATEWAY}/will"}, login=login, host_names=["broker.example", "backup.example"],
             extra_clients=[dict(MQTT, instance=1, login=dict(login, protocol="3.1"))],
             unit_client={"port": 1884})
    objs = objects(base(mqtt=m))
    main = client_fields(objs["mqclient"])
    assert main == {"session": 1, "retry": 5000, "keepalive": 60000, "login": "unit-rbe",
                    "will": ("gw/${GATEWAY}/will", "offline"), "delay": 30000, "port": PORT,
                    "entries": [("10.1.2.3", "Ether1"), ("10.9.9.9", "PPP1")], "marker": "A14bC58d",
                    "account": "edge", "password": SECRET, "names": ["broker.example", "backup.example"]}
    extra = client_fields(objs["mqxclient1"])
    assert (extra["session"], extra["marker"], extra["entries"]) == (0, "A1b3C5d7", [("127.0.0.1", "Ether1")])
    assert "names" not in extra
    # The unit client's file always has a login block and a name count.
    unit = client_fields(objs["mqttclient0"])
    assert (unit["port"], unit["entries"], unit["marker"], unit["names"]) == (1884, [], "00000000", [])
    # No login: the object ends with the connect table.
    assert len(objects(base(mqtt=MQTT))["mqclient"]) == 3052 + 13


@pytest.mark.parametrize("program,name,cls,rtus,size,word", [
    ("MqttPublisher", "mqpubpr", 3, [], 26, 3),
    ("MqttPublisherX", "mqxpubpr", 1, [], 26, 1),
    # The numbered publisher's object always carries its filter length.
    ("MqttPublisher2", "mqttrbepr0", 0, [], 28, 0),
    ("MqttPublisher2", "mqttrbepr0", 1, [{"channel": 1, "rtu": 6}], 32, 1),
])
def test_publisher_objects_at_the_compilers_offsets(program, name, cls, rtus, size, word):
    m = dict(MQTT, extra_clients=[dict(MQTT, instance=0)], unit_client={})
    pub = {"program": program, "hcp_id": "H7", "pacing_ms": 250, "topic": "system-name/rtu-name", "class": cls,
           "rtus": rtus}
    obj = objects(base(mqtt=m, rbe={"publishers": [pub]}))[name]
    assert len(obj) == size
    pacing, hcp, topic, got = struct.unpack_from("<I16sHH", obj, 2)
    assert (pacing, cut(hcp), topic, got) == (250, "H7", 1, word)
    if size > 26:
        assert struct.unpack_from("<H", obj, 26)[0] == 2 * len(rtus)


@pytest.fixture
def unit():
    u = Unit(build_tree(namespace=False))
    yield u
    u.close()


def test_the_mqtt_rbe_sample_compiles_into_the_files_the_programs_tests_use(unit):
    desc = uffgen.load(os.path.join(uffgen.SAMPLES, "mqtt-rbe.json"))
    ok, out = unit.compile_image("MQTTRBE.UFF", uffgen.uff(desc))
    assert ok, out
    assert SECRET not in out

    def read(name):
        with open(os.path.join(unit.config_dir, name), "rb") as f:
            return f.read()

    client = read("MqttLegacyClient.1.cfg")
    want = mq.client_config([mq.Host(1883, delay=2000)], login="well-mqtt-7", will_topic="RBE/HCP1/DEATH/7",
                            will_message="offline", session=0, retry=1000, keepalive=30000)
    # ${GROUP} is replaced in place: what follows the topic's end is not read.
    assert cut(client[36:2036]) == "RBE/HCP1/DEATH/7"
    assert client[:36] == want[:36] and client[2036:] == want[2036:]
    assert read("MqttPublisher.1.cfg") == mq.publisher_config([(1, 5)], system_number=7, system_name="WELL-MQTT",
                                                               pacing=100, hcp="HCP1", form=2)
    assert read("RbeRefresher.1.cfg") == struct.pack("<HH", 1, 1) + rr.refresh_config([rr.record(1, 5, 30)],
                                                                                      select=rr.SELECT[0])


def faults(desc):
    with pytest.raises(DescriptionError) as e:
        uffgen.validate(desc)
    return e.value.errors


# (sections, an error line the description must give)
WRONG = [
    ({"mqtt": dict(MQTT, tls=True)}, "mqtt.tls: unknown key 'tls'"),
    ({"mqtt": dict(MQTT, brokers=[{"address": "broker.example"}])}, "mqtt.brokers[0].address: 'broker.example' "
                                                                     "does not have the expected form"),
    ({"mqtt": dict(MQTT, host_names=["broker.example"])}, "mqtt.host_names: host names need a login"),
    ({"mqtt": dict(MQTT, brokers=[])}, "mqtt.brokers: no broker: give brokers or host_names"),
    ({"mqtt": dict(MQTT, keepalive_ms=10)}, "mqtt.keepalive_ms: 10 is less than the minimum of 1000"),
    ({"mqtt": dict(MQTT, unit_client={"brokers": [{"address": "10.0.0.1"}]})}, "mqtt.unit_client.brokers: the unit "
                                                                              "client always connects"),
    ({"rbe": {"publishers": [{"program": "MqttPublisher"}]}}, "rbe.publishers[0].program: MqttPublisher publishes "
                                                              "through the MQTT client MqttLegacyClient"),
    ({"mqtt": MQTT, "rbe": {"publishers": [{"program": "MqttPublisherX"}]}},
     "rbe.publishers[0].program: MqttPublisherX0 publishes through the MQTT client MqttLegacyClientX0"),
    ({"mqtt": MQTT, "rbe": {"publishers": [{"program": "MqttPublisher"}, {"program": "MqttPublisher"}]}},
     "rbe.publishers[1].program: a unit runs at most 1 MqttPublisher"),
    ({"mqtt": dict(MQTT, unit_client={}), "rbe": {"publishers": [{"program": "MqttPublisher2", "class": 2}]}},
     "rbe.publishers[0].class: MqttPublisher2 publishes class 0 or 1 only"),
    ({"mqtt": MQTT, "rbe": {"publishers": [{"program": "MqttPublisher", "rtus": [{"channel": 1, "rtu": 7}]}]}},
     "rbe.publishers[0].rtus[0]: RTU 7 on channel 1 does not report by exception"),
    ({"mqtt": MQTT, "rbe": {"publishers": [{"program": "MqttPublisher", "topic": "numbers"}]}},
     "rbe.publishers[0].topic: 'numbers' is not one of"),
    ({"mqtt": MQTT, "rbe": {"refresher": {"rtus": [{"channel": 2, "rtu": 5}]}}},
     "rbe.refresher.rtus[0]: no RTU 5 on channel 2 in channels"),
    ({"mqtt": MQTT, "json": {"publishers": [{"instance": 0, "legacy": False, "topics": [{"use": "rbe-data",
                                                                                          "topic": "t"}]}]}},
     "json.publishers[0]: JsonPublisher0 publishes through the MQTT client MqttLegacyClientX0"),
    ({"mqtt": MQTT, "json": {"publishers": [{"instance": 0, "topics": []}]}},
     "json.publishers[0].topics: []"),
    ({"mqtt": MQTT, "json": {"publishers": [{"instance": 0, "topics": [{"use": "data", "topic": "t"}]}]}},
     "json.publishers[0].topics[0].use: 'data' is not one of"),
    ({"sparkplug": {"group": "G"}}, "sparkplug: 'brokers' is missing (a required field)"),
    ({"sparkplug": {"group": "A/B", "brokers": ["127.0.0.1"]}}, "sparkplug.group: 'A/B' does not have the expected form"),
    ({"sparkplug": {"group": "G", "brokers": ["127.0.0.1"], "rtus": [{"channel": 1, "rtu": 9}]}},
     "sparkplug.rtus[0]: no RTU 9 on channel 1 in channels"),
    ({"sparkplug": {"group": "G", "brokers": ["127.0.0.1"], "store_forward": {"rtus": [{"channel": 1, "rtu": 7}]}}},
     "sparkplug.store_forward.rtus[0]: RTU 7 on channel 1 does not report by exception"),
]


@pytest.mark.parametrize("sections,line", WRONG, ids=[w[1].split(":")[0] + "-%d" % i for i, w in enumerate(WRONG)])
def test_wrong_fields_give_an_error_line_that_names_them(sections, line):
    got = faults(base(**sections))
    assert any(l.startswith(line) for l in got), got


def test_the_edge_nodes_own_list_may_name_an_rtu_without_report_by_exception():
    objs = objects(base(sparkplug={"group": "G", "brokers": ["127.0.0.1"], "rtus": [{"channel": 1, "rtu": 7}]}))
    assert objs["sparkpubl"][660:666] == struct.pack("<HHH", 2, 1, 7)


@pytest.mark.parametrize("sections,said", [
    ({"mqtt": dict(MQTT, login={"account": "a", "password": SECRET * 20})}, True),
    # The schema's own fault comes first; the password is not shown either.
    ({"mqtt": dict(MQTT, login={"account": "a", "password": SECRET * 20}, brokers=[{"address": "x"}])}, False),
    ({"mqtt": dict(MQTT, extra_clients=[dict(MQTT, instance=0, login={"account": "a", "password": [SECRET]})])}, True),
    ({"sparkplug": {"group": "G", "brokers": ["127.0.0.1"], "login": {"account": "a", "password": SECRET * 20}}},
     True),
], ids=["too-long", "beside-another-fault", "not-a-text", "sparkplug"])
def test_a_wrong_password_is_said_without_showing_it(sections, said):
    text = "\n".join(faults(base(**sections)))
    assert SECRET not in text, text
    if said:
        assert "password: expected a text of at most" in text and "(the value is not shown)" in text, text


def test_every_sample_field_is_in_the_schema_with_a_description():
    """A user reads the schema: every field of the four sections says what it is."""
    from saltrune_test.unitdesc.schema import SCHEMA_DIR
    missing = []

    def walk(node, path):
        if isinstance(node, dict):
            for name, sub in node.get("properties", {}).items():
                if isinstance(sub, dict) and "$ref" not in sub and "description" not in sub:
                    missing.append(path + "." + name)
            for k, v in node.items():
                walk(v, path + "/" + k)
        elif isinstance(node, list):
            for v in node:
                walk(v, path)
    for name in ("mqtt", "rbe", "json", "sparkplug"):
        with open(os.path.join(SCHEMA_DIR, name + ".schema.json")) as f:
            walk(json.load(f), name)
    assert not missing, missing
