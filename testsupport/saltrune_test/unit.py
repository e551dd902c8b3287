"""A whole unit under a scratch SALTRUNE_ROOT, as the demo and the system
test run it: the programs installed in <root>/usr/saltrune/bin and found
on PATH, recording stand-ins for the machine's commands ahead of them, the
configuration tree compiled from a UFF file into <root>/usr/saltrune/config,
the unit started by its start script, watched through the queues, and
stopped through the watchdog pulser and the root's reconfigure path."""
import os
import shlex
import shutil
import struct
import subprocess

import sysv_ipc

from .commands import CMD_NODE_STAT, CMD_READ_TYPED
from .devices import PtyPair
from .harness import (
    CMD_FIND_NAME, MT_CONTROL, MT_FIND_NAME, MT_REQUEST, Msg, Scratch, accelerated, alive, ipc_table,
    kill_processes_of, own_ipc_namespace, processes_of, queue_exists, queue_key, queue_remove, reap_orphans,
    send_to, wait_until,
)
QUALITY = 1 << 5

# Programs of the unit: name on PATH -> place in the build tree. The
# channel launch files name BasicPointDatabase, a sibling build of the
# point database that this system delivers as PointDatabase.
PROGRAMS = {
    "CoreSupervisor": "core/supervisor/CoreSupervisor",
    "WatchdogPulser": "core/watchdog/WatchdogPulser",
    "SaltruneChan": "core/channel/SaltruneChan",
    "PointDatabase": "core/dbm/PointDatabase",
    "BasicPointDatabase": "core/dbm/PointDatabase",
    "ScanScheduler": "core/scan/ScanScheduler",
    "ModbusPoller": "masters/modbus/ModbusPoller",
    "ModbusSlave": "links/modbus_slave/ModbusSlave",
    "MbTcpSlaved": "links/mbtcp_slave/MbTcpSlaved",
    "UffCompiler": "config/UffCompiler",
}

# Programs a unit runs only when its UFF file has their objects: installed
# when built, so a build of the core programs alone still runs units.
OPTIONAL_PROGRAMS = {
    "MqttLegacyClient": "mqtt/MqttLegacyClient",
    "MqttPublisher": "mqtt/MqttPublisher",
    "MqttPublisherX": "mqtt/MqttPublisherX",
    "MqttPublisher2": "mqtt/MqttPublisher2",
    "RbeRefresher": "mqtt/RbeRefresher",
    "JsonPublisher": "mqtt/JsonPublisher",
    "SparkplugPublisher": "sparkplug/publisher/SparkplugPublisher",
    "SparkplugBridge": "sparkplug/bridge/SparkplugBridge",
    "StoreAndForward": "sparkplug/store_forward/StoreAndForward",
    "SparkplugEz": "sparkplug/ez/SparkplugEz",
    "SosPoller": "masters/sos/SosPoller",
    "MelsecPoller": "masters/melsec/MelsecPoller",
    "ValmetPoller": "masters/valmet/ValmetPoller",
    "TtyServerd": "links/tty_server/TtyServerd",
    "Df1Poller": "masters/df1/Df1Poller",
    "CspPoller": "masters/df1/CspPoller",
    "FinsPoller": "masters/prot/FinsPoller",
    "BacnetPoller": "masters/libbased/bacnet/BacnetPoller",
    "Plc2Poller": "masters/df1/Plc2Poller",
    "CipPoller": "masters/df1/CipPoller",
    "RocPoller": "masters/prot/roc/RocPoller",
    "SrtpPoller": "masters/prot/srtp/SrtpPoller",
    "TanoPoller": "masters/prot/tano/TanoPoller",
    "TotalflowPoller": "masters/totalflow/TotalflowPoller",
    "S7Poller": "masters/libbased/s7/S7Poller",
    "DnpPoller": "masters/libbased/dnp3/DnpPoller",
    "UdpGateway": "links/udp_gateway/UdpGateway",
    "TtyClient": "links/tty_client/TtyClient",
    "DialFallback": "links/dial_fallback/DialFallback",
    "MuxManager": "links/mux_manager/MuxManager",
    "UdpRouter": "links/udp_router/UdpRouter",
    "ReportProc": "automation/module/ReportProc",
    "PodMaster": "pods/PodMaster",
    "PlcEngine": "plc/shell/PlcEngine",
    "CellMonitor": "cellular/monitor/CellMonitor",
    "ModemRate": "cellular/rate/ModemRate",
}

