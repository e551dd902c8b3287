#!/usr/bin/env python3
"""Publishes per second at QoS 0 and QoS 1 through MqttLegacyClient
(CMD_MQ_PUBLISH from a test queue, its outgoing queue kept full) to a
mosquitto on the loopback, beside a plain libmosquitto publish loop
(mqtt_peer_pub, at QoS 1 with the client's 32-entry window in flight) and
mosquitto_pub -l publishing the same messages to the same broker; one
mosquitto_sub counts what arrives.

Each side is timed from its first message until the subscriber holds all of
them; each is warmed first (connected, one message through). Rounds
interleave the sides: client, libmosquitto loop, mosquitto_pub, per QoS.

Environment: MQTT_CLIENT, MQTT_PEER_PUB; MQTT_FEED (mqtt_feed) hands the
publishes to the client from C, without it this script does; MQTT_LOAD_TRACE=strace or perf
prints strace -c or perf stat of the client's timed part to stderr.
Prints the rates and "ratio x.xx (client over libmosquitto loop)" per QoS;
with --round-json one round and one JSON line per QoS."""

import argparse
import ctypes
import errno
import glob
import json
import os
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from saltrune_test import harness
from saltrune_test import mqtt as mqtt_rig
from saltrune_test.harness import (CMD_MOD_STAT, CMD_MQ_CONN_INFO, CMD_MQ_PUBLISH,
                                   CMD_MQ_QUE_STAT, CMD_TERMINATE, MSG_REPLY, MT_CONTROL,
                                   MT_MQ_PUBLISH, TERMINATE_MAGIC, Msg, Scratch, end_process, free_port,
                                   msg_send, send_to)

TOPIC = b"saltrune/load"
SIZE = 100
LOGIN = "saltrune-load"
LEVEL = "2"  # fatal only: a refusal while full logs at 3 and 4
RETRY_MS = 2000  # also the client's start delay: half of it plus a second
KEEPALIVE_MS = 60000
CONN_UP = 2
LONG = ctypes.sizeof(ctypes.c_long)
WINDOW = 32  # the client's outgoing queue: every entry may be in flight
SPINS = 20000  # non-blocking looks before napping; an answer takes tens of microseconds


def payload(tag, k):
    return (b"%s%07d-" % (tag, k)).ljust(SIZE, b"x")


def seq_of(body):
    try:
        return int(body[1:8])
    except ValueError:
        return -1


class Replies:
    """Answers on one queue without a signal to bound the wait: looks
    without blocking for a while, then naps between looks."""

    def __init__(self, q):
        self.qid = q.id
        self.buf = ctypes.create_string_buffer(LONG + 8192)

    def get(self, mtype, timeout=5.0):
        rcv = harness._libc.msgrcv
        deadline = None
        looks = 0
        while True:
            n = rcv(self.qid, self.buf, 8192, mtype, harness.IPC_NOWAIT)
            if n >= 0:
                raw = ctypes.string_at(self.buf, LONG + n)
                return Msg.decode(raw[LONG:], struct.unpack_from("l", raw, 0)[0])
            e = ctypes.get_errno()
            if e not in (errno.ENOMSG, errno.EINTR):
                raise OSError(e, os.strerror(e))
            looks += 1
            if looks < SPINS:
                continue
            now = time.monotonic()
            if deadline is None:
                deadline = now + timeout
            elif now > deadline:
                return None
            time.sleep(0.0002)


class Tally:
    def __init__(self):
        self.seen = set()
        self.total = 0
        self.dups = 0
        self.late = 0  # arrived after a higher number
        self.bad = 0
        self.top = -1
        self.done_at = None
        self.want = None


