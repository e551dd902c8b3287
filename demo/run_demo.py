"""The gateway on a sample configuration, under a scratch root: simulated
field devices, the unit compiled from a UFF file and started as its start
script would, and the data read back from the gateway's Modbus/TCP slave
with mbpoll every second. Ctrl-C (or --seconds) stops the unit through the
watchdog pulser and the root's reconfigure path. Run it through
scripts/demo."""
import argparse
import copy
import os
import re
import select
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

from saltrune_test import devices as field_devices
from saltrune_test import uffgen
from saltrune_test.host import mbpoll_values
from saltrune_test.harness import become_subreaper
from saltrune_test.unit import Unit, UnitError, own_ipc_namespace

HERE = os.path.dirname(os.path.abspath(__file__))

SHOWN_MAX = 8  # registers and coils shown per unit
SIMULATED_HOST = "127.0.0.1"  # simulated Modbus/TCP devices listen there only
# What mbpoll says when the slave answers exception 11 (gateway target
# device failed to respond): the RTU behind it is down.
DOWN_TEXT = re.compile(r"target device failed to respond|exception 11|0x0b", re.I)
SLAVE_UP_TEXT = "Monitoring slave on com %d"  # logged once the serial slave has sent its "$"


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


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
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


def mbpoll_read(port, unit, table, first, count):
    """Registers (table 4) or coils (table 0) through the gateway's TCP
    slave: (values, None), or (None, "down") when the slave answers that the
    RTU is down, or (None, "-") when there is no answer."""
    try:
        r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t", str(table), "-r", str(first),
                            "-c", str(count), "-1", "-o", "1", "127.0.0.1"],
                           capture_output=True, text=True, timeout=10)
    except (subprocess.TimeoutExpired, OSError):
        return None, "-"
    if r.returncode != 0:
        return None, "down" if DOWN_TEXT.search(r.stdout + r.stderr) else "-"
    got = mbpoll_values(r)
    return [got.get(first + k) for k in range(count)], None


def register_cells(port, u, first, count):
    if not count:
        return ""
    vals, why = mbpoll_read(port, u, 4, first, count)
    if vals is None:
        # No number stands in for a value the unit does not have.
        return ("RTU down" if why == "down" else "no answer").center(6 * count - 1)
    return " ".join("%5s" % ("-" if v is None else v) for v in vals)


def coil_cells(port, u, first, count):
    if not count:
        return ""
    vals, why = mbpoll_read(port, u, 0, first, count)
    if vals is None:
        return ("down" if why == "down" else "-").center(max(count, 4))
    return "".join("-" if v is None else str(v) for v in vals).ljust(max(count, 4))


STATE_LINE = re.compile(r": RTU (\d+) \(.*?\) at .* (?:down: (.*)|back up)$")


class Reasons:
    """Why each RTU is down, as the masters' state lines in the unit log
    tell it (the scan scheduler's state says only that a poll failed)."""

    def __init__(self, path):
        self.path = path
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


def watch(unit, desc, tcp_port, seconds, log):
    shown = shown_units(desc)
    reasons = Reasons(log)
    say("Reading the gateway's Modbus/TCP slave 127.0.0.1:%d with mbpoll every second: holding registers" % tcp_port)
    say("from 4xxxx and coils from 0xxxx of each unit; \"RTU down\" where the slave answers exception 11 for it.")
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
    say("  time " + "  ".join(heads) + "  RTU status")
    t0 = time.monotonic()
    last = None
    while not seconds or time.monotonic() - t0 < seconds:
        unit.track()
        reasons.update()
        cols, stats = [], []
        for u, name, ch, rtu, r0, rn, c0, cn in shown:
            cells = [c for c in (register_cells(tcp_port, u, r0, rn), coil_cells(tcp_port, u, c0, cn)) if c]
            cols.append(" ".join(cells))
            stats.append("RTU %d %s" % (rtu, status_text(unit.node_stat(rtu, ch), reasons.why.get(rtu))))
        line = "  ".join(cols) + "  " + ", ".join(stats)
        if line != last:
            say("%6.0fs " % (time.monotonic() - t0) + line)
            last = line
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0) % 1.0))