# The technicians' console and the command-line tools: not started by the
# unit, but an operator runs them in its bin folder.
TOOLS = {
    "ConsoleMmi": "mmi/ConsoleMmi",
    "gwtool": "tools/gwtool/gwtool",
    "XmlImporter": "tools/xmlimporter/XmlImporter",
    "FileSealer": "tools/filesealer/FileSealer",
    "UffStuffer": "tools/uffstuffer/UffStuffer",
    "XferTool": "tools/xfertool/XferTool",
    "PlcAppInfo": "tools/plcappinfo/PlcAppInfo",
}

# RTU states of the scan scheduler.
STATES = {0: "up", 1: "up (set)", 2: "down: poll failed", 3: "down: time-out", 4: "down: framing",
          5: "stopped", 6: "not confirmed", 7: "never polled"}

# The launcher joins the channel folder and a record's pattern in 84 bytes.
ROOT_PATH_MAX = 30

# The unit's start script: the supervisor in /usr/saltrune/bin with the core
# configuration, level, log name and root launch file; in the background,
# because the root that runs it on a reconfiguration waits for its end.
START_BODY = """cd "$SALTRUNE_ROOT/usr/saltrune/bin" || exit 1
cfg="$SALTRUNE_ROOT/usr/saltrune/config"
CoreSupervisor "$cfg/Saltrune.0.cfg" 4 CORE "$cfg/Launch.conf" </dev/null >>{log} 2>&1 &"""


# The system image's /etc/inittab, which the compiler edits for the
# console's getty line, when the root has none.
INITTAB = """::sysinit:/etc/init.d/rcS
::ctrlaltdel:/sbin/reboot
::shutdown:/bin/umount -a -r
"""


class UnitError(Exception):
    pass


class Leftovers(tuple):
    """What a unit left: (queues, semaphore sets), rows of ipc_table, with
    its shared-memory segments as .segments; any() when one is left."""

    def __new__(cls, queues, sems, segments):
        self = super().__new__(cls, (queues, sems))
        self.segments = segments
        return self

    def any(self):
        return bool(self[0] or self[1] or self.segments)

    def __repr__(self):
        return "Leftovers(queues=%r, sems=%r, segments=%r)" % (self[0], self[1], self.segments)


def targets():
    """CMake targets of the unit's programs (each named as its program)."""
    return sorted({os.path.basename(p) for p in list(PROGRAMS.values()) + list(OPTIONAL_PROGRAMS.values()) +
                   list(TOOLS.values())})


