"""The broker files from a compiled UFF, served by the real mosquitto: the
configured account connects and its messages arrive, a wrong password is
refused, and a read-only account cannot publish. Installing the files is
outside the compiler, so the test copies them into a scratch directory and
points the configuration's file paths there."""
import os
import pwd
import queue
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import time

import pytest

from saltrune_test import uff_builder as ub
from saltrune_test.harness import end_process, free_port, wait_until

paho = pytest.importorskip("paho.mqtt.client")

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
WRITER, WRITER_PW = "alice", "alice-pw-1"
READER, READER_PW = "reader", "reader-pw-2"
TOPIC = "site/North_field/data"


def text(s, width):
    b = s.encode()
    assert len(b) <= width
    return b.ljust(width, b"\0")


def broker_obj(port, bridging=0, remote_port=1883):
    """Broker on 127.0.0.1:port with one bridge, commented out unless bridging."""
    fixed = struct.pack("<HHI", bridging, 0, 65536) + bytes([127, 0, 0, 1]) + struct.pack("<H", port)
    fixed += text("stdout", 8) + struct.pack("<h", -1) + text("all", 12) + struct.pack("<H", 1)
    fixed += text("none", 32)
    bridge = text("up", 12) + text("127.0.0.1", 96) + struct.pack("<H", remote_port)
    bridge += text("", 96) + struct.pack("<H", 0) + text("", 96) + struct.pack("<H", 0)
    bridge += text("${GATEWAY}-${LINK}", 96) + text("bridge-user", 128) + text("bridge-pw-3", 128)
    bridge += struct.pack("<6H", 1, 0, 0, 1, 60, 30)
    topic = text("ALL", 12) + text("site/${SITE}/#", 128) + text("out", 8) + struct.pack("<H", 0)
    topic += text(".", 128) + text(".", 128)
    return fixed + struct.pack("<I", len(bridge)) + bridge + struct.pack("<I", len(topic)) + topic


def acl_obj(entries):
    body = b"".join(text(user, 16) + struct.pack("<H", kind) + text(t, 128) for user, kind, t in entries)
    return struct.pack("<I", len(body)) + body


def global_obj(pairs):
    body = b"".join(text(n, 41) + text(v, 513) for n, v in pairs)
    return struct.pack("<I", len(body)) + body


def broker_uff(port, **bridge):
    return ub.build([
        ("system", ub.system_obj(number=4, name="MQTTGW")),
        ("global.txt", global_obj([("XSITE", "wrong"), ("SITE", "North field")])),
        ("mosquitto", broker_obj(port, **bridge)),
        ("mqttaclist", acl_obj([
            (WRITER, 0, WRITER_PW),
            (WRITER, 3, "site/${SITE}/#"),
            (READER, 0, READER_PW),
            (READER, 1, "site/${SITE}/#"),
        ])),
    ])


def compile_uff(run_compiler, image, *args):
    r = run_compiler("-f", "BROKER.UFF", *args, files={"BROKER.UFF": image})
    assert r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


@pytest.mark.parametrize("args,subdir", [(("-N",), ""), ((), os.path.join("Saltrune", "init.vexil"))])
def test_broker_files_in_both_modes(run_compiler, workdir, args, subdir):
    compile_uff(run_compiler, broker_uff(1883), *args)
    i_dir = os.path.join(workdir, subdir)
    for name in ("mqtt_passwd0", "mosquitto0.conf"):
        assert stat.S_IMODE(os.stat(os.path.join(i_dir, name)).st_mode) == 0o600, name
    acl = open(os.path.join(i_dir, "mqtt_acl0")).read()
    assert acl == ("\nuser %s\ntopic readwrite site/North_field/#\n"
                   "\nuser %s\ntopic read site/North_field/#\n" % (WRITER, READER))
    conf = open(os.path.join(i_dir, "mosquitto0.conf")).read()
    assert "\n#topic site/North_field/# out 0 \"\" \"\"" in conf
    assert "\n#remote_clientid MQTTGW-up\n" in conf
    assert "\nallow_anonymous false\npassword_file /etc/mqtt_passwd0\n" in conf
    assert "\n#remote_password bridge-pw-3" in conf
    # The clear passwords reach no file of the tree and no report.
    for root, _, files in os.walk(workdir):
        for name in files:
            if name.upper() == "BROKER.UFF":
                continue
            data = open(os.path.join(root, name), "rb").read()
            assert WRITER_PW.encode() not in data and READER_PW.encode() not in data, name
            if name != "mosquitto0.conf":  # the remote broker needs the bridge's password there
                assert b"bridge-pw-3" not in data, name


