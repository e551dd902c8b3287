"""Runs the gateway on a configuration, in one of two ways:

- the demo (scripts/demo): a scratch root removed at the end, simulated
  field devices (and a local broker) for the RTUs of the description, the
  unit in an IPC namespace of its own when run as root;
- a lasting unit (scripts/unit): a root the user names, kept across runs
  with its compiled tree, log and files, real devices (serial lines named
  per COM port), the servers on the bind address, in the machine's IPC
  namespace so that gwtool and the other tools find it.

Either way the unit is compiled from a UFF file (made from a unit
description, or given), started as its start script would, watched (one
status line per RTU whenever one changes, with the values read back from
its Modbus/TCP slave) and stopped through the watchdog pulser and the
root's reconfigure path at Ctrl-C, SIGTERM, --seconds or `scripts/unit
stop`."""
import argparse
import copy
import datetime
import glob
import hashlib
import json
import os
import re
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import termios
import time
import tty

from saltrune_test import uffgen
from saltrune_test.host import mbpoll_values
from saltrune_test.harness import alive, become_subreaper, processes_of
from saltrune_test.uff_check import Uff
from saltrune_test.unit import ROOT_PATH_MAX, Unit, UnitError, own_ipc_namespace
from saltrune_test.unitdesc.sections import console as console_section
from saltrune_test.unitdesc.sections.mqtt import local_broker

HERE = os.path.dirname(os.path.abspath(__file__))

SHOWN_MAX = 8  # registers and coils shown per unit
SIMULATED_HOST = "127.0.0.1"  # simulated TCP devices listen there only
# What mbpoll says when the slave answers exception 11 (gateway target
# device failed to respond): the RTU behind it is down.
DOWN_TEXT = re.compile(r"target device failed to respond|exception 11|0x0b", re.I)
SLAVE_UP_TEXT = "Monitoring slave on com %d"  # logged once the serial slave has sent its "$"
DEMO_LOGS_KEPT = 10
RUNNER_PID = "unit-runner.pid"  # in a lasting unit's root: the runner that watches it
DESCRIPTION_KEPT = "unit.json"  # in a lasting unit's root: the description last run
SETTINGS_KEPT = "unit-runner.json"  # in a lasting unit's root: its bind address and serial lines
DEFAULT_BIND = "127.0.0.1"
# The console's arguments as a login starts it: instance, a text file it
# does not read, the diagnostic level, its log name.
CONSOLE_ARGS = ["1", "console.txt", "4", "MMICON01"]
CONSOLE_LOGIN = "tmp/console-login.sh"  # in the root: what a TCP login runs


def say(*a):
    print(*a, flush=True)


class Stop(Exception):
    pass


def _stop_signal(sig, frame):
    raise Stop()


class sheltered:
    """Children spawned inside start with Ctrl-C blocked (the mask is
    inherited), so the terminal's Ctrl-C does not end the serial lines
    before the unit has stopped."""

    SIGNALS = {signal.SIGINT}

    def __enter__(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, self.SIGNALS)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, self.SIGNALS)


def port_free(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def address_local(host):
    """True when this machine has the IPv4 address (a server can bind it)."""
    with socket.socket() as s:
        try:
            s.bind((host, 0))
        except OSError:
            return False
    return True


def shown_units(desc):
    """For every unit of the slaves' attachments: (unit, RTU name, channel,
    RTU, first register, register count, first coil, coil count), from its
    first block of 16-bit points from 40001 and its first block of coils."""
    rtus = {(ch["number"], r["address"]): r for ch in desc["channels"] for r in ch["rtus"]}
    out = []
    for a in desc.get("modbus_slaves", {}).get("attachments", []):
        rtu = rtus.get((a["channel"], a["rtu"]))
        if rtu is None:
            continue
        regs = [p for p in rtu["points"] if p["at"] >= 40001 and p["type"] in ("UINT16", "SINT16")]
        coils = [p for p in rtu["points"] if 1 <= p["at"] < 10000 and p["type"] == "BOOLEAN"]
        if regs or coils:
            r0, rn = (regs[0]["at"] - 40000, min(regs[0]["count"], SHOWN_MAX)) if regs else (0, 0)
            c0, cn = (coils[0]["at"], min(coils[0]["count"], SHOWN_MAX)) if coils else (0, 0)
            out.append((a["unit"], rtu["name"], a["channel"], a["rtu"], r0, rn, c0, cn))
    return out


class Slave:
    """The unit's Modbus/TCP slave as the watch reads it."""

    def __init__(self, host, port):
        self.host, self.port = host, port

    def read(self, unit, table, first, count):
        """Registers (table 4) or coils (table 0): (values, None), or (None,
        "down") when the slave answers that the RTU is down, or (None, "-")
        when there is no answer."""
        try:
            r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.port), "-a", str(unit), "-t", str(table),
                                "-r", str(first), "-c", str(count), "-1", "-o", "1", self.host],
                               capture_output=True, text=True, timeout=10)
        except (subprocess.TimeoutExpired, OSError):
            return None, "-"
        if r.returncode != 0:
            return None, "down" if DOWN_TEXT.search(r.stdout + r.stderr) else "-"
        got = mbpoll_values(r)
        return [got.get(first + k) for k in range(count)], None

    def register_cells(self, u, first, count):
        if not count:
            return ""
        vals, why = self.read(u, 4, first, count)
        if vals is None:
            # No number stands in for a value the unit does not have.
            return ("RTU down" if why == "down" else "no answer").center(6 * count - 1)
        return " ".join("%5s" % ("-" if v is None else v) for v in vals)

    def coil_cells(self, u, first, count):
        if not count:
            return ""
        vals, why = self.read(u, 0, first, count)
        if vals is None:
            return ("down" if why == "down" else "-").center(max(count, 4))
        return "".join("-" if v is None else str(v) for v in vals).ljust(max(count, 4))