class Unit:
    """root, when given, is a folder the unit keeps across runs (made when
    missing); without it a scratch root is made and removed at close().
    bind is the address the unit's TCP servers listen on."""

    def __init__(self, build_dir, log_path=None, root=None, bind="127.0.0.1", accelerate=None):
        self.build_dir = os.path.abspath(build_dir)
        missing = [p for p in PROGRAMS.values() if not os.access(os.path.join(self.build_dir, p), os.X_OK)]
        if missing:
            raise UnitError("not built in %s: %s" % (self.build_dir, ", ".join(sorted(set(missing)))))
        if root is not None and len(root) > ROOT_PATH_MAX:
            raise UnitError(f"root {root} is longer than {ROOT_PATH_MAX} characters; the launch patterns "
                            "would not fit")
        self.s = Scratch(root)
        self.root = self.s.root
        self.bind = bind
        if len(self.root) > ROOT_PATH_MAX:
            self.s.close()
            raise UnitError(f"scratch root {self.root} is longer than {ROOT_PATH_MAX} characters; "
                            "the launch patterns would not fit (set TMPDIR=/tmp)")
        for name, rel in PROGRAMS.items():
            self.s.install(name, os.path.join(self.build_dir, rel))
        for name, rel in list(OPTIONAL_PROGRAMS.items()) + list(TOOLS.items()):
            if os.access(os.path.join(self.build_dir, rel), os.X_OK):
                self.s.install(name, os.path.join(self.build_dir, rel))
        for name, speed in (accelerate or {}).items():
            self.accelerate(name, speed)
        self.log_path = log_path or self.s.path("/unit.log")
        self.config_dir = self.s.path("/usr/saltrune/config")
        self.s.stub("start", START_BODY.format(log=shlex.quote(self.log_path)))
        for d in ("/dev", "/root", "/proc"):
            os.makedirs(self.s.path(d), exist_ok=True)
        open(self.s.path("/dev/watchdog"), "w").close()  # the pulser feeds a plain file
        open(self.s.path("/proc/cpuinfo"), "w").close()  # not the Harl board
        self.seen_pids = set()
        self.known_queues = set()
        self.lines = {}
        self._qid = None

    # ------------------------------------------------------------ tree

    def accelerate(self, name, speed):
        """Runs the installed program name on a clock speed times faster
        (harness.accelerated, the monotonic clock kept): a wrapper in the
        bin folder in place of its link, the rest of the unit on real time."""
        real = os.path.realpath(os.path.join(self.s.bindir, name))
        env = accelerated({}, speed)
        body = "".join("%s=%s " % (k, shlex.quote(v)) for k, v in sorted(env.items()))
        path = os.path.join(self.s.bindir, name)
        os.remove(path)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec env %s%s \"$@\"\n" % (body, shlex.quote(real)))
        os.chmod(path, 0o755)

    def env(self):
        # The TCP servers listen on the bind address only (all addresses
        # when it is empty).
        return self.s.env(SALTRUNE_DAEMON_BIND=self.bind or "")

    def compile(self, uff_path, customer=None, env=None, boot_files=False):
        """Compiles a UFF file with UffCompiler; on success the tree replaces
        the configuration. customer, when given, is the text of the
        compiler's "customer" file (its name, then its option keys); env,
        settings the compiler takes from its environment; with boot_files
        the compiler also writes the files for /etc and the console
        (init.vexil in the tree), as on a unit, from the root's
        /etc/inittab. Returns (ok, the compiler's output)."""
        work = self.s.path("/tmp/uffbuild")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        name = os.path.basename(uff_path)
        shutil.copyfile(uff_path, os.path.join(work, name))
        if customer:
            with open(os.path.join(work, "customer"), "w") as f:
                f.write(customer)
        if boot_files:
            inittab = self.s.path("/etc/inittab")
            if not os.path.exists(inittab):
                os.makedirs(os.path.dirname(inittab), exist_ok=True)
                with open(inittab, "w") as f:
                    f.write(INITTAB)
        args = ["UffCompiler", "-f", name] + ([] if boot_files else ["-N"]) + ["-a", "1"]
        r = subprocess.run(args, cwd=work, env=dict(self.env(), **(env or {})),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        out = r.stdout.decode(errors="replace").replace("\r", "") + r.stderr.decode(errors="replace")
        # Without a customer name the compiler builds the tree in ./Saltrune.
        tree = work if os.path.isfile(os.path.join(work, "Saltrune.0.cfg")) else os.path.join(work, "Saltrune")
        if r.returncode != 0 or not os.path.isfile(os.path.join(tree, "Saltrune.0.cfg")):
            return False, out
        for entry in os.listdir(self.config_dir):
            p = os.path.join(self.config_dir, entry)
            shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
        for entry in os.listdir(tree):
            if entry not in (name, "UffCompiler.dbg", "findfirst", "Saltrune"):
                shutil.move(os.path.join(tree, entry), self.config_dir)
        return True, out

    def compile_image(self, name, image, customer=None, env=None, boot_files=False):
        """compile() of a UFF image written as /tmp/<name> under the root."""
        path = self.s.path("/tmp/" + name)
        with open(path, "wb") as f:
            f.write(image)
        return self.compile(path, customer, env, boot_files)

    def serial_line(self, com):
        """COM port com of the unit: a socat pty pair whose unit end is
        /dev/obncomm<com>; the returned pair's device_end is the far end."""
        if com not in self.lines:
            folder = self.s.path("/tmp/com%d" % com)
            os.makedirs(folder, exist_ok=True)
            self.lines[com] = PtyPair(folder)
            self.lines[com].link_as_com(self.s, com)
        return self.lines[com]

    def port_resources(self):
        """N of the compiled CoreConfig: the root makes sets with keys 1..N+1."""
        with open(os.path.join(self.config_dir, "Saltrune.0.cfg"), "rb") as f:
            return struct.unpack_from("<I", f.read(44), 40)[0]

    def busy_semaphore_keys(self):
        keys = set(range(1, self.port_resources() + 2))
        return sorted(keys & {row["key"] for row in ipc_table("sem")})

    # ------------------------------------------------------------ run

    def start(self):
        """Runs the start script, as the unit's own start-up does."""
        self._qid = None
        # A session of its own: a Ctrl-C at the demo's terminal must not reach
        # the unit, which is stopped through its reconfigure path instead.
        subprocess.run([os.path.join(self.s.stubdir, "start")], env=self.env(), check=True, timeout=10,
                       start_new_session=True)

    def core_pid(self):
        try:
            with open(os.path.join(self.s.bindir, "CorePID")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def qid(self):
        if self._qid is None or not queue_exists(self._qid):
            try:
                with open(os.path.join(self.s.bindir, "CoreMSQID")) as f:
                    self._qid = int(f.read(), 16)
            except (OSError, ValueError):
                return None
            self.known_queues.add(self._qid)
        return self._qid

    def ask(self, to, cmd, payload=b"", mtype=MT_REQUEST, timeout=5.0):
        q = self.s.parent
        while q.recv(mtype, 0) is not None:  # a late answer to an earlier question
            pass
        try:
            send_to(to, Msg(mtype, cmd, q.id, payload))
        except OSError:
            return None
        return q.recv(mtype, timeout)

    def find(self, name, at=None):
        """A queue by name at the root, or at the queue given."""
        to = self.qid() if at is None else at
        if to is None:
            return None
        r = self.ask(to, CMD_FIND_NAME, name.encode() + b"\0", MT_FIND_NAME, timeout=3)
        if r is None or r.refused:
            return None
        self.known_queues.add(r.word())
        return r.word()

    def channel_queue(self, name, channel=1):
        chan = self.find("Channel%02d" % channel)
        return None if chan is None else self.find(name, at=chan)

    def wait_ready(self, channels=(1,), names=(), timeout=30.0):
        """Waits until every channel's scan scheduler (launched last) and the
        named root modules are registered."""
        def ready():
            self.track()
            return all(self.channel_queue("SCAN", c) for c in channels) and all(self.find(n) for n in names)
        if not wait_until(ready, timeout, step=0.2):
            raise UnitError("the unit did not come up within %d s; see %s" % (timeout, self.log_path))

    def node_stat(self, rtu, channel=1):
        """The scan scheduler's status of an RTU: a dict, or None."""
        scan = self.channel_queue("SCAN", channel)
        r = None if scan is None else self.ask(scan, CMD_NODE_STAT, struct.pack("<i", rtu), MT_CONTROL)
        if r is None or r.refused:
            return None
        w = struct.unpack_from("<9i", r.payload, 0)
        return {"state": w[1], "text": STATES.get(w[1], str(w[1])), "good": w[3], "failed": w[4],
                "timeouts": w[5], "framing": w[6]}

    def points(self, rtu, addr, count, channel=1):
        """(value, good) of points read from the channel's point database."""
        dbm = self.channel_queue("DBM", channel)
        r = None if dbm is None else self.ask(dbm, CMD_READ_TYPED, struct.pack("<iii", rtu, addr, count))
        if r is None or r.refused:
            return None
        out = []
        for k in range(count):
            d, v = struct.unpack_from("<II", r.payload, 12 + 8 * k)
            out.append((v, bool(d & QUALITY)))
        return out

    def track(self):
        """Notes the unit's processes, whose queues have their ids as keys."""
        reap_orphans()
        self.seen_pids.update(processes_of(self.root))
        pid = self.core_pid()
        if pid:
            self.seen_pids.add(pid)

    def processes(self):
        reap_orphans()
        return processes_of(self.root)

    # ------------------------------------------------------------ stop

    def request(self, name):
        """An operator request file: /home/saltrune/<name>."""
        open(self.s.path("/home/saltrune/" + name), "w").close()

    def stop(self, timeout=60.0):
        """Stops the unit the way a shutdown does: /tmp/saltrune/shutdown, then
        a reconfigure request, which the watchdog pulser hands to the root;
        the root ends every module and itself and starts nothing. True when
        every process of the unit has ended in time."""
        self.track()
        core = self.core_pid()
        open(self.s.path("/tmp/saltrune/shutdown"), "w").close()
        self.request("reconfigure")
        ok = wait_until(lambda: not (core and alive(core)) and not self.processes(), timeout, step=0.2)
        try:
            os.remove(self.s.path("/tmp/saltrune/shutdown"))  # a later start may bring it up again
        except FileNotFoundError:
            pass
        return bool(ok)

    def own_queues(self):
        return {q.id for q in self.s.queues}

    def leftovers(self, namespace_own):
        """Queues, semaphore sets and shared-memory segments the unit left
        (Leftovers): in an IPC namespace of our own every one that is not
        ours, else the ones keyed by the unit's processes or by the root's
        semaphore keys."""
        mine = self.own_queues()
        queues = [r for r in ipc_table("msg") if r["msqid"] not in mine]
        sems = ipc_table("sem")
        segments = ipc_table("shm")
        if not namespace_own:
            keys = set(range(1, self.port_resources() + 2))
            queues = [r for r in queues if r["key"] in self.seen_pids or r["msqid"] in self.known_queues]
            sems = [r for r in sems if r["key"] in keys]
            segments = [r for r in segments if r["key"] in self.seen_pids or r["cpid"] in self.seen_pids]
        return Leftovers(queues, sems, segments)

    def remove_leftovers(self, namespace_own):
        left = self.leftovers(namespace_own)
        queues, sems = left
        for r in queues:
            queue_remove(r["msqid"])
        for r in sems:
            try:
                sysv_ipc.remove_semaphore(r["semid"])
            except sysv_ipc.Error:
                pass
        for r in left.segments:
            try:
                sysv_ipc.remove_shared_memory(r["shmid"])
            except sysv_ipc.Error:
                pass
        return left

    def shut_down(self, *closers):
        """Stops the unit, closes what ran beside it (the field devices, the
        host's clients) and the unit itself: (stopped in time, leftovers)."""
        self.track()
        stopped = self.stop()
        left = self.leftovers(True)
        for c in closers:
            if c:
                c.close()
        self.close()
        return stopped, left

    def close(self):
        kill_processes_of(self.root)
        for line in self.lines.values():
            line.close()
        self.s.close()


def running(site):
    """A fixture's body: the site started and handed out, then stopped, with
    no process, queue, semaphore set or shared-memory segment of its unit
    left behind."""
    try:
        site.start()
    except BaseException:
        site.close()
        raise
    yield site
    stopped, left = site.close()
    assert stopped, "processes of the unit outlived the stop"
    assert not left.any(), left


def build_tree(namespace=True):
    """The build tree a whole-unit test runs (SALTRUNE_BUILD_DIR), for a
    session fixture; with namespace, the test is skipped outside an IPC
    namespace of its own (the root's semaphore keys are fixed)."""
    import pytest

    d = os.environ.get("SALTRUNE_BUILD_DIR")
    if not d:
        pytest.fail("SALTRUNE_BUILD_DIR must name the build tree")
    if namespace and not own_ipc_namespace():
        pytest.skip("run under unshare --ipc (the CTest entry does)")
    return os.path.abspath(d)