class Broker:
    """mosquitto on the compiled configuration, its paths moved into a scratch directory."""

    def __init__(self, i_dir, scratch, port):
        self.port = port
        for name in ("mqtt_passwd0", "mqtt_acl0"):
            shutil.copyfile(os.path.join(i_dir, name), os.path.join(scratch, name))
        conf = open(os.path.join(i_dir, "mosquitto0.conf")).read()
        conf, n1 = re.subn(r"(?m)^password_file .*$", "password_file " + os.path.join(scratch, "mqtt_passwd0"), conf)
        conf, n2 = re.subn(r"(?m)^acl_file .*$", "acl_file " + os.path.join(scratch, "mqtt_acl0"), conf)
        conf, n3 = re.subn(r"(?m)^pid_file .*$", "pid_file " + os.path.join(scratch, "mosquitto.pid"), conf)
        assert (n1, n2, n3) == (1, 1, 1)
        self.conf = os.path.join(scratch, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        # Running as root the broker takes the user "mosquitto" before it
        # reads its files and writes its pid file: let that user in.
        if os.geteuid() == 0:
            try:
                pw = pwd.getpwnam("mosquitto")
            except KeyError:
                pw = None
            if pw:
                for name in ("", "mqtt_passwd0", "mqtt_acl0", "mosquitto.conf"):
                    os.chown(os.path.join(scratch, name), pw.pw_uid, pw.pw_gid)
        self.log_path = os.path.join(scratch, "mosquitto.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=self.log, stderr=subprocess.STDOUT)

    def wait_ready(self):
        def up():
            if self.proc.poll() is not None:
                return True
            import socket
            with socket.socket() as s:
                s.settimeout(0.2)
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        assert wait_until(up, timeout=10.0, step=0.05), self.text()
        assert self.proc.poll() is None, "mosquitto ended: " + self.text()

    def text(self):
        self.log.flush()
        return open(self.log_path, errors="replace").read()

    def close(self):
        end_process(self.proc)
        self.log.close()


def client(port, user, password, name):
    """A connected client and its CONNACK code (None when none came in time)."""
    c = paho.Client(client_id=name, protocol=paho.MQTTv311)
    c.username_pw_set(user, password)
    got = queue.Queue()
    c.on_connect = lambda cl, ud, flags, rc: got.put(rc)
    c.messages = queue.Queue()
    c.on_message = lambda cl, ud, msg: c.messages.put((msg.topic, msg.payload))
    c.connect("127.0.0.1", port, keepalive=10)
    c.loop_start()
    try:
        rc = got.get(timeout=5)
    except queue.Empty:
        rc = None
    return c, rc


def stop(c):
    c.disconnect()
    c.loop_stop()


def start_broker(run_compiler, workdir, **bridge):
    port = free_port()
    compile_uff(run_compiler, broker_uff(port, **bridge), "-N")
    # Outside pytest's private temporary tree, which the broker's user cannot enter.
    scratch = tempfile.mkdtemp(prefix="saltrune-broker-")
    b = None
    try:
        b = Broker(str(workdir), scratch, port)
        b.wait_ready()
        yield b
    finally:
        if b:
            b.close()
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture
def broker(run_compiler, workdir):
    yield from start_broker(run_compiler, workdir)


def test_active_bridge_is_taken_by_the_broker(run_compiler, workdir):
    """With bridging on, the broker takes every bridge line and tries the remote broker."""
    remote = free_port()
    for b in start_broker(run_compiler, workdir, bridging=1, remote_port=remote):
        conf = open(os.path.join(workdir, "mosquitto0.conf")).read()
        assert "\nconnection up\naddress 127.0.0.1:%d \n" % remote in conf
        assert "\nremote_username bridge-user\nremote_password bridge-pw-3\n" in conf
        c, rc = client(b.port, WRITER, WRITER_PW, "still-serving")
        stop(c)
        assert rc == 0, b.text()
        assert b.proc.poll() is None


def test_accounts_and_rights_at_the_real_broker(broker):
    sub, rc = client(broker.port, WRITER, WRITER_PW, "sub")
    assert rc == 0, broker.text()
    subscribed = queue.Queue()
    sub.on_subscribe = lambda cl, ud, mid, granted: subscribed.put(granted)
    sub.subscribe("site/#", qos=1)
    assert subscribed.get(timeout=5)
    try:
        # The configured account publishes and its message arrives.
        pub, rc = client(broker.port, WRITER, WRITER_PW, "pub")
        assert rc == 0
        pub.publish(TOPIC, b"from-writer", qos=1).wait_for_publish(timeout=5)
        assert sub.messages.get(timeout=5) == (TOPIC, b"from-writer")
        stop(pub)

        # A wrong password is refused.
        bad, rc = client(broker.port, WRITER, "not-the-password", "bad")
        stop(bad)
        assert rc in (4, 5)  # bad user name or password / not authorised

        # The read-only account connects, but what it publishes never arrives.
        ro, rc = client(broker.port, READER, READER_PW, "ro")
        assert rc == 0
        ro.publish(TOPIC, b"from-reader", qos=1).wait_for_publish(timeout=5)
        stop(ro)
        pub, rc = client(broker.port, WRITER, WRITER_PW, "pub2")
        pub.publish(TOPIC, b"marker", qos=1).wait_for_publish(timeout=5)
        stop(pub)
        seen = []
        deadline = time.monotonic() + 5
        while b"marker" not in seen and time.monotonic() < deadline:
            try:
                seen.append(sub.messages.get(timeout=0.5)[1])
            except queue.Empty:
                pass
        assert b"marker" in seen, broker.text()
        assert b"from-reader" not in seen
    finally:
        stop(sub)
