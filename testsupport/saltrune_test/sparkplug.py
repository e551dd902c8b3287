"""Sparkplug B peers of the process tests: every payload decoded twice, by
python protobuf from the repository's schema (the module protoc writes into
the build tree, found through SPARKPLUG_PB2_DIR) and by node's
sparkplug-payload with its own schema (sparkplug/tests/node, found through
SPARKPLUG_NODE_DIR); a subscriber on spBv1.0/# that fails when the two
readings disagree; a host that publishes NCMD, DCMD and STATE messages
encoded by sparkplug-payload. The broker is the MQTT rig's own mosquitto
(mqtt.Broker, mqtt.broker_fixture)."""

import atexit
import base64
import importlib.util
import json
import math
import os
import queue
import select
import shutil
import struct
import subprocess
import sys
import threading
import time

import paho.mqtt.client as paho

from .mqtt import Broker, broker_fixture  # noqa: F401  (re-exported for the Sparkplug tests)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# Sparkplug B data type codes.
TYPES = {
    "Int8": 1, "Int16": 2, "Int32": 3, "Int64": 4, "UInt8": 5, "UInt16": 6, "UInt32": 7, "UInt64": 8,
    "Float": 9, "Double": 10, "Boolean": 11, "String": 12, "DateTime": 13, "Text": 14, "UUID": 15,
    "DataSet": 16, "Bytes": 17, "File": 18, "Template": 19, "PropertySet": 20, "PropertySetList": 21,
}
TYPE_NAMES = {v: k for k, v in TYPES.items()}

NODE_TIMEOUT = 10.0  # seconds for one answer of a node peer


def node_dir():
    return os.environ.get("SPARKPLUG_NODE_DIR") or os.path.join(SOURCE, "sparkplug", "tests", "node")


def pb2():
    """The sparkplug_b_pb2 module of the repository's schema."""
    name = "sparkplug_b_pb2"
    if name in sys.modules:
        return sys.modules[name]
    d = os.environ.get("SPARKPLUG_PB2_DIR")
    path = os.path.join(d, name + ".py") if d else ""
    if not path or not os.path.isfile(path):
        raise AssertionError("SPARKPLUG_PB2_DIR does not name the folder of sparkplug_b_pb2.py "
                             "(build the target sparkplug_b_pb2)")
    # Loaded from its file: the build folder stays off sys.path.
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def pb_decode(payload):
    """The payload as a Payload message of the repository's schema."""
    p = pb2().Payload()
    p.ParseFromString(bytes(payload))
    return p


def pb_dict(message):
    """protobuf's JSON mapping of a message: camelCase names, 64-bit
    integers as decimal strings, bytes as base64."""
    from google.protobuf.json_format import MessageToDict
    return MessageToDict(message)


def metric_value(m):
    """The value of a decoded metric (pb2) by its value member, None without one."""
    kind = m.WhichOneof("value")
    return None if kind is None else getattr(m, kind)


def metric_kind(m):
    """The value member in use ('int_value', 'long_value', ...), or None."""
    return m.WhichOneof("value")


# ---------------------------------------------------------------- node peers

