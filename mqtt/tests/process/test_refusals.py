"""Requests the client refuses, seen from outside: error 7 before a
configuration, configuration files it cannot take, and publishes that must
reach nothing (files outside the spool folders, however they are named;
topics too long for a queue entry; requests whose size disagrees with
their content)."""
import os
import struct

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import (
    CMD_MQ_SUBSCRIBE, CMD_MQ_UNSUBSCRIBE, CMD_TERMINATE, TERMINATE_MAGIC, queue_exists, wait_until,
)

CID = "gw-refuse"

broker = mq.broker_fixture()


def test_requests_before_configuration_are_refused(broker, start_client, scratch):
    client = start_client()
    box = client.mailbox()
    spooled = scratch.path("/tmp/saltrune/early~~early~file")
    with open(spooled, "wb") as f:
        f.write(b"early")
    for name, reply in [
        ("publish", client.publish("early/msg", b"x", qos=1)),
        ("file publish", client.publish_file(spooled)),
        ("subscribe", client.subscribe("early/#", box)),
        ("unsubscribe", client.unsubscribe(0, box)),
        ("queue status", client.request(mq.CMD_MQ_QUE_STAT, length=12)),
        ("flush", client.flush()),
    ]:
        assert mq.refused(reply) == mq.REFUSED, name
    assert client.pub_status(1) == 0  # no outgoing queue yet

    # None of it was kept for later.
    since = broker.mark()
    assert client.configure(mq.client_config([mq.Host(broker.port)], login=CID + "-early")) is not None
    assert wait_until(lambda: client.state() == 2, timeout=15)
    assert client.que_stat() == (0, 32)
    assert not broker.lines(r"^(Received PUBLISH|Received SUBSCRIBE)", since)


def good_config(port):
    return mq.client_config([mq.Host(port)], login=CID + "-cfg")


# What the file does wrong, its bytes from a good file, whether the module ends
BAD_CONFIGS = [
    ("later revision", lambda good: good[:2] + struct.pack("<H", 34) + good[4:], True),
    ("other version", lambda good: struct.pack("<H", 2) + good[2:], True),
    ("no hosts", lambda good: good[:3046] + b"\0", False),
    ("short of its hosts", lambda good: good[:-3], False),
    ("short of the fixed part", lambda good: good[:3000], False),
]


@pytest.mark.parametrize("make,ends", [c[1:] for c in BAD_CONFIGS], ids=[c[0] for c in BAD_CONFIGS])
def test_refused_configuration(broker, start_client, make, ends):
    client = start_client()
    r = client.configure(make(good_config(broker.port)))
    assert mq.refused(r) == mq.REFUSED
    if ends:
        # A file it cannot run ends it as a failure: the root starts it again.
        assert client.module.wait_exit(10) == 1
        assert not queue_exists(client.qid)
        return
    # Nothing of it stays: a good file is taken afterwards and connects.
    assert client.module.proc.poll() is None
    since = broker.mark()
    assert mq.refused(client.configure(good_config(broker.port))) is None
    assert broker.wait(r"^New client connected from .* as %s-cfg " % CID, since), broker.log(since)


@pytest.fixture(scope="module")
def client(broker, module_scratch, client_program):
    c = mq.Client(module_scratch, client_program)
    c.config_path = c.write_config(mq.client_config([mq.Host(broker.port)], login=CID))
    assert module_scratch.configure(c.module, c.config_path) is not None
    assert wait_until(lambda: c.state() == 2, timeout=15), broker.log()
    return c


def file_outside(client, scratch):
    return client.publish_file(client.config_path)


def file_link(client, scratch):
    link = scratch.path("/tmp/saltrune/link~~cfg")
    if not os.path.lexists(link):
        os.symlink(client.config_path, link)
    return client.publish_file(link)


def file_dotdot(client, scratch):
    inside = scratch.path("/tmp/saltrune")
    return client.publish_file(inside + "/../../usr/saltrune/config/" + os.path.basename(client.config_path))


def file_missing(client, scratch):
    return client.publish_file(scratch.path("/tmp/saltrune/none~~missing"))


def file_folder(client, scratch):
    return client.publish_file(scratch.path("/tmp/saltrune") + "/")


def file_too_big(client, scratch):
    path = scratch.path("/tmp/saltrune/big~~too~big")
    with open(path, "wb") as f:
        f.write(b"\x55" * 65536)
    return client.publish_file(path)


def topic_256(client, scratch):
    return client.publish("t" * 256, b"x")


def size_short(client, scratch):
    return client.publish("ref/short", b"abc", length=18 + 9 + 3 - 1)


def topic_empty(client, scratch):
    return client.publish("", b"abc")


def payload_empty(client, scratch):
    return client.publish("ref/empty", b"")


REFUSALS = [file_outside, file_link, file_dotdot, file_missing, file_folder, file_too_big, topic_256, size_short,
            topic_empty, payload_empty]


@pytest.mark.parametrize("attempt", REFUSALS, ids=[f.__name__ for f in REFUSALS])
def test_refused_publish_reaches_nothing(broker, client, module_scratch, attempt):
    since = broker.mark()
    r = attempt(client, module_scratch)
    assert r is not None, "no reply"
    assert mq.refused(r) == mq.REFUSED
    assert client.que_stat() == (0, 32)
    # A good publish after it is the only one the broker gets; a topic of
    # 255 characters is still good.
    last = "ok/" + "t" * 252
    r = client.publish(last, b"after", qos=1)
    assert mq.refused(r) is None and mq.short(r) > 0
    assert broker.wait(r"'%s'" % last, since)
    assert broker.published(CID, since) == [(1, 0, last, 5)]
    assert wait_until(lambda: client.que_stat() == (0, 32), timeout=10)


def test_other_refusals(broker, client):
    box = client.mailbox()
    for name, payload in [("empty filter", b"\0"), ("no NUL", b"abc")]:
        r = client.request(CMD_MQ_SUBSCRIBE, payload, reply_q=box, length=12 + len(payload))
        assert r is not None and r.refused and r.word(0) == mq.REFUSED, name
    r = client.request(CMD_MQ_UNSUBSCRIBE, struct.pack("<h", 64), reply_q=box)
    assert mq.refused(r) == mq.REFUSED
    # A second configuration would start a second connection.
    assert mq.refused(client.scratch.configure(client.module, client.config_path)) == mq.REFUSED
    r = client.request(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC ^ 1))
    assert mq.refused(r) == mq.REFUSED
    assert client.module.proc.poll() is None and client.state() == 2