class Arrivals:
    """mosquitto_sub on the topic; its lines tallied by the payload's first
    byte (c client, m libmosquitto loop, p mosquitto_pub, v and w warm-up)
    and number."""

    def __init__(self, port, qos, workdir, broker_pid):
        self.broker_pid = broker_pid
        self.err = open(os.path.join(workdir, "sub.err"), "wb")
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", TOPIC.decode(), "-q", str(qos)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err)
        self.cond = threading.Condition()
        self.tallies = {}
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def tally(self, tag):
        return self.tallies.setdefault(tag, Tally())

    def _read(self):
        for line in self.proc.stdout:
            now = time.perf_counter()
            body = line.rstrip(b"\n")
            with self.cond:
                t = self.tally(body[:1])
                t.total += 1
                k = seq_of(body)
                if body[:1] != b"w" and (len(body) != SIZE or body != payload(body[:1], k)):
                    t.bad += 1
                elif k in t.seen:
                    t.dups += 1
                else:
                    t.seen.add(k)
                    if k < t.top:
                        t.late += 1
                    t.top = max(t.top, k)
                    if t.want is not None and t.done_at is None and len(t.seen) >= t.want:
                        t.done_at = now
                self.cond.notify_all()

    def expect(self, tag, n):
        with self.cond:
            self.tally(tag).want = n

    def wait(self, tag, n, timeout):
        """True once n distinct messages of the tag arrived."""
        with self.cond:
            return self.cond.wait_for(lambda: len(self.tally(tag).seen) >= n, timeout)

    def snapshot(self, tag):
        with self.cond:
            t = self.tally(tag)
            missing = [k for k in range(t.want or 0) if k not in t.seen]
            return dict(total=t.total, distinct=len(t.seen), dups=t.dups, late=t.late, bad=t.bad,
                        done_at=t.done_at, missing=missing)

    def close(self):
        end_process(self.proc)
        self.thread.join(timeout=2)
        self.err.close()


def start_broker(workdir):
    port = free_port()
    conf = os.path.join(workdir, "mosquitto.conf")
    with open(conf, "w") as f:
        # No cap on what waits for the subscriber: a dropped message would be
        # counted against the publisher.
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 0\nlog_dest stderr\nlog_type error\nlog_type warning\n")
    err = open(os.path.join(workdir, "broker.err"), "wb")
    proc = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    err.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"mosquitto ended ({proc.returncode}): {read_text(workdir, 'broker.err')}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    end_process(proc)
    raise SystemExit("mosquitto did not listen within 10 s")


def read_text(workdir, name):
    try:
        with open(os.path.join(workdir, name), "rb") as f:
            return f.read()[-2000:].decode(errors="replace")
    except OSError:
        return ""


def deliver_timeout(count):
    return 20 + count * 0.05


def switches(pid):
    """Context switches of every thread of a process so far."""
    n = 0
    for path in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(path) as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        n += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return n


