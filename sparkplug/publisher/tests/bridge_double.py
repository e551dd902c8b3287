#!/usr/bin/python3
"""A double of SparkplugBridge for the publisher's process tests: reads the
configuration file it is given, keeps an MQTT connection to MQTT_HOSTS on
MQTT_PORT (and never reconnects by itself, as the bridge does not), greets
its parent with 599, sends 597 log lines, answers 602 with its statistics
and stops on 600 or SIGINT. What it gets is written, one line each, to
<SALTRUNE_ROOT>/tmp/saltrune/bridge_double.log."""
import os
import signal
import struct
import sys
import threading
import time

import paho.mqtt.client as paho
import sysv_ipc

from saltrune_test.harness import msg_send

MT_REQUEST, MT_PARENT = 1983, 2222
CMD_LOG, CMD_HELLO, CMD_SHUTDOWN, CMD_HISTORIC, CMD_STATUS, CMD_HISTORICAL = 597, 599, 600, 601, 602, 603
CMD_FILE_READY, MSG_REPLY = 0x8003, 0x4000

JOURNAL = os.path.join(os.environ.get("SALTRUNE_ROOT", "/"), "tmp/saltrune/bridge_double.log")
stop = threading.Event()


def note(text):
    with open(JOURNAL, "a") as f:
        f.write(text + "\n")


def keys(path):
    out = {}
    with open(path) as f:
        for line in f:
            k, sep, v = line.rstrip("\n").partition("=")
            if sep and k not in out:
                out[k] = v
    return out


def main():
    cfg = keys(sys.argv[1])
    host, port = cfg.get("MQTT_HOSTS", "").split(",")[0], int(cfg.get("MQTT_PORT", "0") or 0)
    parent = int(cfg["MSQID_PARENT"])  # a queue id, not a key
    own = sysv_ipc.MessageQueue(os.getpid(), sysv_ipc.IPC_CREX, mode=0o600)
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    sent = [0]

    def to_parent(cmd, payload, reply=-1):
        msg_send(parent, MT_PARENT, struct.pack("<Ii", cmd, reply) + payload + b"\0" * 4, block=True)

    def log(level, text):
        body = ('"%s" [ 1 : 0x2 ]' % text).encode()
        to_parent(CMD_LOG, struct.pack("<i", level) + body + b"\0")

    note("start %d %s:%d %s" % (os.getpid(), host, port, cfg.get("CLIENT_ID", "")))
    to_parent(CMD_HELLO, struct.pack("<i", 201703), reply=own.id)
    lost = threading.Event()
    c = paho.Client(client_id=cfg.get("CLIENT_ID", "double"), protocol=paho.MQTTv311)
    c.on_disconnect = lambda *_: lost.set()
    c.reconnect_delay_set(3600, 3600)
    try:
        c.connect(host, port, keepalive=int(cfg.get("MQTT_KEEP_ALIVE", "30") or 30))
    except OSError as e:
        log(3, "Unable to connect to MQtt %s" % e)
        own.remove()
        return 1
    # A careless line: the parent must not show the password it holds.
    log(4, "Bridge double connected to %s:%d as %s/%s" % (host, port, cfg.get("ACCOUNT"), cfg.get("PASSWORD")))
    note("connected %s:%d" % (host, port))
    while not stop.is_set():
        if lost.is_set():
            break  # as the bridge: no reconnection of its own
        c.loop(timeout=0.05)
        try:
            data, _t = own.receive(False, MT_REQUEST)
        except sysv_ipc.BusyError:
            continue
        if len(data) < 8:
            continue
        cmd, reply = struct.unpack_from("<Ii", data, 0)
        payload = data[8:]
        if cmd == CMD_SHUTDOWN:
            note("shutdown %d" % struct.unpack_from("<i", payload.ljust(4, b"\0"), 0)[0])
            break
        if cmd == CMD_STATUS and reply >= 0:
            sent[0] += 1
            stats = struct.pack("<9I", 7, 0, 0, 3, 0, 700, 300, 1800000001, 1800000002)
            stats += b"spBv1.0/G/DDATA/double".ljust(128, b"\0") + b"spBv1.0/G/NCMD/double".ljust(128, b"\0")
            msg_send(reply, MT_REQUEST, struct.pack("<Ii", CMD_STATUS | MSG_REPLY, own.id) + stats + b"\0" * 4)
            note("status")
        elif cmd in (CMD_HISTORIC, CMD_FILE_READY):
            note("relay 0x%x %s" % (cmd, payload.split(b"\0", 1)[0].decode(errors="replace")))
        elif cmd == CMD_HISTORICAL:
            note("relay 0x%x %d/%d/%d" % ((cmd,) + struct.unpack_from("<HHH", payload.ljust(6, b"\0"), 0)))
    note("end %d" % os.getpid())
    try:
        own.remove()
    except sysv_ipc.ExistentialError:
        pass
    c.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
