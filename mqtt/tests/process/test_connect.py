"""The client's connection as a broker that wants an account sees it: the
protocol of the login block's marker, the configured keep-alive kept with
PINGREQ, a refused password retried, no password in the client's log, and
the client identifier its Login template gives. The compiled client file
of a UFF connects the same way."""
import os
import re

import pytest

from saltrune_test import mqtt as mq

ACCOUNT, PASSWORD = "gw-user", "S3cret-pw!7"
KEEPALIVE = 2000

broker = mq.broker_fixture(users={ACCOUNT: PASSWORD})


def password_traces(password):
    """The password as text and as the client's hex dumps would show it."""
    raw = password.encode()
    return [password, raw.hex(), " ".join("%02x" % b for b in raw)]


def assert_no_password(client, password):
    text = "\n".join(client.log())
    for trace in password_traces(password):
        assert trace not in text, trace


# Record 0 of the host-name case points where nobody listens: only the
# resolved name can reach the broker.
LOGINS = [
    pytest.param(mq.MARKER_LOGIN, None, "127.0.0.1", 1, id="3.1"),
    pytest.param(mq.MARKER_V311_URLS, ["localhost"], "127.0.0.2", 2, id="3.1.1-host-names"),
]


@pytest.mark.parametrize("marker,names,address,protocol", LOGINS)
def test_login_connects_with_its_protocol_and_keeps_alive(broker, start_client, marker, names, address, protocol):
    cid = "gw-login-%d" % protocol
    since = broker.mark()
    client = start_client()
    cfg = mq.client_config([mq.Host(broker.port, address)], login=cid, keepalive=KEEPALIVE,
                           block=mq.login_block(marker, ACCOUNT, PASSWORD, names))
    assert client.configure(cfg) is not None

    connected = broker.wait(r"^New client connected from .* as %s " % cid, since)
    assert connected, broker.log(since)
    m = re.search(r"\(p(\d), c1, k(\d+), u'([^']*)'\)", connected[0])
    assert m, connected[0]
    assert (int(m.group(1)), int(m.group(2)), m.group(3)) == (protocol, KEEPALIVE // 1000, ACCOUNT)
    assert broker.lines(r"^Sending CONNACK to %s \(0, 0\)" % cid, since)

    # Three pings on one session; mosquitto drops a client that stays
    # silent for 1.5 keep-alives, so the session's survival bounds the gaps.
    ping = r"^Received PINGREQ from %s$" % cid
    broker.wait(ping, since, count=3, timeout=20)
    pings = broker.stamped(ping, since)
    assert len(pings) >= 3, broker.log(since)
    stamps = [t for t, _ in pings]
    assert all(b - a >= 1 for a, b in zip(stamps, stamps[1:])), stamps
    assert not broker.lines("%s has exceeded timeout" % cid, since)
    assert len(broker.lines(r"^New client connected from .* as %s " % cid, since)) == 1
    assert client.state() == 2
    assert_no_password(client, PASSWORD)


@pytest.mark.parametrize("marker,names", [(mq.MARKER_LOGIN, None), (mq.MARKER_V311_URLS, ["127.0.0.1"])],
                         ids=["3.1", "3.1.1"])
def test_wrong_password_is_refused_and_retried(broker, start_client, marker, names):
    cid, wrong = "gw-badpw", "Wr0ng-pw?5"
    since = broker.mark()
    client = start_client()
    cfg = mq.client_config([mq.Host(broker.port)], login=cid, retry=1000, keepalive=KEEPALIVE,
                           block=mq.login_block(marker, ACCOUNT, wrong, names))
    assert client.configure(cfg) is not None
    # A refused client has no name yet: mosquitto names its address.
    refusals = broker.wait(r"^Sending CONNACK to \S+ \(0, 5\)$", since, count=2, timeout=20)
    assert len(refusals) >= 2, broker.log(since)
    assert not broker.lines(r"^Sending CONNACK to %s \(0, 0\)" % cid, since)
    assert client.state() != 2
    assert_no_password(client, wrong)


# Login field, /usr/saltrune/config/global.txt, client identifier sent
TEMPLATES = [
    ("${SERIAL}", "", "SN4711"),
    ("${SERIAL}_gw", "", "SN4711_gw"),
    ("gw_${SERIAL}", "", "gw_${SERIAL}"),          # only a leading template is expanded
    ("${GWID}", "XGWID=no\nGWID=plant-gw-3\n", "plant-gw-3"),
    ("${NOPE}", "GWID=plant-gw-3\n", "${NOPE}"),  # no value: the field as it is
]


@pytest.mark.parametrize("login,global_txt,cid", TEMPLATES, ids=[t[0] for t in TEMPLATES])
def test_login_templates_give_the_client_identifier(broker, scratch, start_client, login, global_txt, cid):
    with open(scratch.path("/usr/saltrune/bin/.serial"), "w") as f:
        f.write("SN4711 rev-b\n")
    if global_txt:
        with open(scratch.path("/usr/saltrune/config/global.txt"), "w") as f:
            f.write(global_txt)
    since = broker.mark()
    client = start_client()
    cfg = mq.client_config([mq.Host(broker.port)], login=login, block=mq.login_block(mq.MARKER_LOGIN, ACCOUNT,
                                                                                     PASSWORD))
    assert client.configure(cfg) is not None
    assert broker.wait(r"^Sending CONNACK to (\S+) \(0, 0\)$", since), broker.log(since)
    assert broker.lines(r"^Sending CONNACK to (\S+) \(0, 0\)$", since) == ["Sending CONNACK to %s (0, 0)" % cid]


def test_compiled_client_file_connects(broker, scratch, start_client):
    compiler = os.environ.get("UFF_COMPILER")
    if not compiler or not os.access(compiler, os.X_OK):
        pytest.fail("UFF_COMPILER must name the built compiler")
    cid = "gw-compiled"
    obj = mq.uff_client_object(broker.port, [("127.0.0.1", "Ether1")], login=cid, will_topic="gw/${GATEWAY}/state",
                               retry=1000, keepalive=KEEPALIVE,
                               block=mq.login_block(mq.MARKER_LOGIN, ACCOUNT, PASSWORD))
    data = mq.compile_client_file(os.path.abspath(compiler), scratch.path("/compile"), [("mqclient", obj)])
    since = broker.mark()
    client = start_client()
    assert client.configure(data) is not None
    connected = broker.wait(r"^New client connected from .* as %s \(p1, c1, k2, u'%s'\)" % (cid, ACCOUNT), since)
    assert connected, broker.log(since)
    assert broker.lines(r"^Sending CONNACK to %s \(0, 0\)" % cid, since)
    assert broker.lines(r"^Will message specified \(7 bytes\)", since)  # "offline"
    assert_no_password(client, PASSWORD)


ABOVE_NOTICE = re.compile(r" (emerg|alert|crit|err|warning) MQttCLNT: ")


def test_default_level_logs_nothing_of_a_healthy_run_and_its_stop(broker, start_client):
    """At the unit's default level (4) a start, a session with a
    subscription and publishes, and a requested stop leave no line: the
    configuration, the connect and subscribe traces sit below notice."""
    cid = "gw-quiet"
    since = broker.mark()
    client = start_client("4")
    cfg = mq.client_config([mq.Host(broker.port)], login=cid, keepalive=KEEPALIVE,
                           block=mq.login_block(mq.MARKER_LOGIN, ACCOUNT, PASSWORD))
    assert client.configure(cfg) is not None
    assert mq.wait_until(lambda: client.state() == 2, timeout=15), client.log()[-20:]
    mailbox = client.mailbox()
    assert mq.short(client.subscribe("cmd/quiet/#", mailbox)) == 0
    for qos in (0, 1):
        assert mq.refused(client.publish("quiet/x", b"v", qos=qos)) is None
    assert broker.wait(r"^Sending PUBACK to %s " % cid, since), broker.log(since)
    assert broker.wait(r"^Received PINGREQ from %s$" % cid, since, timeout=10), broker.log(since)
    assert client.terminate() == 0
    log = client.log()
    assert [l for l in log if ABOVE_NOTICE.search(l)] == [], "\n".join(log)
    assert_no_password(client, PASSWORD)


def test_configuration_dump_is_below_notice_and_never_shows_the_password(broker, start_client):
    cid = "gw-dump"
    client = start_client("6")
    cfg = mq.client_config([mq.Host(broker.port)], login=cid, keepalive=KEEPALIVE,
                           block=mq.login_block(mq.MARKER_LOGIN, ACCOUNT, PASSWORD))
    assert client.configure(cfg) is not None
    assert mq.wait_until(lambda: client.state() == 2, timeout=15), client.log()[-20:]
    assert mq.short(client.subscribe("cmd/dump/#", client.mailbox())) == 0
    assert client.module.wait_log("Set message status to subscribed (cmd/dump/#)", timeout=10)
    log = client.log()
    # The select lines come only when the connect did not complete at once.
    for text, always in (("Header size: 3047", True), ("Login: %s" % cid, True), ("Keep Alive: %d" % KEEPALIVE, True),
                         ("Started RxTimeout", True), ("SUBscribe cmd/dump/#", True), ("Calling select()", False),
                         ("from select()", False)):
        lines = [l for l in log if text in l]
        assert lines or not always, text
        assert all(" info MQttCLNT: " in l for l in lines), (text, lines)
    for name in (cid, ACCOUNT):
        assert not [l for l in log if name in l and ABOVE_NOTICE.search(l)], name
    assert_no_password(client, PASSWORD)
