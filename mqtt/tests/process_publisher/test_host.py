"""Host commands from a paho peer on the sys/, cmd/ and file/ topics, and the
tag files that gwtool publishes through the client."""
import os
import struct
import time

from saltrune_test import mqtt as mq
from saltrune_test import rbe
from saltrune_test.harness import program_path, wait_until

from conftest import CHANNEL, HCP, RTU, SYSTEM_NUMBER, u16s

GATEWAY = "RBE/%s/BIRTH/%d" % (HCP, SYSTEM_NUMBER)
BIRTH = "RBE/%s/BIRTH/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU)
DATA = "RBE/%s/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU)
ECHO = "RBE/%s/ECHO/%d" % (HCP, SYSTEM_NUMBER)
SYS = "sys/%d/%d/%d" % (SYSTEM_NUMBER, CHANNEL, RTU)


def _started(site, **kw):
    p = site.start(flags=kw.pop("flags", mq.PUB_NO_ECHO), form=2, **kw)
    site.until(BIRTH)
    return p


def test_refresh_republishes_the_birth_and_all_data_with_the_sequence_going_on(site):
    _started(site)
    site.write([(200, 2, u16s(3, 4)), (350, 1, struct.pack("<f", 1.5))])
    last = rbe.sequence(site.until(DATA)[-1][1])
    site.peer.publish(SYS, b"\x00\x02")
    got = site.until(BIRTH)
    topics = [m[0] for m in got]
    assert topics[0] == GATEWAY and topics[-1] == BIRTH
    assert rbe.gateway(got[0][1])[0] == last + 1
    seen = {}
    for t, payload, _q, _r in got:
        if t == DATA:
            seen.update(rbe.points(payload[4:]))
    assert seen == {200: 3, 201: 4, 350: 1.5}


def test_a_cmd_write_reaches_the_rtu_task_as_write_data(site):
    _started(site)
    payload = rbe.write_payload([(200, rbe.UINT16, [5, 0xBEEF]), (100, rbe.BOOLEAN, [1, 0, 1])])
    site.peer.publish("cmd/%d/%d/%d" % (SYSTEM_NUMBER, CHANNEL, RTU), payload)
    first = site.task.writes.get(timeout=10)
    second = site.task.writes.get(timeout=10)
    assert first == (RTU, [(200, 2, struct.pack("<II", 5, 0xBEEF))], bytes(8))
    assert second == (RTU, [(100, 3, struct.pack("<III", 1, 0, 1))], bytes(8))


def _done(qdir):
    """The finished files of a folder (a file being written has a hidden name)."""
    return sorted(n for n in os.listdir(qdir) if not n.startswith("."))


def _files_under(root):
    out = set()
    for d, _dirs, files in os.walk(root):
        out.update(os.path.join(d, f) for f in files)
    return out


def test_file_topics_write_the_exact_file_and_nothing_outside(site):
    qdir = site.s.path("/usr/saltrune/q_file")
    os.makedirs(qdir, exist_ok=True)
    _started(site)
    before = _files_under(site.s.root)
    site.peer.publish("file/%d/%d/%d/report.txt" % (SYSTEM_NUMBER, CHANNEL, RTU), b"hello\0world")
    assert wait_until(lambda: _done(qdir), timeout=10)
    (name,) = _done(qdir)
    assert name.endswith("_file~%d~%d~%d~report.txt~~%d_%d" % (SYSTEM_NUMBER, CHANNEL, RTU, CHANNEL, RTU)), name
    path = os.path.join(qdir, name)
    with open(path, "rb") as f:
        assert f.read() == b"hello\0world"
    assert os.stat(path).st_mode & 0o777 == 0o640

    site.peer.publish("file/%d/%d/%d/4869/zukhex" % (SYSTEM_NUMBER, CHANNEL, RTU), b"4869\r\n")
    assert wait_until(lambda: len(_done(qdir)) == 2, timeout=10)
    (hexed,) = [n for n in _done(qdir) if n != name]
    with open(os.path.join(qdir, hexed), "rb") as f:
        assert f.read() == b"Hi"

    for bad in ("file/%d/%d/%d/../../../../etc/x" % (SYSTEM_NUMBER, CHANNEL, RTU),
                "file/%d/%d/%d/~etc~x" % (SYSTEM_NUMBER, CHANNEL, RTU)):
        site.peer.publish(bad, b"nothing")
    # A marker afterwards: once its file is there, the bad ones were handled.
    site.peer.publish("file/%d/%d/%d/marker" % (SYSTEM_NUMBER, CHANNEL, RTU), b"m")
    assert wait_until(lambda: len(_done(qdir)) == 3, timeout=10)
    new = _files_under(site.s.root) - before
    assert all(p.startswith(qdir + os.sep) for p in new), new
    assert not os.path.exists(site.s.path("/etc/x"))


def test_clock_command_moves_halfway_toward_a_host_behind_and_answers_echo(site):
    _started(site)
    host = int(time.time()) - 50
    site.peer.publish(SYS, b"\x00\x06" + struct.pack("<i", host))
    got = site.until(ECHO)
    assert rbe.gateway(got[-1][1])[1] == "127.0.0.1"
    with open(site.s.path("/wall_clock.log")) as f:
        (line,) = f.read().splitlines()
    word, when = line.split()
    assert word == "settimeofday"
    assert abs(float(when) - (host + 25)) < 3  # now + D/2, halfway toward the host


def test_tag_files_go_out_through_gwtool_with_names_kept_as_text(site, scratch):
    scratch.install("gwtool", program_path("GWTOOL"))
    tags = scratch.path("/usr/saltrune/config/Channel%02d/Tags%05d.1.pub" % (CHANNEL, RTU))
    os.makedirs(os.path.dirname(tags), exist_ok=True)
    with open(tags, "wb") as f:
        f.write(b"\x01\x02tag-bytes")
    # A channel name a shell would run: gwtool gets it as one argument.
    site.channel.cfg_name = "$(touch pwned)"
    site.start(flags=mq.PUB_NO_ECHO | mq.PUB_TAGS, form=0)
    topic = "tags/%s/GW7/$(touch pwned)/Pump5" % HCP
    got = site.until(topic)
    assert got[-1][1] == b"\x01\x02tag-bytes"
    assert not any("pwned" in f and os.path.basename(f) == "pwned" for f in _files_under(scratch.root))
    assert not os.path.exists("pwned")