class Client:
    """MqttLegacyClient in a scratch root, driven over its queue."""

    def __init__(self, scratch, port):
        self.scratch = scratch
        data = mqtt_rig.client_config([mqtt_rig.Host(port)], login=LOGIN, retry=RETRY_MS, keepalive=KEEPALIVE_MS)
        path = scratch.write_config(mqtt_rig.CONFIG_NAME, 1, 1, data[4:])
        self.m = scratch.start(os.path.abspath(os.environ["MQTT_CLIENT"]), service=mqtt_rig.SERVICE,
                               level=LEVEL, logname=mqtt_rig.LOGNAME)
        self.replies = Replies(scratch.parent)
        if scratch.register(self.m) is None:
            raise SystemExit(f"no CMD_REGISTER\n{self.log()}")
        r = scratch.configure(self.m, path)
        if r is None or r.refused:
            raise SystemExit(f"CMD_CONFIGURE refused: {r!r}\n{self.log()}")

    def log(self):
        return "\n".join(self.m.log()[-30:])

    def ask(self, cmd, payload=b"", length=None, timeout=5.0):
        send_to(self.m.qid, Msg(MT_CONTROL, cmd, self.scratch.parent.id, payload, length))
        r = self.replies.get(MT_CONTROL, timeout)
        if r is None:
            raise SystemExit(f"no answer to 0x{cmd:x}\n{self.log()}")
        return r

    def state(self):
        return struct.unpack_from("<h", self.ask(CMD_MQ_CONN_INFO).payload, 0)[0]

    def queue_stat(self):
        r = self.ask(CMD_MQ_QUE_STAT)
        if r.refused:
            raise SystemExit(f"CMD_MQ_QUE_STAT refused\n{self.log()}")
        return struct.unpack_from("<hh", r.payload, 0)

    def sent_publishes(self):
        """PUBLISH packets sent so far at QoS 0 and 1, by the client's count."""
        r = self.ask(CMD_MOD_STAT)
        return struct.unpack_from("<II", r.payload, 32)

    def frame(self, qos, body):
        head = struct.pack("<IiHBBB", CMD_MQ_PUBLISH, self.scratch.parent.id, len(body), qos, 0, 0)
        return (head + TOPIC + b"\0" + body).ljust(18 + len(TOPIC) + len(body), b"\0")

    def publish(self, data, timeout=5.0):
        msg_send(self.m.qid, MT_MQ_PUBLISH, data)
        return self._publish_answer(timeout)

    def _publish_answer(self, timeout):
        """True when taken, False when refused (the queue full)."""
        r = self.replies.get(MT_MQ_PUBLISH, timeout)
        if r is None:
            raise SystemExit(f"no answer to CMD_MQ_PUBLISH\n{self.log()}")
        if r.cmd == CMD_MQ_PUBLISH | MSG_REPLY:
            return True
        if r.refused and r.word(0) == mqtt_rig.REFUSED:
            return False
        raise SystemExit(f"CMD_MQ_PUBLISH answered {r!r} {r.payload[:4].hex()}\n{self.log()}")

    def send_raw(self, buf, n):
        if harness._libc.msgsnd(self.m.qid, buf, n, 0) != 0:
            raise SystemExit(f"msgsnd to the client failed: {os.strerror(ctypes.get_errno())}")

    def take_publish_reply(self, timeout=5.0):
        # The common answer read in place: the feeder must not be what the
        # rate measures.
        rp = self.replies
        if harness._libc.msgrcv(rp.qid, rp.buf, 8192, MT_MQ_PUBLISH, harness.IPC_NOWAIT) >= 0:
            if struct.unpack_from("<I", rp.buf, LONG)[0] == CMD_MQ_PUBLISH | MSG_REPLY:
                return True
            raise SystemExit(f"CMD_MQ_PUBLISH answered {rp.buf.raw[LONG:LONG + 16].hex()}\n{self.log()}")
        return self._publish_answer(timeout)

    def wait_free(self, deadline):
        """Until the outgoing queue has a free entry."""
        while time.monotonic() < deadline:
            used, capacity = self.queue_stat()
            if used < capacity:
                return
        raise SystemExit(f"the outgoing queue stayed full\n{self.log()}")

    def terminate(self):
        send_to(self.m.qid, Msg(MT_CONTROL, CMD_TERMINATE, self.scratch.parent.id,
                                struct.pack("<I", TERMINATE_MAGIC)))
        if self.m.wait_exit(5) is None:
            self.m.stop()


def cpu_ns(pid):
    """Time on the CPU of every thread of a process so far, in ns."""
    n = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                n += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return n


class CpuShare:
    """CPU time the client (or peer), the broker, the subscriber and this
    script take over a timed part."""

    def __init__(self, pids):
        self.pids = pids
        self.at = {k: cpu_ns(p) for k, p in pids.items()}

    def done(self, count):
        return {k: (cpu_ns(p) - self.at[k]) / 1000 / count for k, p in self.pids.items()}


