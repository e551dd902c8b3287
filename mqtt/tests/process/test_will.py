"""The will of the client's file: published by the broker when the client
dies (SIGKILL), not when it is stopped with CMD_TERMINATE."""
import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import queue_exists, wait_until

broker = mq.broker_fixture()

WILL_TOPIC, WILL_MESSAGE = "will/gw", "gw gone"


@pytest.mark.parametrize("stop,published", [("kill", True), ("terminate", False)])
def test_will_only_when_the_client_dies(broker, start_client, stop, published):
    cid = "gw-will-" + stop
    peer = mq.Peer(broker.port, subscribe=("will/#",))
    try:
        client = start_client()
        since = broker.mark()
        cfg = mq.client_config([mq.Host(broker.port)], login=cid, will_topic=WILL_TOPIC, will_message=WILL_MESSAGE)
        assert client.configure(cfg) is not None
        assert broker.wait(r"^New client connected from .* as %s " % cid, since), broker.log(since)
        assert broker.lines(r"^Will message specified \(%d bytes\)" % len(WILL_MESSAGE), since)
        assert wait_until(lambda: client.state() == 2, timeout=10)

        if stop == "kill":
            client.kill()
        else:
            assert client.terminate() == 0
            assert not queue_exists(client.qid)
        assert broker.wait(r"^Client %s (disconnected|closed its connection)" % cid, since)
        # The broker publishes a will before it takes the next message.
        peer.publish("will/end", b"")
        got = peer.until("will/end")
        assert got is not None
        wills = [m for m in got if m[0] == WILL_TOPIC]
        assert wills == ([(WILL_TOPIC, WILL_MESSAGE.encode(), 0, False)] if published else [])
    finally:
        peer.close()