class _LinePeer:
    """One long-running node script that answers each input line with one
    output line; every answer is awaited for a bounded time."""

    def __init__(self, script, *args):
        node = shutil.which("node") or shutil.which("nodejs")
        d = node_dir()
        if node is None:
            raise AssertionError("node is not installed (scripts/test installs nodejs and npm)")
        if not os.path.isdir(os.path.join(d, "node_modules", "sparkplug-payload")):
            raise AssertionError(f"sparkplug-payload is not installed: run npm ci --prefix {d}")
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([node, os.path.join(d, script), *args, "--lines"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=d)
        self.buf = b""

    def ask(self, line, timeout=NODE_TIMEOUT):
        with self.lock:
            if self.proc.poll() is not None:
                raise AssertionError("the node peer has ended")
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
            end = time.monotonic() + timeout
            fd = self.proc.stdout.fileno()
            while b"\n" not in self.buf:
                left = end - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    raise AssertionError("no answer from the node peer within %.0f s" % timeout)
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise AssertionError("the node peer has ended")
                self.buf += chunk
            answer, _, self.buf = self.buf.partition(b"\n")
            return answer.decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


class NodeCodec:
    """sparkplug-payload behind two long-running node scripts."""

    def __init__(self):
        self._dec = None
        self._enc = {}

    def decode(self, payload):
        """{"payload": the message in protobuf's JSON mapping, "sparkplug":
        what decodePayload gives (None with "sparkplug_error" when it
        throws)}, or {"error": ...} when the bytes do not decode."""
        if self._dec is None:
            self._dec = _LinePeer("spb_decode.js")
        return json.loads(self._dec.ask(bytes(payload).hex()))

    def encode(self, description, raw=False):
        """Bytes of a payload description: decodePayload's form ("type"
        names and "value"), or with raw the schema's message form."""
        if raw not in self._enc:
            self._enc[raw] = _LinePeer("spb_encode.js", *(["--raw"] if raw else []))
        answer = self._enc[raw].ask(json.dumps(description))
        if answer.startswith("error:"):
            raise AssertionError("sparkplug-payload did not encode %r: %s" % (description, answer))
        return bytes.fromhex(answer)

    def close(self):
        if self._dec:
            self._dec.close()
        for p in self._enc.values():
            p.close()
        self._dec, self._enc = None, {}


_codec = None
_codec_lock = threading.Lock()


def node_codec():
    """The process-wide node codec (started on first use, ended at exit)."""
    global _codec
    with _codec_lock:
        if _codec is None:
            _codec = NodeCodec()
            atexit.register(_codec.close)
        return _codec


def node_decode(payload):
    return node_codec().decode(payload)


def node_encode(description, raw=False):
    return node_codec().encode(description, raw)


# ---------------------------------------------------------------- comparison

_NONFINITE = {"NaN", "Infinity", "-Infinity"}


def _same_float32(a, b):
    try:
        return struct.pack("<f", a) == struct.pack("<f", b)
    except (OverflowError, struct.error):
        return False


def differences(py, js, path="", key=""):
    """Where two readings in protobuf's JSON mapping differ: a list of texts,
    empty when they agree. Float members agree when they are the same 32-bit
    float; a NaN or infinity, which JSON cannot carry, is null on the node side."""
    if isinstance(py, str) and py in _NONFINITE and js is None:
        return []
    if isinstance(py, dict) and isinstance(js, dict):
        out = []
        for k in sorted(set(py) | set(js)):
            if k not in py or k not in js:
                out.append(f"{path}/{k}: only in {'python' if k in py else 'node'}: "
                           f"{py.get(k, js.get(k))!r}")
            else:
                out += differences(py[k], js[k], f"{path}/{k}", k)
        return out
    if isinstance(py, list) and isinstance(js, list):
        if len(py) != len(js):
            return [f"{path}: {len(py)} items in python, {len(js)} in node"]
        out = []
        for i, (a, b) in enumerate(zip(py, js)):
            out += differences(a, b, f"{path}[{i}]", key)
        return out
    if isinstance(py, bool) or isinstance(js, bool):
        return [] if py is js else [f"{path}: python {py!r}, node {js!r}"]
    if isinstance(py, (int, float)) and isinstance(js, (int, float)):
        if py == js or (key == "floatValue" and _same_float32(py, js)):
            return []
        if isinstance(py, float) and isinstance(js, float) and math.isnan(py) and math.isnan(js):
            return []
        return [f"{path}: python {py!r}, node {js!r}"]
    return [] if py == js else [f"{path}: python {py!r}, node {js!r}"]


def decode_twice(payload):
    """(pb2 message, node's reading) of one payload; AssertionError when
    either decoder refuses it or the two disagree."""
    try:
        msg = pb_decode(payload)
    except Exception as e:  # protobuf's DecodeError and friends
        raise AssertionError(f"python protobuf does not decode {bytes(payload).hex()}: {e}")
    js = node_decode(payload)
    if "error" in js:
        raise AssertionError(f"sparkplug-payload does not decode {bytes(payload).hex()}: {js['error']}")
    diff = differences(pb_dict(msg), js["payload"])
    if diff:
        raise AssertionError("python and sparkplug-payload disagree on %s:\n  %s"
                             % (bytes(payload).hex(), "\n  ".join(diff)))
    return msg, js


# ---------------------------------------------------------------- a host's view

# Template parameter types whose value sparkplug-payload 1.0.3's decodePayload
# cannot read ("Invalid Parameter value", whatever the value member holds).
HOST_UNREADABLE_PARAMETER_TYPES = frozenset({1, 2, 3, 5, 6, 8})


def _host_scalar(m, datatype):
    """A pb2 metric's or parameter's value as decodePayload gives it after
    plain(): signed 32-bit ints, 64-bit values as decimal strings, UInt32 as
    a number."""
    v = metric_value(m)
    if v is None:
        return None
    if datatype in (1, 2, 3):
        return v - (1 << 32) if v & 0x80000000 else v
    if datatype == 4:
        return str(v - (1 << 64) if v & (1 << 63) else v)
    if datatype in (8, 13):
        return str(v)
    return v


def _host_metrics(ms, hs, path, out):
    if len(ms) != len(hs):
        out.append(f"{path}: {len(ms)} metrics in python, {len(hs)} in sparkplug-payload")
        return
    for i, (m, h) in enumerate(zip(ms, hs)):
        p = f"{path}[{i}]"

        def same(what, a, b):
            if a != b:
                out.append(f"{p}/{what}: python {a!r}, sparkplug-payload {b!r}")
        same("name", m.name if m.HasField("name") else None, h.get("name"))
        for f, k in (("alias", "alias"), ("timestamp", "timestamp")):
            same(k, str(getattr(m, f)) if m.HasField(f) else None, None if h.get(k) is None else str(h[k]))
        for f, k in (("is_historical", "isHistorical"), ("is_transient", "isTransient")):
            same(k, getattr(m, f) if m.HasField(f) else None, h.get(k))
        same("type", TYPE_NAMES.get(m.datatype), h.get("type"))
        if m.HasField("is_null") and m.is_null:
            same("value", None, h.get("value"))
        elif m.datatype == TYPES["Template"]:
            t, ht = m.template_value, h.get("value") or {}
            same("isDefinition", t.is_definition if t.HasField("is_definition") else None, ht.get("isDefinition"))
            # decodePayload reads an absent text as the schema's default, empty.
            same("templateRef", t.template_ref, ht.get("templateRef") or "")
            same("version", t.version, ht.get("version") or "")
            _host_metrics(t.metrics, ht.get("metrics") or [], p + "/metrics", out)
            hp = ht.get("parameters") or []
            if len(t.parameters) != len(hp):
                out.append(f"{p}/parameters: {len(t.parameters)} in python, {len(hp)} in sparkplug-payload")
            for q, hq in zip(t.parameters, hp):
                same("parameter", (q.name, TYPE_NAMES.get(q.type), _host_scalar(q, q.type)),
                     (hq.get("name"), hq.get("type"), hq.get("value")))
        elif m.datatype in (TYPES["Float"], TYPES["Double"]) and math.isnan(metric_value(m) or 0.0):
            same("value", None, h.get("value"))  # JSON has no NaN
        elif m.datatype not in (16, 17, 18, 20, 21):  # data sets, bytes and property sets: not a host value here
            same("value", _host_scalar(m, m.datatype), h.get("value"))


def host_differences(msg, host):
    """Where decodePayload's reading (after plain()) differs from the pb2
    message: time stamps, sequence number, and every metric's name, alias,
    time stamp, flags, type and value, template members and parameters."""
    out = []
    for f in ("timestamp", "seq"):
        a = str(getattr(msg, f)) if msg.HasField(f) else None
        b = None if host.get(f) is None else str(host[f])
        if a != b:
            out.append(f"/{f}: python {a!r}, sparkplug-payload {b!r}")
    _host_metrics(msg.metrics, host.get("metrics") or [], "/metrics", out)
    return out


def _unreadable_parameters(metrics, path=""):
    """(template, index, "metric/parameter") of every template parameter
    decodePayload cannot read, members' templates included."""
    out = []
    for m in metrics:
        if m.WhichOneof("value") != "template_value":
            continue
        t = m.template_value
        here = f"{path}{m.name}"
        out += [(t, i, f"{here}/{q.name}") for i, q in enumerate(t.parameters)
                if q.type in HOST_UNREADABLE_PARAMETER_TYPES]
        out += _unreadable_parameters(t.metrics, here + "/")
    return out


def host_view(payload):
    """(pb2 message, decodePayload's reading, names of the template
    parameters left out) of one payload, read alike by python protobuf and
    both readings of sparkplug-payload. A parameter of a type decodePayload
    cannot read may only fail with "Invalid Parameter value"; the payload is
    then read by it again without such parameters, and the rest must agree."""
    msg, js = decode_twice(payload)
    shown = msg
    left = _unreadable_parameters(msg.metrics)
    names = [n for _, _, n in left]
    if left and js["sparkplug"] is None:
        if "Invalid Parameter value" not in (js.get("sparkplug_error") or ""):
            raise AssertionError(f"sparkplug-payload's host reading fails otherwise: {js.get('sparkplug_error')}")
        shown = pb2().Payload()
        shown.CopyFrom(msg)
        for t, i, _ in reversed(_unreadable_parameters(shown.metrics)):
            del t.parameters[i]
        _, js = decode_twice(shown.SerializeToString())
    if js["sparkplug"] is None:
        raise AssertionError(f"sparkplug-payload's host reading fails on {bytes(payload).hex()}: "
                             f"{js.get('sparkplug_error')}")
    diff = host_differences(shown, js["sparkplug"])
    if diff:
        raise AssertionError("python and sparkplug-payload's host reading disagree on %s:\n  %s"
                             % (bytes(payload).hex(), "\n  ".join(diff)))
    return msg, js["sparkplug"], names


# ---------------------------------------------------------------- topics

def parse_topic(topic):
    """(namespace, group, kind, node, device) of a Sparkplug topic; None for
    parts it does not have. "spBv1.0/STATE/<host>" and "STATE/<host>" give
    kind "STATE" with the host id as node."""
    parts = topic.split("/")
    if len(parts) >= 2 and parts[0] == "STATE":
        return (None, None, "STATE", "/".join(parts[1:]), None)
    if len(parts) >= 3 and parts[0] == "spBv1.0" and parts[1] == "STATE":
        return (parts[0], None, "STATE", "/".join(parts[2:]), None)
    if len(parts) >= 4 and parts[0] == "spBv1.0":
        device = "/".join(parts[4:]) if len(parts) > 4 else None
        return (parts[0], parts[1], parts[2], parts[3], device)
    return (None, None, None, None, None)


class SpbMessage:
    """One message the subscriber saw: topic parts, raw payload, and for
    Sparkplug payloads both readings (pb: the pb2 Payload, js: node's)."""

    def __init__(self, topic, payload, qos, retain, when):
        self.topic, self.payload, self.qos, self.retain, self.when = topic, payload, qos, retain, when
        _, self.group, self.kind, self.node, self.device = parse_topic(topic)
        self.pb = None
        self.js = None

    @property
    def metrics(self):
        return list(self.pb.metrics) if self.pb is not None else []

    def metric(self, name=None, alias=None):
        """The first metric with that name (or alias), None without one."""
        for m in self.metrics:
            if (name is not None and m.HasField("name") and m.name == name) or \
                    (alias is not None and m.HasField("alias") and m.alias == alias):
                return m
        return None

    def text(self):
        return self.payload.decode(errors="replace")

    def __repr__(self):
        return f"SpbMessage({self.topic!r}, {len(self.payload)} bytes)"


class SpbSubscriber:
    """A paho client on spBv1.0/# (and any further filters) that keeps every
    message and decodes every Sparkplug payload twice. A payload that either
    decoder refuses, or on which they disagree, is a fault: check(), the
    waits and close() raise it."""

    _count = 0

    def __init__(self, port, filters=("spBv1.0/#",), host="127.0.0.1", timeout=10.0):
        SpbSubscriber._count += 1
        self.messages = []
        self.faults = []
        self.cond = threading.Condition()
        self._connected = queue.Queue()
        self._subscribed = threading.Event()
        self.c = paho.Client(client_id=f"spb-sub-{os.getpid()}-{SpbSubscriber._count}", protocol=paho.MQTTv311)
        self.c.on_connect = lambda cl, ud, flags, rc: self._connected.put(rc)
        self.c.on_subscribe = lambda cl, ud, mid, granted: self._subscribed.set()
        self.c.on_message = self._on_message
        self.c.connect(host, port, keepalive=30)
        self.c.loop_start()
        try:
            rc = self._connected.get(timeout=timeout)
        except queue.Empty:
            rc = None
        if rc != 0:
            self.close(check=False)
            raise AssertionError(f"Sparkplug subscriber not connected (CONNACK {rc})")
        self.c.subscribe([(f, 1) for f in filters])
        if not self._subscribed.wait(timeout):
            self.close(check=False)
            raise AssertionError("no SUBACK for " + repr(filters))

    def _on_message(self, client, userdata, m):
        msg = SpbMessage(m.topic, bytes(m.payload), m.qos, bool(m.retain), time.monotonic())
        if msg.kind not in (None, "STATE"):
            try:
                msg.pb, msg.js = decode_twice(msg.payload)
            except AssertionError as e:
                with self.cond:
                    self.faults.append(f"{m.topic}: {e}")
            except Exception as e:  # a broken peer must not hide the message
                with self.cond:
                    self.faults.append(f"{m.topic}: {type(e).__name__}: {e}")
        with self.cond:
            self.messages.append(msg)
            self.cond.notify_all()

    def check(self):
        with self.cond:
            faults = list(self.faults)
        if faults:
            raise AssertionError("Sparkplug payload faults:\n" + "\n".join(faults))

    def mark(self):
        """The number of messages so far, for waiting only on later ones."""
        with self.cond:
            return len(self.messages)

    def since(self, mark=0, kind=None, device=None, topic=None):
        """The messages from mark on, optionally only of one kind, device or topic."""
        self.check()
        with self.cond:
            got = self.messages[mark:]
        return [m for m in got if (kind is None or m.kind == kind) and (device is None or m.device == device)
                and (topic is None or m.topic == topic)]

    def wait(self, kind=None, device=None, topic=None, count=1, since=0, timeout=15.0, where=None):
        """Waits until count messages from since on match; returns the
        matching ones (fewer when the time ran out)."""
        end = time.monotonic() + timeout

        def matching():
            with self.cond:
                got = self.messages[since:]
            return [m for m in got if (kind is None or m.kind == kind) and
                    (device is None or m.device == device) and (topic is None or m.topic == topic) and
                    (where is None or where(m))]

        with self.cond:
            while len(matching()) < count and not self.faults:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(min(left, 0.2))
        self.check()
        return matching()

    def first(self, kind=None, device=None, topic=None, since=0, timeout=15.0, where=None):
        """The first matching message from since on; AssertionError when none came in time."""
        got = self.wait(kind, device, topic, 1, since, timeout, where)
        if not got:
            raise AssertionError(f"no {kind or ''} {device or ''} {topic or ''} message within {timeout} s; seen: "
                                 + ", ".join(m.topic for m in self.since(since))[-2000:])
        return got[0]

    def close(self, check=True):
        try:
            self.c.disconnect()
        finally:
            self.c.loop_stop()
        if check:
            self.check()


# ---------------------------------------------------------------- host side

def metric(type, value=None, name=None, alias=None, timestamp=None, properties=None, **extra):
    """A metric description for sparkplug-payload's encoder: type a Sparkplug
    type name or code; 64-bit values may be given as int (passed as decimal
    text); properties {key: (type, value)} or {} for an empty set."""
    type_name = TYPE_NAMES.get(type, type) if isinstance(type, int) else type
    d = {"type": type_name}
    if name is not None:
        d["name"] = name
    if alias is not None:
        d["alias"] = alias if alias < 2 ** 53 else str(alias)
    if timestamp is not None:
        d["timestamp"] = timestamp
    if value is not None:
        d["value"] = str(value) if isinstance(value, int) and not isinstance(value, bool) and \
            type_name in ("Int64", "UInt64", "DateTime") else value
    if properties is not None:
        d["properties"] = {k: {"type": TYPE_NAMES.get(t, t) if isinstance(t, int) else t, "value": v}
                           for k, (t, v) in properties.items()}
    d.update(extra)
    return d


def command_payload(metrics, timestamp=None, seq=None):
    """The bytes of a command payload, encoded by sparkplug-payload."""
    d = {"timestamp": int(time.time() * 1000) if timestamp is None else timestamp, "metrics": list(metrics)}
    if seq is not None:
        d["seq"] = seq
    return node_encode(d)


def state_payload(online, timestamp=None, form="json"):
    """A primary host's state: form "json" gives Sparkplug 3.0's
    {"online": ..., "timestamp": ...}, form "text" the older ONLINE/OFFLINE."""
    if form == "text":
        return b"ONLINE" if online else b"OFFLINE"
    ts = int(time.time() * 1000) if timestamp is None else timestamp
    return json.dumps({"online": bool(online), "timestamp": ts}).encode()


class SpbHost:
    """A host application: publishes NCMD and DCMD payloads encoded by
    sparkplug-payload, STATE messages and raw bytes."""

    _count = 0

    def __init__(self, port, group, node, host="127.0.0.1", client_id=None, timeout=10.0):
        SpbHost._count += 1
        self.group, self.node = group, node
        self._connected = queue.Queue()
        self.c = paho.Client(client_id=client_id or f"spb-host-{os.getpid()}-{SpbHost._count}",
                             protocol=paho.MQTTv311)
        self.c.on_connect = lambda cl, ud, flags, rc: self._connected.put(rc)
        self.c.connect(host, port, keepalive=30)
        self.c.loop_start()
        try:
            rc = self._connected.get(timeout=timeout)
        except queue.Empty:
            rc = None
        if rc != 0:
            self.close()
            raise AssertionError(f"Sparkplug host not connected (CONNACK {rc})")

    def publish(self, topic, payload, qos=0, retain=False, timeout=10.0):
        info = self.c.publish(topic, payload, qos=qos, retain=retain)
        info.wait_for_publish(timeout)
        assert info.is_published(), f"publish on {topic} not done within {timeout} s"

    def ncmd(self, metrics, qos=0, **kw):
        """An NCMD to the node; metrics: descriptions (see metric())."""
        payload = command_payload(metrics, **kw)
        self.publish(f"spBv1.0/{self.group}/NCMD/{self.node}", payload, qos)
        return payload

    def dcmd(self, device, metrics, qos=0, **kw):
        payload = command_payload(metrics, **kw)
        self.publish(f"spBv1.0/{self.group}/DCMD/{self.node}/{device}", payload, qos)
        return payload

    def state(self, topic, online=True, form="json", retain=True, qos=1, payload=None):
        """A host state message on topic (the bridge's STATE_TOPIC form);
        payload, when given, is published as it stands."""
        body = payload if payload is not None else state_payload(online, form=form)
        self.publish(topic, body.encode() if isinstance(body, str) else body, qos, retain)
        return body

    def close(self):
        try:
            self.c.disconnect()
        finally:
            self.c.loop_stop()


def b64(data):
    """bytes as protobuf's JSON mapping writes them."""
    return base64.b64encode(data).decode()