def compile_errors(out):
    """The compiler's "ERROR:" report lines (a report line may run into the
    one before it, so each is cut from its "ERROR:" to the line's end)."""
    return [m.group(0).strip() for m in re.finditer(r"ERROR[:\-][^\r\n]*", out)]


def simulated(rtu):
    """An RTU the demo simulates: not marked "simulated": false, and on
    Modbus/TCP only at the loopback address where the simulation listens."""
    if rtu.get("simulated", True) is False:
        return False
    return rtu["protocol"] != "modbus-tcp" or rtu["device"].rsplit(":", 1)[0] == SIMULATED_HOST


def simulated_part(desc):
    """The description with only the RTUs that the demo simulates."""
    d = copy.deepcopy(desc)
    for ch in d["channels"]:
        ch["rtus"] = [r for r in ch["rtus"] if simulated(r)]
    return d


def real_lines(desc):
    """COM number -> path of a real serial line, for the COM ports of RTUs
    that are not simulated (their "device" in serial_ports)."""
    ports = {p["com"]: p for p in desc.get("serial_ports", [])}
    out = {}
    for ch in desc["channels"]:
        for rtu in ch["rtus"]:
            if rtu["protocol"] != "modbus-tcp" and not simulated(rtu):
                path = ports.get(rtu["com"], {}).get("device")
                if not path:
                    raise ValueError("RTU %d is not simulated: serial_ports needs the \"device\" of COM%d "
                                     "(the path of the real line)" % (rtu["address"], rtu["com"]))
                out[rtu["com"]] = path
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