def start_feeder(c, frames):
    """mqtt_feed with the frames in a file: ready once it has read them."""
    f = tempfile.NamedTemporaryFile(prefix="mqtt-feed-", suffix=".bin", delete=False)
    stat = Msg(MT_CONTROL, CMD_MQ_QUE_STAT, c.scratch.parent.id).encode()
    f.write(struct.pack("<I", len(frames) + 1))
    for b in [stat] + frames:
        f.write(struct.pack("<I", len(b)) + b)
    f.close()
    proc = subprocess.Popen(
        [os.path.abspath(os.environ["MQTT_FEED"]), "--to", str(c.m.qid), "--reply", str(c.scratch.parent.id),
         "--frames", f.name, "--publish-type", str(MT_MQ_PUBLISH), "--control-type", str(MT_CONTROL),
         "--accepted", str(CMD_MQ_PUBLISH | MSG_REPLY), "--limit", str(int(deliver_timeout(len(frames)))),
         "--nap-us", os.environ.get("MQTT_FEED_NAP_US", "20")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.frames_file = f.name
    if proc.stdout.readline().strip() != b"ready":
        end_process(proc)
        raise SystemExit(f"mqtt_feed did not start: {proc.stderr.read().decode(errors='replace')}")
    return proc


def end_feeder(proc, c):
    """The feeder's own time to have every publish accepted, and its naps."""
    try:
        out, err = proc.communicate(timeout=30)
    finally:
        end_process(proc)
        os.unlink(proc.frames_file)
    said = out.decode(errors="replace").split()
    if proc.returncode != 0 or len(said) < 5 or said[0] != "fed":
        raise SystemExit(f"mqtt_feed failed ({proc.returncode}): {out!r} {err.decode(errors='replace')}\n{c.log()}")
    return float(said[3]), int(said[5])


TRACE = {"strace": ["strace", "-c", "-f", "-p"],
         "perf": ["perf", "stat", "-e", "task-clock,context-switches,cpu-migrations,cycles,instructions", "-p"]}


def start_trace(pid, qos):
    """strace -c or perf stat on the client for the timed part (--trace)."""
    tool = os.environ.get("MQTT_LOAD_TRACE")
    if not tool:
        return None
    out = tempfile.NamedTemporaryFile(prefix=f"mqtt-trace-{tool}-", suffix=".txt", delete=False)
    out.close()
    proc = subprocess.Popen(TRACE[tool] + [str(pid), "-o", out.name], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # attached before the first publish
    return proc, out.name, qos, tool


def end_trace(tracer, count):
    if tracer is None:
        return
    proc, path, qos, tool = tracer
    proc.send_signal(2)
    try:
        proc.wait(timeout=10)
    finally:
        end_process(proc)
    with open(path) as f:
        text = f.read()
    os.unlink(path)
    print(f"--- {tool} of the client, qos {qos}, {count} publishes ---\n{text}", file=sys.stderr, flush=True)


def client_rate(scratch, port, qos, count, arrivals):
    c = Client(scratch, port)
    try:
        deadline = time.monotonic() + 15 + RETRY_MS / 1000
        while c.state() != CONN_UP:
            if time.monotonic() > deadline:
                raise SystemExit(f"the client did not connect to mosquitto\n{c.log()}")
            time.sleep(0.05)
        for k in range(20):  # the subscription may not stand yet
            if not c.publish(c.frame(qos, payload(b"w", k))):
                raise SystemExit(f"warm-up publish refused\n{c.log()}")
            if arrivals.wait(b"w", 1, 0.5):
                break
        else:
            raise SystemExit(f"the warm-up message never arrived\n{c.log()}")

        frames = [c.frame(qos, payload(b"c", k)) for k in range(count)]
        arrivals.expect(b"c", count)
        limit = deliver_timeout(count)
        before = c.sent_publishes()[1 if qos else 0]
        sw = switches(c.m.proc.pid)
        share = CpuShare({"client": c.m.proc.pid, "broker": arrivals.broker_pid, "sub": arrivals.proc.pid,
                          "script": os.getpid()})
        feeder = start_feeder(c, frames) if os.environ.get("MQTT_FEED") else None
        tracer = start_trace(c.m.proc.pid, qos)
        bufs = [ctypes.create_string_buffer(struct.pack("l", MT_MQ_PUBLISH) + f, LONG + len(f)) for f in frames]
        waits = []  # how long a full queue held the sender: the client's pace when full
        start = time.perf_counter()
        stop = time.monotonic() + limit
        k = count if feeder is not None else 0
        if feeder is not None:
            feeder.stdin.write(b"go\n")
            feeder.stdin.flush()
        while k < count:
            # As many as the queue has free entries go at once: only the
            # client frees entries, so none of them is refused and the
            # order holds; the client's own queue holds them meanwhile.
            used, capacity = c.queue_stat()
            n = min(capacity - used, count - k)
            if n <= 0:
                if time.monotonic() > stop:
                    raise SystemExit(f"{k} of {count} accepted in {limit:.0f} s\n{c.log()}")
                t = time.perf_counter()
                time.sleep(0.00002)
                waits.append(time.perf_counter() - t)
                continue
            for i in range(k, k + n):
                c.send_raw(bufs[i], len(frames[i]))
            for i in range(k, k + n):
                if not c.take_publish_reply():
                    raise SystemExit(f"publish {i} refused with {capacity - used} entries free\n{c.log()}")
            k += n
        accepted = time.perf_counter() - start
        complete = arrivals.wait(b"c", count, max(1.0, stop - time.monotonic()))
        if feeder is not None:
            accepted, naps = end_feeder(feeder, c)
            waits = [0.0] * naps
        sw = switches(c.m.proc.pid) - sw
        cpu = share.done(count)
        end_trace(tracer, count)
        # What is still in flight, then a moment for late copies.
        drained = False
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if c.queue_stat()[0] == 0:
                drained = True
                break
            time.sleep(0.01)
        time.sleep(0.3)
        got = arrivals.snapshot(b"c")
        q0, q1 = c.sent_publishes()
        if not complete:
            raise SystemExit(f"client qos {qos}: {got['distinct']} of {count} arrived in {limit:.0f} s, "
                             f"missing {got['missing'][:20]}..., {got['dups']} duplicates, "
                             f"client sent qos0 {q0} qos1 {q1}\n{c.log()}")
        got.update(seconds=got["done_at"] - start, accepted=accepted, waits=waits, drained=drained,
                   sent=(q1 if qos else q0) - before, switches=sw, cpu=cpu)
        return got
    finally:
        c.terminate()


def peer_rate(port, qos, count, arrivals, workdir):
    """mqtt_peer_pub: connected and warmed, then timed from its go."""
    err = open(os.path.join(workdir, "peer.err"), "wb")
    base = [os.path.abspath(os.environ["MQTT_PEER_PUB"]), "--host", "127.0.0.1", "--port", str(port),
            "--qos", str(qos), "--size", str(SIZE), "--topic", TOPIC.decode(), "--inflight", str(WINDOW)]
    try:
        before = arrivals.snapshot(b"v")["distinct"]
        warm = subprocess.run(base + ["--count", "1", "--tag", "v"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=err, timeout=20)
        if warm.returncode != 0 or not arrivals.wait(b"v", before + 1, 10):
            raise SystemExit(f"mqtt_peer_pub's warm-up message never arrived: {read_text(workdir, 'peer.err')}")
        ru = resource.getrusage(resource.RUSAGE_CHILDREN)
        peer = subprocess.Popen(base + ["--count", str(count), "--tag", "m", "--wait"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
    finally:
        err.close()
    try:
        if peer.stdout.readline().strip() != b"ready":
            raise SystemExit(f"mqtt_peer_pub did not connect: {read_text(workdir, 'peer.err')}")
        arrivals.expect(b"m", count)
        limit = deliver_timeout(count)
        share = CpuShare({"peer": peer.pid, "broker": arrivals.broker_pid, "sub": arrivals.proc.pid,
                          "script": os.getpid()})
        start = time.perf_counter()
        peer.stdin.write(b"go\n")
        peer.stdin.flush()
        complete = arrivals.wait(b"m", count, limit)
        cpu = share.done(count)
        try:
            out, _ = peer.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            out = b""
        ru2 = resource.getrusage(resource.RUSAGE_CHILDREN)
        time.sleep(0.3)
        got = arrivals.snapshot(b"m")
        if not complete:
            raise SystemExit(f"mqtt_peer_pub qos {qos}: {got['distinct']} of {count} arrived in {limit:.0f} s "
                             f"(exit {peer.returncode}): {read_text(workdir, 'peer.err')}")
        got.update(seconds=got["done_at"] - start, rc=peer.returncode, said=out.decode(errors="replace").strip(),
                   switches=(ru2.ru_nvcsw + ru2.ru_nivcsw) - (ru.ru_nvcsw + ru.ru_nivcsw), cpu=cpu)
        return got
    finally:
        end_process(peer)


def pub_rate(port, qos, count, arrivals, workdir):
    err = open(os.path.join(workdir, "pub.err"), "wb")
    pub = subprocess.Popen(
        ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", TOPIC.decode(), "-q", str(qos), "-l"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    try:
        before = arrivals.snapshot(b"w")["distinct"]
        pub.stdin.write(payload(b"w", 1000) + b"\n")
        pub.stdin.flush()
        if not arrivals.wait(b"w", before + 1, 10):
            raise SystemExit(f"mosquitto_pub's warm-up message never arrived: {read_text(workdir, 'pub.err')}")
        blob = b"".join(payload(b"p", k) + b"\n" for k in range(count))
        arrivals.expect(b"p", count)
        limit = deliver_timeout(count)

        def feed():
            try:
                pub.stdin.write(blob)
                pub.stdin.close()
            except (OSError, ValueError):
                pass  # mosquitto_pub ended early; the wait below tells

        writer = threading.Thread(target=feed, daemon=True)
        start = time.perf_counter()
        writer.start()
        complete = arrivals.wait(b"p", count, limit)
        try:
            rc = pub.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        writer.join(timeout=2)
        time.sleep(0.3)
        got = arrivals.snapshot(b"p")
        if not complete:
            raise SystemExit(f"mosquitto_pub qos {qos}: {got['distinct']} of {count} arrived in {limit:.0f} s "
                             f"(exit {rc}): {read_text(workdir, 'pub.err')}")
        got.update(seconds=got["done_at"] - start, rc=rc)
        return got
    finally:
        end_process(pub)
        if pub.stdin and not pub.stdin.closed:
            try:
                pub.stdin.close()
            except OSError:
                pass


def run_qos(qos, count, with_pub):
    """One round at one QoS: the client, the libmosquitto loop and, when
    asked, mosquitto_pub, in that order against one broker."""
    workdir = tempfile.mkdtemp(prefix="mqtt-load-")
    broker = arrivals = None
    scratch = Scratch()
    try:
        broker, port = start_broker(workdir)
        arrivals = Arrivals(port, qos, workdir, broker.pid)
        c = client_rate(scratch, port, qos, count, arrivals)
        m = peer_rate(port, qos, count, arrivals, workdir)
        p = pub_rate(port, qos, count, arrivals, workdir) if with_pub else None
        if broker.poll() is not None:
            raise SystemExit(f"mosquitto ended during the run: {read_text(workdir, 'broker.err')}")
        return c, m, p
    finally:
        scratch.close()
        if arrivals is not None:
            arrivals.close()
        if broker is not None:
            end_process(broker)
        shutil.rmtree(workdir, ignore_errors=True)


def malformed(got):
    return f", {got['bad']} malformed" if got["bad"] else ""


def cpu_text(cpu):
    return " ".join(f"{k} {v:.1f}" for k, v in cpu.items())


def range_of(xs):
    return f"{min(xs):.1f}..{max(xs):.1f}" if len(xs) > 1 else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=20000, help="messages per side and QoS")
    ap.add_argument("--qos", type=int, choices=(0, 1), action="append",
                    help="QoS to run, may be given twice (default 0 and 1)")
    ap.add_argument("--rounds", type=int, default=1, help="interleaved rounds; medians are printed")
    ap.add_argument("--round-json", action="store_true",
                    help="one round, then one JSON line per QoS for the peers table")
    ap.add_argument("--no-mosquitto-pub", action="store_true", help="leave mosquitto_pub out")
    args = ap.parse_args()
    for var in ("MQTT_CLIENT", "MQTT_PEER_PUB"):
        if not os.environ.get(var):
            raise SystemExit(f"{var} must be set")
    if shutil.which("mosquitto") is None:
        os.environ["PATH"] += os.pathsep + "/usr/sbin"  # the broker lives there on Debian
    for tool in ("mosquitto", "mosquitto_pub", "mosquitto_sub"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} not found")
    if args.count < 1 or args.count > 9999999:
        raise SystemExit("--count must be 1 to 9999999")
    rounds = 1 if args.round_json else max(1, args.rounds)
    with_pub = not args.no_mosquitto_pub

    qoses = sorted(set(args.qos or (0, 1)))
    seen = {q: [] for q in qoses}
    for r in range(rounds):
        for qos in qoses:
            c, m, p = run_qos(qos, args.count, with_pub)
            seen[qos].append((c, m, p))
            cr, mr = args.count / c["seconds"], args.count / m["seconds"]
            w = c["waits"]
            held = f"median {statistics.median(w) * 1000:.1f} ms" if w else "none"
            print(f"round {r + 1} qos {qos} client        {cr:10.1f} msgs/s ({args.count} of {SIZE} bytes in "
                  f"{c['seconds']:.3f} s, accepted in {c['accepted']:.3f} s, {len(w)} naps on a full queue "
                  f"({held}), {c['sent']} PUBLISH sent, {c['switches'] / args.count:.2f} switches/publish, "
                  f"CPU us/publish {cpu_text(c['cpu'])}, "
                  f"{c['dups']} duplicates, {c['late']} out of order"
                  f"{malformed(c)}{'' if c['drained'] else ', queue not drained'})")
            print(f"round {r + 1} qos {qos} libmosquitto  {mr:10.1f} msgs/s ({args.count} of {SIZE} bytes in "
                  f"{m['seconds']:.3f} s, {m['switches'] / args.count:.2f} switches/publish, "
                  f"CPU us/publish {cpu_text(m['cpu'])}, {m['dups']} duplicates, "
                  f"{m['late']} out of order{malformed(m)}, exit {m['rc']}: {m['said']})")
            if p is not None:
                pr = args.count / p["seconds"]
                print(f"round {r + 1} qos {qos} mosquitto_pub {pr:10.1f} msgs/s ({args.count} of {SIZE} bytes in "
                      f"{p['seconds']:.3f} s, {p['dups']} duplicates, {p['late']} out of order{malformed(p)}, "
                      f"exit {p['rc']})")
            print("", flush=True)

    for qos in qoses:
        rows = seen[qos]
        cr = [args.count / c["seconds"] for c, _, _ in rows]
        mr = [args.count / m["seconds"] for _, m, _ in rows]
        ratios = [a / b for a, b in zip(cr, mr)]
        cm, mm = statistics.median(cr), statistics.median(mr)
        csw = statistics.median(c["switches"] / args.count for c, _, _ in rows)
        msw = statistics.median(m["switches"] / args.count for _, m, _ in rows)
        print(f"qos {qos} client {cm:.1f} msgs/s {range_of(cr)}, libmosquitto loop {mm:.1f} msgs/s {range_of(mr)}")
        print(f"qos {qos} ratio {statistics.median(ratios):.2f} (client over libmosquitto loop)")
        if with_pub:
            pr = [args.count / p["seconds"] for _, _, p in rows]
            pm = statistics.median(pr)
            print(f"qos {qos} mosquitto_pub {pm:.1f} msgs/s {range_of(pr)}")
            print(f"qos {qos} ratio {statistics.median(a / b for a, b in zip(cr, pr)):.2f} "
                  f"(client over mosquitto_pub)")
        if args.round_json:
            extra = f", mosquitto_pub {pm:.0f}/s" if with_pub else ""
            print(json.dumps({
                "pair": f"MqttLegacyClient QoS {qos} publishes/s", "peer_name": "libmosquitto loop",
                "project": round(cm, 1), "peer": round(mm, 1), "ratio": round(cm / mm, 3), "goal": 0.95,
                "goal_on": "ratio", "better": "higher",
                "detail": f"{args.count} x {SIZE} B; context switches/publish client {csw:.2f}, "
                          f"libmosquitto {msw:.2f}{extra}"}), flush=True)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