STATE_LINE = re.compile(r": RTU (\d+) \(.*?\) at .* (?:down: (.*)|back up)$")


class Reasons:
    """Why each RTU is down, as the masters' state lines in the unit log
    tell it (the scan scheduler's state says only that a poll failed)."""

    def __init__(self, path):
        self.path = path
        try:
            self.offset = os.path.getsize(path)  # a kept log: this run's lines only
        except OSError:
            self.offset = 0
        self.why = {}

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        end = data.rfind(b"\n") + 1  # a line still being written waits for the next look
        self.offset += end
        for line in data[:end].decode(errors="replace").splitlines():
            m = STATE_LINE.search(line)
            if m:
                self.why[int(m.group(1))] = m.group(2)


def status_text(st, why=None):
    if st is None:
        return "?"
    text = st["text"]
    if why and text.startswith("down"):
        text += " (%s)" % why
    return "%s %d/%d" % (text, st["good"], st["failed"] + st["timeouts"] + st["framing"])


def watch(unit, rtus, shown, slave, seconds, log, stopped=lambda: False, mqtt=None):
    """Prints a line whenever a value or an RTU's status changes. rtus:
    (channel, RTU number) of every RTU; shown: the attached units whose
    values slave (or None) is read for; mqtt, a MqttShow whose lines are
    printed as they come."""
    reasons = Reasons(log)
    if slave and shown:
        say("Reading the unit's Modbus/TCP slave %s:%d with mbpoll every second: holding registers" %
            (slave.host, slave.port))
        say("from 4xxxx and coils from 0xxxx of each unit; \"RTU down\" where the slave answers exception 11 for it.")
    else:
        shown = []
    say("RTU status from the scan scheduler (state good/failed polls), with the master's reason. %s" %
        ("Ctrl-C stops." if not seconds else "Stopping after %d s." % seconds))
    heads = []
    for u, name, _, _, r0, rn, c0, cn in shown:
        # Each head as wide as its cells: registers of 5 and coils of 1
        # character, one blank between registers and between the groups.
        h = "%s (unit %d)" % (name, u)
        parts = []
        if rn:
            parts.append(("%s 4%04d.." % (h, r0)).ljust(6 * rn - 1))
        if cn:
            parts.append(("%s%05d.." % ("" if rn else h + " ", c0)).ljust(max(cn, 4)))
        heads.append(" ".join(parts))
    say("  time " + "  ".join(heads) + ("  " if heads else "") + "RTU status")
    t0 = time.monotonic()
    last = None
    while not seconds or time.monotonic() - t0 < seconds:
        if stopped():
            say("The unit has stopped.")
            return False
        unit.track()
        reasons.update()
        cols = []
        for u, name, ch, rtu, r0, rn, c0, cn in shown:
            cells = [c for c in (slave.register_cells(u, r0, rn), slave.coil_cells(u, c0, cn)) if c]
            cols.append(" ".join(cells))
        stats = ["RTU %s%d %s" % ("%d/" % ch if len({c for c, _ in rtus}) > 1 else "", rtu,
                                  status_text(unit.node_stat(rtu, ch), reasons.why.get(rtu))) for ch, rtu in rtus]
        line = "  ".join(cols) + ("  " if cols else "") + ", ".join(stats)
        if line != last:
            say("%6.0fs " % (time.monotonic() - t0) + line)
            last = line
        for m in mqtt.lines() if mqtt else []:
            say("%6.0fs " % (time.monotonic() - t0) + m)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0) % 1.0))
    return True


def compile_errors(out):
    """The compiler's "ERROR:" and "WARNING:" report lines (a report line may
    run into the one before it, so each is cut from its "ERROR:" to the
    line's end): an object it skipped is as wrong as one it refused."""
    return [m.group(0).strip() for m in re.finditer(r"(?:ERROR|WARNING)[:\-][^\r\n]*", out)]


