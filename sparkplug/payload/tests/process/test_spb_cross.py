"""The payload helper against two independent decoders: payloads we encode
read by python protobuf (from our schema) and by node's sparkplug-payload
(its own schema), and payloads sparkplug-payload encodes read by our
decode_payload."""

import json
import math
import os
import struct
import subprocess

import pytest

from saltrune_test import sparkplug as spb

TOOL = os.environ.get("SPB_PAYLOAD_TOOL")
NOW = 1700000000123  # the tool's fixed clock

pytestmark = pytest.mark.skipif(not TOOL, reason="SPB_PAYLOAD_TOOL not set")


def sample(name):
    r = subprocess.run([TOOL, "sample", name], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


def ours(payload):
    """decode_payload's reading, or None when it refused the bytes."""
    r = subprocess.run([TOOL, "decode", payload.hex()], capture_output=True, timeout=30)
    got = json.loads(r.stdout)
    assert (r.returncode == 0) == got["ok"], r.stderr.decode()
    return got if got["ok"] else None


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def stored(m):
    """What decode_payload keeps of a pb2 metric, in the tool's JSON form."""
    d = {}
    if m.HasField("name"):
        d["name"] = m.name
    for f in ("alias", "timestamp"):
        if m.HasField(f):
            d[f] = str(getattr(m, f))
    if m.HasField("datatype"):
        d["datatype"] = m.datatype
    for f in ("is_historical", "is_transient", "is_null"):
        if m.HasField(f):
            d[f] = getattr(m, f)
    kind = m.WhichOneof("value")
    if kind in ("int_value", "boolean_value", "string_value", "double_value"):
        d[kind] = getattr(m, kind)
    elif kind == "long_value":
        d[kind] = str(m.long_value)
    elif kind == "float_value":
        d[kind] = m.float_value
    return d


def same_reading(mine, theirs):
    """decode_payload's metric against python's: equal, floats as 32-bit
    floats, NaN as NaN."""
    assert set(mine) == set(theirs), (mine, theirs)
    for k, v in theirs.items():
        w = mine[k]
        if k == "float_value":
            if isinstance(w, str):  # NaN or an infinity
                assert math.isnan(v) if w == "NaN" else v == float(w), (k, w, v)
            else:
                assert f32(w) == f32(v), (k, w, v)
        elif k == "double_value" and isinstance(v, float) and math.isnan(v):
            assert w == "NaN"
        else:
            assert w == v, (k, w, v)


# ---------------------------------------------------------------- ours, read by both

@pytest.mark.parametrize("name", ["nbirth", "dbirth", "dbirth600", "history", "properties", "dataset"])
def test_our_samples_read_alike_by_python_node_and_ourselves(name):
    payload = sample(name)
    msg, js = spb.decode_twice(payload)
    assert msg.timestamp == NOW and msg.HasField("seq") and msg.seq == 0
    mine = ours(payload)
    assert mine is not None
    assert mine["timestamp"] == str(NOW) and mine["seq"] == "0"
    assert len(mine["metrics"]) == len(msg.metrics)
    for a, b in zip(mine["metrics"], msg.metrics):
        same_reading(a, stored(b))


def test_node_birth_holds_the_controls_bdseq_and_template_definition():
    msg, js = spb.decode_twice(sample("nbirth"))
    got = [(m.name, m.alias, m.datatype, spb.metric_value(m) if m.WhichOneof("value") != "template_value" else None,
            m.HasField("timestamp")) for m in msg.metrics]
    assert got == [
        ("Node Control/Next Server", 0, 11, False, True),
        ("Node Control/Rebirth", 1, 11, False, True),
        ("Node Control/Reboot", 2, 11, False, True),
        ("bdSeq", 99, 8, 0, True),
        ("_types_/My Metric Definition", 3, 19, None, False),
    ]
    assert msg.metrics[3].WhichOneof("value") == "long_value"
    t = msg.metrics[4].template_value
    assert t.is_definition and not t.HasField("version") and not t.HasField("template_ref")
    assert [(m.name, m.datatype, m.int_value, m.HasField("alias"), m.HasField("timestamp")) for m in t.metrics] == \
        [("My Real Metric", 3, 0, False, False)]
    assert [(p.name, p.type, spb.metric_value(p)) for p in t.parameters] == [
        ("MyPropKey1", 12, "MyDefaultPropValue1"), ("MyPropKey2", 3, 0), ("MyPropKey3", 9, 0.0)]
    assert [p.WhichOneof("value") for p in t.parameters] == ["string_value", "int_value", "float_value"]


def test_device_birth_types_as_a_host_reads_them():
    msg, js = spb.decode_twice(sample("dbirth"))
    # sparkplug-payload's own host view reads every point type we publish.
    assert js["sparkplug"] is not None, js.get("sparkplug_error")
    seen = {}
    for m, h in zip(msg.metrics, js["sparkplug"]["metrics"]):
        assert h["name"] == m.name and h["type"] == spb.TYPE_NAMES[m.datatype]
        seen.setdefault(m.datatype, (m, h))
    assert sorted(seen) == [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]
    u32, h = seen[7]
    i = u32.alias - 40001
    assert u32.WhichOneof("value") == "long_value" and u32.long_value == 0xFFFFFFFF - i
    assert int(h["value"]) == 0xFFFFFFFF - i
    i64, h = seen[4]
    assert i64.WhichOneof("value") == "long_value"
    i = i64.alias - 40001
    assert i64.long_value == (-(0x100000000 * i + 5)) & 0xFFFFFFFFFFFFFFFF
    dbl, h = seen[10]
    assert dbl.double_value == (dbl.alias - 40001) / 3.0 and h["value"] == dbl.double_value
    text = [m.string_value for m in msg.metrics if m.datatype == 12]
    # STRING-32 points hold their first 32 characters, STRING-256 ones all.
    assert "short text of point 8, with a co" in text and "long text of point 21, with a comma" in text
    assert max(len(t) for t in text) == 35


def test_historical_data_carries_the_logged_time():
    msg, js = spb.decode_twice(sample("history"))
    assert [(m.alias, m.is_historical, m.timestamp, m.HasField("name")) for m in msg.metrics] == \
        [(40001, True, 1700000000000, False), (40003, True, 1700000000000, False),
         (40101, True, 1700000000000, False)]
    assert msg.metrics[1].double_value == 2.5e-300 and msg.metrics[2].string_value == "a,b"


def test_property_set_and_data_set_as_python_reads_them():
    msg, _ = spb.decode_twice(sample("properties"))
    ps = msg.metrics[0].properties
    assert list(ps.keys) == ["engUnit", "offset", "counter", "scale", "bias", "readOnly", "missing"]
    assert [spb.metric_value(v) for v in ps.values][:6] == ["bar", 0xFFFFFFF6, 0xFFFFFFFFFFFFFFFF, 1.5, -0.125, True]
    assert ps.values[6].is_null and ps.values[6].WhichOneof("value") is None
    msg, _ = spb.decode_twice(sample("dataset"))
    ds = msg.metrics[0].dataset_value
    assert ds.num_of_columns == 3 and list(ds.columns) == ["flow", "tag", "total"] and list(ds.types) == [9, 12, 8]
    assert [[spb.metric_value(e) for e in r.elements] for r in ds.rows] == \
        [[10.5, "FT-101", 9007199254740993], [11.5, "FT-102", 9007199254740994]]


@pytest.mark.parametrize("name,left", [
    ("nbirth", ["_types_/My Metric Definition/MyPropKey2"]),  # an Int32 parameter
    ("dbirth", []), ("dbirth600", []), ("history", []),
])
def test_what_the_bridge_publishes_reads_alike_by_a_host(name, left):
    # sparkplug-payload's host reading against python's, value by value; it
    # has no case for Int32 template parameters, so only that one is left out.
    msg, host, out = spb.host_view(sample(name))
    assert out == left
    assert len(host["metrics"]) == len(msg.metrics)
    if name == "nbirth":
        params = host["metrics"][4]["value"]["parameters"]
        assert [(p["name"], p["type"], p["value"]) for p in params] == \
            [("MyPropKey1", "String", "MyDefaultPropValue1"), ("MyPropKey3", "Float", 0)]


def test_a_host_reading_that_disagrees_is_a_fault():
    msg = spb.pb_decode(sample("history"))
    _, js = spb.decode_twice(sample("history"))
    assert spb.host_differences(msg, js["sparkplug"]) == []
    msg.metrics[1].double_value = 2.6e-300
    msg.seq = 4
    assert [d.split(":")[0] for d in spb.host_differences(msg, js["sparkplug"])] == ["/seq", "/metrics[1]/value"]


# ---------------------------------------------------------------- node's, read by us

M = spb.metric
NODE_PAYLOADS = {
    "ncmd rebirth": [M("Boolean", True, name="Node Control/Rebirth")],
    "ncmd by aliases": [M("Boolean", False, alias=0), M("Boolean", True, alias=2)],
    "dcmd with an empty property set": [M("Int32", 321, alias=40010, properties={})],
    "dcmd with properties": [M("Float", 2.5, alias=40011, properties={"engUnit": ("String", "m3"),
                                                                        "scale": ("Double", 0.001)})],
    "dcmd by tag name": [M("Int32", 5, name="Area.Flow"), M("String", "x", name="40012")],
    "every scalar type": [
        M("Int8", -5, name="i8"), M("Int16", -300, name="i16"), M("Int32", -70000, name="i32"),
        M("Int64", -2 ** 63, name="i64"), M("UInt8", 255, name="u8"), M("UInt16", 65535, name="u16"),
        M("UInt32", 4294967295, name="u32"), M("UInt64", 2 ** 64 - 1, name="u64"),
        M("Float", 3.4028234663852886e38, name="f"), M("Double", 2.2250738585072014e-308, name="d"),
        M("Boolean", True, name="b"), M("String", "Tank \u00e9 \"1\", level", name="s"),
        M("Text", "two\nlines", name="t"), M("UUID", "3f2a6c0e-8c7d-4f53-9c1e-0d5c2c7f1b11", name="u"),
        M("DateTime", 1700000000123, name="dt")],
    "a 200-character name": [M("Int32", 1, name="N" * 200, alias=7)],
    "historical and transient flags": [M("Int32", 1, alias=1, isHistorical=True, isTransient=True, timestamp=5)],
    "a template instance": [M("Template", {"templateRef": "My Metric Definition", "isDefinition": False,
                                           "metrics": [M("Int32", 7, name="My Real Metric")], "parameters": []},
                              name="inst", alias=8), M("Int32", 9, alias=40013)],
    "a data set": [M("DataSet", {"numOfColumns": 1, "columns": ["c"], "types": ["String"], "rows": [["v"]]},
                     name="ds"), M("Boolean", False, alias=40014)],
}


@pytest.mark.parametrize("case", sorted(NODE_PAYLOADS))
def test_node_payloads_read_by_decode_payload(case):
    payload = spb.command_payload(NODE_PAYLOADS[case], timestamp=NOW, seq=3)
    msg, _ = spb.decode_twice(payload)
    mine = ours(payload)
    assert mine is not None, case
    assert mine["timestamp"] == str(NOW) and mine["seq"] == "3"
    assert len(mine["metrics"]) == len(msg.metrics)
    for a, b in zip(mine["metrics"], msg.metrics):
        same_reading(a, stored(b))


def test_node_values_as_the_bridge_sees_them():
    payload = spb.command_payload(NODE_PAYLOADS["every scalar type"], timestamp=NOW)
    by_name = {m["name"]: m for m in ours(payload)["metrics"]}
    assert by_name["u32"]["long_value"] == "4294967295"
    assert by_name["u64"]["long_value"] == str(2 ** 64 - 1)
    assert by_name["i64"]["long_value"] == str(2 ** 63)  # the same 64 bits
    assert by_name["i8"]["int_value"] == (-5) & 0xFFFFFFFF
    assert by_name["d"]["double_value"] == 2.2250738585072014e-308
    assert by_name["s"]["string_value"] == "Tank \u00e9 \"1\", level"
    assert by_name["t"]["string_value"] == "two\nlines"
    assert by_name["b"]["boolean_value"] is True


def test_raw_payloads_with_fields_we_skip():
    raw = {
        "timestamp": str(NOW),
        "metrics": [
            {"alias": 40010, "timestamp": str(NOW), "datatype": 3, "intValue": 321, "properties": {}},
            {"name": "meta", "datatype": 17, "bytesValue": "AQID",
             "metadata": {"isMultiPart": False, "contentType": "application/octet-stream", "size": "3",
                          "md5": "x"}},
        ],
        "uuid": "u-1",
        "body": "AAEC",
    }
    payload = spb.node_encode(raw, raw=True)
    msg, _ = spb.decode_twice(payload)
    mine = ours(payload)
    assert mine["uuid"] == "u-1"
    assert mine["metrics"] == [
        {"alias": "40010", "timestamp": str(NOW), "datatype": 3, "int_value": 321},
        {"name": "meta", "datatype": 17},
    ]


@pytest.mark.parametrize("cut", [1, 2, 5, 9, 20])
def test_cut_payloads_refused_by_every_decoder(cut):
    payload = spb.command_payload(NODE_PAYLOADS["dcmd with properties"], timestamp=NOW)
    part = payload[:len(payload) - cut]
    assert ours(part) is None
    with pytest.raises(Exception):
        spb.pb_decode(part)
    assert "error" in spb.node_decode(part)


@pytest.mark.parametrize("py,js,agree", [
    ({"floatValue": 1.1}, {"floatValue": 1.100000023841858}, True),   # one float32, two spellings
    ({"doubleValue": 1.1}, {"doubleValue": 1.100000023841858}, False),  # doubles must be exact
    ({"longValue": "18446744073709551615"}, {"longValue": "18446744073709551615"}, True),
    ({"longValue": "1"}, {"longValue": 1}, False),
    ({"floatValue": "NaN"}, {"floatValue": None}, True),               # JSON has no NaN
    ({"name": "a"}, {}, False),
    ({"metrics": [{"alias": "1"}]}, {"metrics": [{"alias": "1"}, {"alias": "2"}]}, False),
    ({"booleanValue": True}, {"booleanValue": 1}, False),
])
def test_the_comparison_of_two_readings(py, js, agree):
    assert (spb.differences(py, js) == []) == agree
