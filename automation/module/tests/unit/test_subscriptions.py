"""Subscription rows in a whole unit: a peer publishes on the topic of a
row through mosquitto, the unit's MQTT client hands the message to
ReportProc, and the values land in the point database of the row's RTU
(nested protobuf, mode 12; JSON, mode 21; the JSON zero flag and the
other row types are in test_sub_peers.py). A message on a topic one level
longer is left alone."""

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.mqtt import Peer
from saltrune_test.report_unit import RTU, ReportSite, running
from saltrune_test.unit import build_tree

import pump
from pump import pb_bytes, pb_int, varint

AT = 41001  # points nothing polls
EXTRA = [{"type": "UINT16", "count": 32, "at": AT}]


def f(name, offset, fmt, count=1, units=""):
    return pump.field(name, offset, fmt, count, units=units)


ROWS = [
    (61, "sub~${RTU}~pb", 12, [f("", AT, "UINT", units="1"), f("", 0, "NestStrt", units="2"),
                                f("", AT + 1, "UINT", units="1"), f("", 0, "NestEnd"),
                                f("", AT + 5, "ArrayON", 3, units="3"), f("", 0, "UINT"), f("", 0, "ArrayOFF"),
                                f("", AT + 2, "UINT", units="4z")]),
    (62, "sub~${RTU}~js", 21, [f("a", AT + 10, "UINT"), f("b", AT + 11, "ArrayON", 3),
                                f("", 0, "UINT"), f("", 0, "ArrayOFF"), f("c", AT + 14, "UINT")]),
]


def automation():
    rows, reports = [], []
    for n, name, mode, fields in ROWS:
        rows.append({"Ch": 1, "Rtu": RTU, "Typ": 204 if mode == 12 else 205, "Rpt": n, "Data": 0, "Mod": 0})
        reports.append({"number": n, "name": name, "mode": mode, "publisher": "MqttLegacyClient", "header": "",
                        "archives": 10, "fields": fields})
    return {"pace_ms": 500, "rows": rows, "reports": reports}


@pytest.fixture(scope="module")
def site():
    s = ReportSite(build_tree(), automation(), {RTU: pump.REGS}, mqtt=True, extra_points={RTU: EXTRA})
    yield from running(s)


def values(site, addr, count):
    got = site.unit.points(RTU, addr, count)
    return None if got is None else [v for v, _ in got]


def publish_until(site, peer, topic, payload, addr, want, timeout=40.0):
    """Publishes until the points read want (the subscription may not be
    in place yet when the first message goes out)."""
    def landed():
        peer.publish(topic, payload)
        return wait_until(lambda: values(site, addr, len(want)) == want, 2.0, step=0.2)
    assert wait_until(landed, timeout, step=0.5), (values(site, addr, len(want)), site.log())


def test_nested_protobuf_and_json_rows_write_the_point_database(site):
    peer = Peer(site.broker.port)
    try:
        # One level too many: no row takes it.
        peer.publish("sub/PUMP1/pb/", pb_int(1, 99))
        payload = pb_int(1, 5) + pb_bytes(2, pb_int(1, 7)) + pb_bytes(3, varint(8) + varint(9))
        publish_until(site, peer, "sub/PUMP1/pb", payload, AT, [5, 7, 0])
        assert values(site, AT + 5, 3) == [8, 9, 0]
        # Keys in another order than the table's: "a" after "b" is not taken.
        publish_until(site, peer, "sub/PUMP1/js", b'{"b": [4, 5, 6], "a": 3}', AT + 10, [0, 4, 5, 6])
        publish_until(site, peer, "sub/PUMP1/js", b'{"a": 3, "c": 2}', AT + 10, [3, 4, 5, 6, 2])
    finally:
        peer.close()
    # One filter per report serves every RTU of its template: the broker
    # was asked for the filters, not for one topic per RTU.
    filters = site.broker.lines(r"^\s*sub/")
    assert any(l.strip().startswith("sub/+/pb ") for l in filters), filters
    assert any(l.strip().startswith("sub/+/js ") for l in filters), filters
    assert not any("PUMP" in l for l in filters), filters