def simulated(rtu):
    """An RTU the demo simulates: not marked "simulated": false, and at a
    TCP or UDP address only on the loopback address where the simulation
    listens."""
    if not rtu["simulated"]:
        return False
    kind, where = uffgen.family(rtu).site(rtu)
    return kind == "com" or where[0] == SIMULATED_HOST


def used_coms(desc):
    return sorted({r["com"] for r in uffgen.rtus_of(desc) if "com" in r} |
                  {s["com"] for s in desc.get("modbus_slaves", {}).get("serial", [])})


def real_lines(desc, coms, overrides, lasting):
    """COM number -> path of a real serial line: the "device" of the port in
    serial_ports, or --com N=PATH; in the demo only for the RTUs that are
    not simulated, in a lasting unit for every COM port it uses."""
    ports = {p["com"]: p.get("device") for p in desc.get("serial_ports", [])} if desc else {}
    ports.update(overrides)
    out = {}
    if not desc:
        return dict(overrides)
    for com in coms:
        users = [r for r in uffgen.rtus_of(desc) if r.get("com") == com]
        if lasting or any(not simulated(r) for r in users):
            if not ports.get(com):
                raise ValueError("COM%d needs a serial line: \"device\" in serial_ports, or --com %d=PATH" %
                                 (com, com))
            out[com] = ports[com]
    return out


def drain_host_end(path, quiet_s=0.3, limit_s=3.0):
    """Reads what waits on the host end of a serial slave's line (the "$"
    the slave sends when it starts), so that a host opening it later reads
    only answers. The bytes read."""
    got = b""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            if not select.select([fd], [], [], quiet_s)[0]:
                break
            try:
                got += os.read(fd, 256)
            except (BlockingIOError, InterruptedError):
                pass
    finally:
        os.close(fd)
    return got