def run(args):
    source = args.description or uffgen.SAMPLE
    try:
        desc = uffgen.load(source)
        uffgen.objects(desc), field_devices.sites_of(desc), shown_units(desc)
        [s["port"] for s in desc["modbus_slaves"]["tcp"]][0]
        real_coms = real_lines(desc)
        sim = simulated_part(desc)
        field_devices.sites_of(sim)
    except (OSError, ValueError, KeyError, TypeError, IndexError, AttributeError) as e:
        say("Cannot use the description %s: %s %s" % (source, type(e).__name__, e))
        return 2
    uff = os.path.abspath(args.uff) if args.uff else None
    if uff and not os.path.isfile(uff):
        say("No UFF file %s" % uff)
        return 2
    missing = [p for p in real_coms.values() if not os.path.exists(p)]
    if missing:
        say("No serial line %s for the RTUs that are not simulated. Nothing started." % ", ".join(missing))
        return 2
    own_ns = own_ipc_namespace()
    # The unit's log outlives the scratch root: beside the build, or in /tmp.
    log = os.path.abspath(os.path.join(args.build_dir, "demo-unit.log"))
    if not os.access(os.path.dirname(log), os.W_OK):
        log = "/tmp/saltrune-demo-%d.log" % os.getuid()
    unit = Unit(args.build_dir, log_path=log)
    open(log, "w").close()
    devices = None
    status = 1
    try:
        say("Scratch root %s (unit log %s)" % (unit.root, log))
        if not uff and not args.description:
            uff = uffgen.SAMPLE_UFF
        elif not uff:
            uff = unit.s.path("/tmp/" + os.path.splitext(os.path.basename(args.description))[0].upper() + ".UFF")
            with open(uff, "wb") as f:
                f.write(uffgen.uff(desc))
        customer = uffgen.customer_file(desc)
        ok, out = unit.compile(uff, customer)
        errors = compile_errors(out)
        if not ok or errors:
            if ok:
                say("UffCompiler reported %d error%s in %s; a configuration with errors is not started:" %
                    (len(errors), "" if len(errors) == 1 else "s", os.path.basename(uff)))
            else:
                say("UffCompiler refused %s:" % uff)
                errors = [l for l in out.splitlines() if "ERROR" in l] or out.strip().splitlines()[-5:]
            for l in errors:
                say("  " + l.strip())
            say("Nothing started.")
            return 1
        say("Compiled %s into %s%s" % (os.path.basename(uff), unit.config_dir,
                                        " (compiler options: %s)" % ", ".join(desc["compiler"].get("options", []))
                                        if customer and desc["compiler"].get("options") else ""))
        if not own_ns:
            busy = unit.busy_semaphore_keys()
            if busy:
                say("Semaphore keys %s are in use by another unit; run as root (own IPC namespace) "
                    "or stop it first. Nothing started." % busy)
                return 1
        tcp = [s["port"] for s in desc["modbus_slaves"]["tcp"]]
        dev_ports = [where[1] for kind, where, _ in field_devices.sites_of(sim).values() if kind == "tcp"]
        busy_ports = [p for p in tcp + dev_ports if not port_free(p)]
        if busy_ports:
            say("TCP ports %s on 127.0.0.1 are in use. Nothing started." % busy_ports)
            return 1

        coms = {}
        with sheltered():
            for ch in sim["channels"]:
                for rtu in ch["rtus"]:
                    if "com" in rtu:
                        coms[rtu["com"]] = unit.serial_line(rtu["com"]).device_end
            for com, path in real_coms.items():
                # The unit's COM port is the real line itself.
                os.symlink(os.path.realpath(path), unit.s.path("/dev/obncomm%d" % com))
            for s in desc["modbus_slaves"].get("serial", []):
                unit.serial_line(s["com"])
        if any(ch["rtus"] for ch in sim["channels"]):
            devices = field_devices.FieldDevices(sim, coms, animate=True)
        sim_sites = field_devices.sites_of(sim)
        for name, (kind, where, units) in field_devices.sites_of(desc).items():
            if kind == "tcp":
                place = "Modbus/TCP %s:%d" % where
            else:
                place = "Modbus RTU on COM%d (%s)" % (where, os.path.realpath(real_coms.get(where) or coms[where]))
            if name not in sim_sites:
                place += ", a real device, not simulated"
            say("Field devices: unit %s, %s" % (", ".join(map(str, units)), place))

        unit.start()
        try:
            unit.wait_ready(channels=[c["number"] for c in desc["channels"]])
            say("Unit started: CoreSupervisor pid %s%s" % (unit.core_pid(), ", own IPC namespace" if own_ns else ""))
            for s in desc["modbus_slaves"].get("serial", []):
                host_end = os.path.realpath(unit.serial_line(s["com"]).device_end)
                # The slave sends one "$" when it starts; read off here, it
                # would be noise before a host's first answer.
                if wait_logged(log, SLAVE_UP_TEXT % s["com"], 15):
                    drain_host_end(host_end)
                units = [a["unit"] for a in desc["modbus_slaves"].get("attachments", [])
                         if a["slave"] == s["instance"]]
                baud = next((p["baud"] for p in desc.get("serial_ports", []) if p["com"] == s["com"]), 19200)
                say("Serial slave: COM%d, host end %s (units %s), for example" %
                    (s["com"], host_end, ", ".join(map(str, units))))
                say("  mbpoll -m rtu -b %d -P none -a %d -t 4 -r 1 -c 4 %s" % (baud, units[-1] if units else 1,
                                                                             host_end))
            watch(unit, desc, tcp[0], args.seconds, log)
        except Stop:
            say("")
        except UnitError as e:
            say(str(e))
        # The stop path is bounded; a second Ctrl-C must not cut it short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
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
        return status
    finally:
        try:
            if devices:
                devices.close()
        finally:
            unit.close()


def main():
    ap = argparse.ArgumentParser(description="Runs the gateway on a sample configuration.")
    ap.add_argument("--seconds", type=int, default=0, help="stop after N seconds (default: at Ctrl-C)")
    ap.add_argument("--description", help="a unit description of your own (default: demo/sample-unit.json, "
                    "fields in demo/schema/unit.schema.json); its UFF file is made from it unless --uff is given")
    ap.add_argument("--uff", help="another UFF file to run; the simulated devices and the display follow the "
                    "description")
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    become_subreaper()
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