def wait_logged(path, text, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def demo_log(build_dir):
    """A log file of this demo run beside the build (demo-logs/, the last
    few kept) and demo-unit.log pointing at it; in /tmp when the build
    folder is not writable."""
    folder = os.path.join(os.path.abspath(build_dir), "demo-logs")
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError:
        folder = "/tmp/saltrune-demo-logs-%d" % os.getuid()
        os.makedirs(folder, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(folder, "unit-%s-%d.log" % (stamp, os.getpid()))
    open(path, "w").close()
    for old in sorted(glob.glob(os.path.join(folder, "unit-*.log")), key=os.path.getmtime)[:-DEMO_LOGS_KEPT]:
        os.remove(old)
    link = os.path.join(os.path.dirname(folder), "demo-unit.log")
    try:
        tmp = link + ".%d" % os.getpid()
        os.symlink(os.path.relpath(path, os.path.dirname(link)), tmp)
        os.replace(tmp, link)
    except OSError:
        pass
    return path


def short_root(root):
    """The root as the unit uses it: the folder itself, or a short link to
    it in /tmp when its path is too long for the launch patterns."""
    root = os.path.abspath(root)
    if len(root) <= ROOT_PATH_MAX:
        return root
    os.makedirs(root, exist_ok=True)
    link = "/tmp/saltrune-%s" % hashlib.sha1(root.encode()).hexdigest()[:10]
    if os.path.realpath(link) != os.path.realpath(root):
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(root, link)
    return link


def uff_rtus(path):
    """(channel, RTU) of every RTU object of a UFF file ("os" + channel,
    circuit, RTU)."""
    out = []
    try:
        with open(path, "rb") as f:
            names = [n for n, _, _ in Uff(f.read()).entries]
    except (OSError, AssertionError):
        return out
    for name in names:
        m = re.fullmatch(r"os(\d\d)\d\d(\d{6})", name)
        if m:
            out.append((int(m.group(1)), int(m.group(2))))
    return out


def uff_name(desc, source):
    """The UFF file's name for a description: from the unit's system name,
    so that a description compiles to one name whichever file it is read
    from (a lasting unit runs its kept copy)."""
    name = re.sub(r"[^A-Za-z0-9_-]", "", desc["system"]["name"]).upper()[:8].strip("-_")
    if not name:
        name = re.sub(r"[^A-Za-z0-9_-]", "", os.path.splitext(os.path.basename(source))[0]).upper()[:8].strip("-_")
    return (name or "UNIT") + ".UFF"


def console_script(unit):
    """The login script of the console: the unit's environment, the bin
    folder as working directory, ConsoleMmi with its four arguments."""
    env = unit.env()
    env.pop("SALTRUNE_DIAG_STDERR", None)  # the console logs to syslog, not onto its screen
    lines = ["#!/bin/sh"] + ["export %s=%s" % (k, shlex.quote(env[k])) for k in ("SALTRUNE_ROOT", "PATH")
                             if k in env]
    lines += ["cd %s || exit 1" % shlex.quote(unit.s.bindir), 'exec ./ConsoleMmi "$@"']
    path = os.path.join(unit.root, CONSOLE_LOGIN)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


class TcpLogin:
    """The console's TCP login: socat starts a console on a pty for every
    connection, as a telnet login does on the unit. The listener is not a
    process of the unit (no SALTRUNE_ROOT), its consoles are."""

    def __init__(self, unit, address, port):
        self.unit = unit
        script = console_script(unit)
        env = {k: v for k, v in os.environ.items() if k != "SALTRUNE_ROOT"}
        self.p = subprocess.Popen(
            ["socat", "TCP-LISTEN:%d,bind=%s,reuseaddr,fork" % (port, address),
             "SYSTEM:%s %s,pty,setsid,ctty,stderr" % (shlex.quote(script), " ".join(CONSOLE_ARGS))],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
            start_new_session=True)

    def close(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        end_consoles(self.unit.root)


def end_consoles(root):
    """SIGTERM to the consoles open on the unit: each removes its queue and
    segment and ends."""
    def consoles():
        return [p for p in processes_of(root) if os.path.basename(open_argv0(p)) == "ConsoleMmi"]
    for pid in consoles():
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    end = time.monotonic() + 5
    while consoles() and time.monotonic() < end:
        time.sleep(0.1)


def open_argv0(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def open_console(root):
    """scripts/unit console ROOT: the console of the unit running in ROOT, in
    this terminal, as a local login opens it; in the unit's IPC namespace
    when it has one of its own (the demo run as root)."""
    root = short_root(root)
    bindir = os.path.join(root, "usr/saltrune/bin")
    try:
        with open(os.path.join(bindir, "CorePID")) as f:
            core = int(f.read())
    except (OSError, ValueError):
        core = None
    if not core or not alive(core):
        say("No unit runs in %s" % root)
        return 1
    if not os.access(os.path.join(bindir, "ConsoleMmi"), os.X_OK):
        say("No ConsoleMmi in %s; scripts/unit builds and installs it" % bindir)
        return 1
    env = dict(os.environ, SALTRUNE_ROOT=root, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    env.pop("SALTRUNE_DIAG_STDERR", None)
    os.chdir(bindir)
    argv = ["./ConsoleMmi"] + CONSOLE_ARGS
    try:
        theirs = os.readlink("/proc/%d/ns/ipc" % core)
        if theirs != os.readlink("/proc/self/ns/ipc"):
            argv = ["nsenter", "--ipc", "--target", str(core), "--wd=" + bindir, "--"] + argv
    except OSError:
        pass
    os.execvpe(argv[0], argv, env)


class MqttShow:
    """What the description's publishers send, as a subscriber on the local
    broker sees it: RBE payloads decoded (they are binary), JSON documents
    as they are. lines() gives one line per topic that had a message since
    the last call."""

    JSON_SHOWN = 110  # characters of a JSON document shown

    def __init__(self, desc, port):
        from saltrune_test.mqtt import Peer
        from saltrune_test.unitdesc.sections import json as json_section, rbe as rbe_section
        self.rbe = rbe_section.rbe_topics(desc) if desc.get("rbe", {}).get("publishers") else {}
        self.json = json_section.rbe_topics(desc) if "json" in desc else {}
        subs = (["RBE/#"] if self.rbe else []) + sorted(self.json)
        self.peer = Peer(port, subscribe=tuple(subs)) if subs else None

    def text(self, topic, payload):
        from saltrune_test import rbe as payloads
        kind = self.rbe.get(topic, (None,))[0]
        if kind == "data":
            try:
                pts = payloads.points(payload[4:])
            except (ValueError, struct.error) as e:
                return "%d bytes, not an RBE payload (%s)" % (len(payload), e)
            return " ".join("%d=%s" % (a, v) for a, v in sorted(pts.items())) or "(no points)"
        if kind:
            return kind
        if topic.startswith("RBE/") and "/BIRTH/" in topic:
            return "gateway BIRTH"
        if topic in self.json:
            t = payload.decode(errors="replace")
            try:
                t = json.dumps(json.loads(t), separators=(",", ":"))
            except ValueError:
                pass
            return t if len(t) <= self.JSON_SHOWN else t[:self.JSON_SHOWN] + "..."
        return "%d bytes" % len(payload)

    def lines(self, wait=0.0):
        import queue
        latest = {}
        while self.peer:
            try:
                topic, payload, _q, _r = self.peer.messages.get(timeout=wait)
            except queue.Empty:
                break
            wait = 0.0
            latest[topic] = payload
        return ["MQTT %s: %s" % (t, self.text(t, p)) for t, p in sorted(latest.items())]

    def close(self):
        if self.peer:
            self.peer.close()


def mqtt_lines(desc):
    """The broker, and a mosquitto_sub line that shows what the unit
    publishes there (never the broker password)."""
    out = []
    spb = desc.get("sparkplug")
    if spb and spb.get("brokers"):
        out += ["Sparkplug B edge node of group %s on broker %s:%d; from another terminal:" %
                (spb["group"], spb["brokers"][0], spb.get("port", 1883)),
                "  mosquitto_sub -h %s -p %d -v -t 'spBv1.0/%s/#'   # payloads are Sparkplug B protobuf" %
                (spb["brokers"][0], spb.get("port", 1883), spb["group"])]
    m = desc.get("mqtt")
    if not m or not (desc.get("rbe", {}).get("publishers") or "json" in desc):
        return out
    hosts = [b["address"] for b in m.get("brokers", [])] + list(m.get("host_names", []))
    host = hosts[0] if hosts else "127.0.0.1"
    login = " -u %s -P PASSWORD" % shlex.quote(m["login"]["account"]) if m.get("login") else ""
    out.append("MQTT broker %s:%d (client id %s); what the unit publishes there, from another terminal:" %
               (host, m["port"], m.get("client_id", "?")))
    if desc.get("rbe", {}).get("publishers"):
        # RBE payloads are binary: a sequence number, then blocks of points.
        out.append("  mosquitto_sub -h %s -p %d%s -v -t 'RBE/#' -F '%%t %%x'   # RBE payloads in hex; "
                   "the MQTT lines here show them decoded (address=value)" % (host, m["port"], login))
    for p in desc.get("json", {}).get("publishers", []):
        for t in p["topics"]:
            if t["use"] == "rbe-data":
                topic = re.sub(r"\$\{[A-Z]+\}", "+", t["topic"])
                out.append("  mosquitto_sub -h %s -p %d%s -v -t %s   # JSON documents" %
                           (host, m["port"], login, shlex.quote(topic)))
    return out


def console_lines(unit, root, login, own_ns):
    """How an operator opens the console on this unit."""
    say("The console (ConsoleMmi; 0 goes back a menu, 99 logs off), from another terminal:")
    say("  scripts/unit console %s" % root)
    if login:
        say("  socat -,raw,echo=0 TCP:%s:%d   # its TCP login" %
            ("127.0.0.1" if login[0] in ("", "0.0.0.0") else login[0], login[1]))


def runner_alive(root):
    try:
        with open(os.path.join(root, RUNNER_PID)) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return None
    return pid if alive(pid) else None


def tool_hint(unit, own_ns):
    """The command line that reaches this unit with gwtool from another
    terminal."""
    gw = os.path.join(unit.s.bindir, "gwtool")
    env = "SALTRUNE_ROOT=%s" % unit.root
    if own_ns:
        return "nsenter --ipc --target %s env %s %s" % (unit.core_pid(), env, gw)
    return "%s %s" % (env, gw)


def load_description(args, lasting):
    """The description to run (None with a UFF only), and where it is from."""
    source = args.description
    if not source and lasting and not args.uff:
        kept = os.path.join(args.root, DESCRIPTION_KEPT)
        if os.path.isfile(kept):
            source = kept
    if not source and not lasting:
        source = uffgen.SAMPLE
    return (uffgen.load(source) if source else None), source


def kept_settings(args):
    """A lasting unit's bind address and serial lines: those given, else
    those of its last run (kept in its root), else the defaults."""
    path = os.path.join(short_root(args.root), SETTINGS_KEPT)
    try:
        with open(path) as f:
            kept = json.load(f)
    except (OSError, ValueError):
        kept = {}
    if args.bind is None:
        args.bind = kept.get("bind", DEFAULT_BIND)
    if not args.com:
        args.com = list(kept.get("com", []))


def keep_settings(root, args):
    with open(os.path.join(root, SETTINGS_KEPT), "w") as f:
        json.dump({"bind": args.bind, "com": args.com}, f)


def run(args):
    lasting = args.root is not None
    if lasting:
        kept_settings(args)
    if lasting and runner_alive(short_root(args.root)):
        say("A unit already runs in %s (runner pid %d); scripts/unit stop %s stops it." %
            (args.root, runner_alive(short_root(args.root)), args.root))
        return 1
    try:
        desc, source = load_description(args, lasting)
    except uffgen.DescriptionError as e:
        say("The description %s is not valid; nothing started:" % e.source)
        for line in e.errors:
            say("  " + line)
        return 2
    except OSError as e:
        say("Cannot read the description: %s" % e)
        return 2
    uff = os.path.abspath(args.uff) if args.uff else None
    if uff and not os.path.isfile(uff):
        say("No UFF file %s" % uff)
        return 2
    overrides = {}
    for c in args.com:
        m = re.fullmatch(r"(\d+)=(.+)", c)
        if not m:
            say("--com takes N=PATH, as in --com 1=/dev/ttyUSB0, not %r" % c)
            return 2
        overrides[int(m.group(1))] = m.group(2)
    coms = used_coms(desc) if desc else sorted(overrides)
    try:
        real_coms = real_lines(desc, coms, overrides, lasting)
    except ValueError as e:
        say("%s. Nothing started." % e)
        return 2
    missing = [p for p in real_coms.values() if not os.path.exists(p)]
    if missing:
        say("No serial line %s. Nothing started." % ", ".join(missing))
        return 2
    bind = args.bind if lasting else DEFAULT_BIND
    if bind and bind != "0.0.0.0" and not address_local(bind):
        say("This machine has no address %s to serve on (--bind). Nothing started." % bind)
        return 2
    if lasting and not desc and not uff and not os.path.isfile(
            os.path.join(short_root(args.root), "usr/saltrune/config/Saltrune.0.cfg")):
        say("Nothing to run in %s yet: give --description FILE or --uff FILE." % args.root)
        return 2

    own_ns = own_ipc_namespace()
    if lasting:
        root = short_root(args.root)
        log = os.path.join(root, "unit.log")
        unit = Unit(args.build_dir, log_path=log, root=root, bind=bind)
    else:
        log = demo_log(args.build_dir)
        unit = Unit(args.build_dir, log_path=log)
    sims = []
    tcp_login = None
    show = None
    status = 1
    try:
        if lasting:
            with open(os.path.join(unit.root, RUNNER_PID), "w") as f:
                f.write("%d\n" % os.getpid())
            with open(log, "a") as f:
                f.write("---- %s: scripts/unit started\n" % datetime.datetime.now().isoformat(" ", "seconds"))
            say("Unit root %s%s (kept; its log %s)" % (args.root, " (as %s)" % root if root != os.path.abspath(
                args.root) else "", log))
        else:
            say("Scratch root %s (unit log %s)" % (unit.root, log))
        if desc is not None and not uff:
            uff = uffgen.SAMPLE_UFF if source == uffgen.SAMPLE else unit.s.path("/tmp/" + uff_name(desc, source))
            if uff != uffgen.SAMPLE_UFF:
                with open(uff, "wb") as f:
                    f.write(uffgen.uff(desc, source=os.path.basename(source)))
        if uff:
            customer = uffgen.customer_file(desc) if desc else None
            ok, out = unit.compile(uff, customer, uffgen.compile_env(desc) if desc else None, boot_files=True)
            errors = compile_errors(out)
            if not ok or errors:
                if ok:
                    say("UffCompiler reported %d error%s or warning%s in %s; such a configuration is not started:" %
                        (len(errors), "" if len(errors) == 1 else "s", "" if len(errors) == 1 else "s",
                         os.path.basename(uff)))
                else:
                    say("UffCompiler refused %s:" % uff)
                    errors = [l for l in out.splitlines() if "ERROR" in l] or out.strip().splitlines()[-5:]
                for l in errors:
                    say("  " + l.strip())
                say("Nothing started.")
                return 1
            options = desc["compiler"].get("options", []) if desc and "compiler" in desc else []
            say("Compiled %s into %s%s" % (os.path.basename(uff), unit.config_dir,
                                            " (compiler options: %s)" % ", ".join(options) if options else ""))
            if lasting and desc is not None:
                with open(os.path.join(unit.root, DESCRIPTION_KEPT), "w") as f:
                    json.dump(desc, f, indent=2)
            if lasting:
                keep_settings(unit.root, args)
        else:
            say("Running the tree compiled in %s before" % unit.config_dir)
        if not own_ns:
            busy = unit.busy_semaphore_keys()
            if busy:
                say("Semaphore keys %s are in use by another unit on this machine; stop it first%s. "
                    "Nothing started." % (busy, "" if lasting else " (or run as root: an IPC namespace of its own)"))
                return 1
        rtus = [(r["_channel"], r["address"]) for r in uffgen.rtus_of(desc)] if desc else uff_rtus(uff) if uff else []
        sim_desc = None
        if desc is not None and not lasting:
            sim_desc = copy.deepcopy(desc)
            for ch in sim_desc["channels"]:
                ch["rtus"] = [r for r in ch["rtus"] if simulated(r)]
        tcp = desc.get("modbus_slaves", {}).get("tcp", []) if desc else []
        host = "127.0.0.1" if bind in ("", "0.0.0.0") else bind
        busy_ports = [p["port"] for p in tcp if not port_free(p["port"], host)]
        if sim_desc:
            busy_ports += [where[1] for r in uffgen.rtus_of(sim_desc)
                           for kind, where in [uffgen.family(r).site(r)] if kind == "tcp" and not port_free(where[1])]
        if busy_ports:
            say("TCP ports %s on %s are in use. Nothing started." % (sorted(set(busy_ports)), host))
            return 1
        login = console_section.login(desc) if desc else None
        if login and login[0] not in ("", "0.0.0.0") and not address_local(login[0]):
            say("This machine has no address %s for the console's TCP login (console.tcp_login.address). "
                "Nothing started." % login[0])
            return 2
        if login and not port_free(login[1], login[0] or "0.0.0.0"):
            # Another unit's (the demo's beside a lasting one): this one opens locally only.
            say("TCP port %d on %s, the console's TCP login, is in use: no TCP login (console.tcp_login.port "
                "names another)." % (login[1], login[0]))
            login = None

        com_paths = {}
        with sheltered():
            for com in coms:
                if com in real_coms:
                    # The unit's COM port is the real line itself.
                    dev = unit.s.path("/dev/obncomm%d" % com)
                    if os.path.lexists(dev):
                        os.remove(dev)
                    os.symlink(os.path.realpath(real_coms[com]), dev)
                else:
                    com_paths[com] = unit.serial_line(com).device_end
            if sim_desc is not None and any(ch["rtus"] for ch in sim_desc["channels"]):
                sims, unsimulated = uffgen.simulate(sim_desc, com_paths)
                for r in unsimulated:
                    say("RTU %d (%s): the demo has no simulator for %s; it polls a real device" %
                        (r["address"], r["name"], r["protocol"]))
            if sim_desc is not None:
                sims += uffgen.section_peers(desc)
        for r in uffgen.rtus_of(desc) if desc else []:
            kind, where = uffgen.family(r).site(r)
            if kind == "com":
                line = real_coms.get(where) or com_paths.get(where)
                place = "%s on COM%d (%s)" % (r["protocol"], where, os.path.realpath(line) if line else "?")
            else:
                place = "%s %s:%d" % (r["protocol"], where[0], where[1])
            if lasting or not simulated(r):
                place += ", a real device"
            say("Field device: channel %d RTU %d %s, %s" % (r["_channel"], r["address"], r["name"], place))

        unit.start()
        try:
            unit.wait_ready(channels=sorted({c for c, _ in rtus}) or (1,),
                            names=uffgen.programs(desc) if desc else ())
            say("Unit started: CoreSupervisor pid %s%s" % (unit.core_pid(), ", own IPC namespace" if own_ns else ""))
            for s in tcp:
                say("Modbus/TCP slave: %s:%d" % (bind or "every address", s["port"]))
            for s in desc.get("modbus_slaves", {}).get("serial", []) if desc else []:
                line = real_coms.get(s["com"]) or unit.serial_line(s["com"]).device_end
                host_end = os.path.realpath(line)
                if s["com"] not in real_coms:
                    # The slave sends one "$" when it starts; read off here, it
                    # would be noise before a host's first answer.
                    if wait_logged(log, SLAVE_UP_TEXT % s["com"], 15):
                        drain_host_end(host_end)
                units = [a["unit"] for a in desc.get("modbus_slaves", {}).get("attachments", [])
                         if a["slave"] == s["instance"]]
                baud = next((p["baud"] for p in desc.get("serial_ports", []) if p["com"] == s["com"]), 19200)
                say("Serial slave: COM%d, host end %s (units %s), for example" %
                    (s["com"], host_end, ", ".join(map(str, units))))
                say("  mbpoll -m rtu -b %d -P none -a %d -t 4 -r 1 -c 4 %s" % (baud, units[-1] if units else 1,
                                                                             host_end))
            if rtus:
                ch, r = rtus[0]
                say("From another terminal, the points of channel %d RTU %d:" % (ch, r))
                say("  %s %d %d RC_ALL" % (tool_hint(unit, own_ns), ch, r))
            console_lines(unit, args.root if lasting else unit.root, login, own_ns)
            if login:
                tcp_login = TcpLogin(unit, *login)
            for line in mqtt_lines(desc) if desc else []:
                say(line)
            if desc and (desc.get("rbe", {}).get("publishers") or "json" in desc) and local_broker(desc):
                try:
                    show = MqttShow(desc, local_broker(desc)[1])
                except AssertionError as e:  # no broker there (yet): the unit's client retries, we do not
                    say("  (no subscriber here: %s)" % e)
                if show and show.peer:
                    # The JSON publisher's start-up turns hold its first document back about ten
                    # seconds, an RBE publisher's first message waits for its client's connection:
                    # --seconds counts from the first message.
                    say("Waiting up to 30 s for the first published message (a JSON publisher sends its "
                        "first about 10 s after it starts)")
                    for line in show.lines(wait=30):
                        say("       " + line)
            if lasting:
                say("Stop it with Ctrl-C here, or from another terminal: scripts/unit stop %s" % args.root)
            slave = Slave(host, tcp[0]["port"]) if tcp else None
            core = unit.core_pid()
            watch(unit, rtus, shown_units(desc) if desc else [], slave, args.seconds, log,
                  stopped=lambda: not (core and alive(core)), mqtt=show)
        except Stop:
            say("")
        except UnitError as e:
            say(str(e))
        # The stop path is bounded; a second Ctrl-C must not cut it short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if tcp_login:
            tcp_login.close()
        end_consoles(unit.root)
        say("Stopping: /tmp/saltrune/shutdown, then a reconfigure request for the watchdog pulser")
        stopped = unit.stop()
        queues, sems = unit.remove_leftovers(own_ns)
        if not stopped:
            say("Processes still running after the stop: %s" % unit.processes())
        elif queues or sems:
            say("Left behind (now removed): queues %s, semaphore sets %s" %
                ([q["msqid"] for q in queues], [s["key"] for s in sems]))
        else:
            say("Stopped: no process, queue or semaphore set left behind.")
            status = 0
        if lasting:
            say("The root %s is kept: scripts/unit %s starts the unit again." % (args.root, args.root))
        return status
    finally:
        try:
            if tcp_login:
                tcp_login.close()
            if show:
                show.close()
            for s in sims:
                s.close()
        finally:
            if lasting:
                try:
                    os.remove(os.path.join(unit.root, RUNNER_PID))
                except OSError:
                    pass
            unit.close()


def stop_lasting(root, timeout=90):
    """scripts/unit stop ROOT: the runner watching the unit is asked to stop
    it; without a runner, the unit is stopped through its own request
    files."""
    root = short_root(root)
    pid = runner_alive(root)
    if pid:
        os.kill(pid, signal.SIGTERM)
        end = time.monotonic() + timeout
        while alive(pid) and time.monotonic() < end:
            time.sleep(0.2)
        if alive(pid):
            say("The runner (pid %d) did not end within %d s" % (pid, timeout))
            return 1
        say("Stopped the unit in %s" % root)
        return 0
    if not processes_of(root):
        say("No unit runs in %s" % root)
        return 1
    os.makedirs(os.path.join(root, "tmp/saltrune"), exist_ok=True)
    open(os.path.join(root, "tmp/saltrune/shutdown"), "w").close()
    open(os.path.join(root, "home/saltrune/reconfigure"), "w").close()
    end = time.monotonic() + timeout
    while processes_of(root) and time.monotonic() < end:
        time.sleep(0.2)
    try:
        os.remove(os.path.join(root, "tmp/saltrune/shutdown"))
    except OSError:
        pass
    if processes_of(root):
        say("Processes of the unit still run: %s" % processes_of(root))
        return 1
    say("Stopped the unit in %s" % root)
    return 0


def main():
    ap = argparse.ArgumentParser(description="Runs the gateway on a configuration: the demo under a scratch root, "
                                 "or with --root a lasting unit.")
    ap.add_argument("--root", help="a lasting unit: the root folder to run in and keep (made when missing)")
    ap.add_argument("--stop", action="store_true", help="with --root: stop the unit running there")
    ap.add_argument("--console", action="store_true", help="with --root: open the console of the unit running "
                    "there in this terminal")
    ap.add_argument("--seconds", type=int, default=0, help="stop after N seconds (default: at Ctrl-C)")
    ap.add_argument("--description", help="a unit description (demo default: demo/sample-unit.json; a lasting unit "
                    "runs the one it ran last); fields in demo/schema/; its UFF file is made from it unless --uff "
                    "is given")
    ap.add_argument("--uff", help="a UFF file to run; a description given beside it still drives the display and "
                    "the demo's simulated devices")
    ap.add_argument("--bind", help="a lasting unit: the address its TCP servers listen on (default: that of its "
                    "last run, else 127.0.0.1; 0.0.0.0 for every address)")
    ap.add_argument("--com", action="append", default=[], metavar="N=PATH",
                    help="a lasting unit: the serial line of COM port N (beside \"device\" in serial_ports; "
                    "default: those of its last run)")
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    if args.stop:
        if not args.root:
            ap.error("--stop needs --root")
        return stop_lasting(args.root)
    if args.console:
        if not args.root:
            ap.error("--console needs --root")
        return open_console(args.root)
    become_subreaper()
    # The simulated peers find the build's generated modules through it.
    os.environ.setdefault("SALTRUNE_BUILD_DIR", os.path.abspath(args.build_dir))
    signal.signal(signal.SIGTERM, _stop_signal)
    signal.signal(signal.SIGINT, _stop_signal)
    try:
        return run(args)
    except UnitError as e:
        say(str(e))
        return 1
    except Stop:
        say("Interrupted before the unit started.")
        return 130


if __name__ == "__main__":
    sys.exit(main())
