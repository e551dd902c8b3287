"""The gateway on a sample configuration, under a scratch root: simulated
field devices, the unit compiled from a UFF file and started as its start
script would, and the data read back from the gateway's Modbus/TCP slave
with mbpoll every second. Ctrl-C (or --seconds) stops the unit through the
watchdog pulser and the root's reconfigure path. Run it through
scripts/demo."""
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

from saltrune_test import devices as field_devices
from saltrune_test import uffgen
from saltrune_test.host import mbpoll_values
from saltrune_test.unit import Unit, UnitError, own_ipc_namespace

HERE = os.path.dirname(os.path.abspath(__file__))

PR_SET_CHILD_SUBREAPER = 36
SHOWN_MAX = 8  # registers shown per unit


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
    """(unit, RTU name, channel, RTU, first register, count) for every unit
    of the slaves' attachments: its first block of 16-bit points from 40001."""
    rtus = {(ch["number"], r["address"]): r for ch in desc["channels"] for r in ch["rtus"]}
    out = []
    for a in desc.get("modbus_slaves", {}).get("attachments", []):
        rtu = rtus.get((a["channel"], a["rtu"]))
        if rtu is None:
            continue
        regs = [p for p in rtu["points"] if p["at"] >= 40001 and p["type"] in ("UINT16", "SINT16")]
        if regs:
            out.append((a["unit"], rtu["name"], a["channel"], a["rtu"], regs[0]["at"] - 40000,
                        min(regs[0]["count"], SHOWN_MAX)))
    return out


def mbpoll_read(port, unit, first, count):
    """Holding registers through the gateway's TCP slave, or None."""
    try:
        r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t", "4", "-r", str(first),
                            "-c", str(count), "-1", "-o", "1", "127.0.0.1"],
                           capture_output=True, text=True, timeout=10)
    except (subprocess.TimeoutExpired, OSError):
        return None
    if r.returncode != 0:
        return None
    got = mbpoll_values(r)
    return [got.get(first + k) for k in range(count)]


def status_text(st):
    if st is None:
        return "?"
    return "%s %d/%d" % (st["text"], st["good"], st["failed"] + st["timeouts"] + st["framing"])


def watch(unit, desc, tcp_port, seconds):
    shown = shown_units(desc)
    heads = ["%s (unit %d)" % (name, u) for u, name, *_ in shown]
    say("Reading the gateway's Modbus/TCP slave 127.0.0.1:%d with mbpoll every second;" % tcp_port)
    say("RTU status from the scan scheduler (state good/failed polls). %s" %
        ("Ctrl-C stops." if not seconds else "Stopping after %d s." % seconds))
    say("  time " + "  ".join(("%s 4%04d.." % (h, first)).ljust(6 * c)
                             for h, (_, _, _, _, first, c) in zip(heads, shown)) + "  RTU status")
    t0 = time.monotonic()
    last = None
    while not seconds or time.monotonic() - t0 < seconds:
        unit.track()
        cols, stats = [], []
        for u, name, ch, rtu, first, count in shown:
            vals = mbpoll_read(tcp_port, u, first, count)
            cols.append(" ".join("%5s" % ("-" if v is None else v) for v in (vals or [None] * count)))
            stats.append("RTU %d %s" % (rtu, status_text(unit.node_stat(rtu, ch))))
        line = "  ".join(cols) + "  " + ", ".join(stats)
        if line != last:
            say("%6.0fs " % (time.monotonic() - t0) + line)
            last = line
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0) % 1.0))


def run(args):
    try:
        desc = uffgen.load(args.description or uffgen.SAMPLE)
        uffgen.objects(desc), field_devices.sites_of(desc), shown_units(desc)
        [s["port"] for s in desc["modbus_slaves"]["tcp"]][0]
    except (OSError, ValueError, KeyError, TypeError, IndexError, AttributeError) as e:
        say("Cannot use the description %s: %s %s" % (args.description or uffgen.SAMPLE, type(e).__name__, e))
        return 2
    uff = os.path.abspath(args.uff) if args.uff else None
    if uff and not os.path.isfile(uff):
        say("No UFF file %s" % uff)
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
        ok, out = unit.compile(uff)
        if not ok:
            errors = [l for l in out.splitlines() if "ERROR" in l] or out.strip().splitlines()[-5:]
            say("UffCompiler refused %s:" % uff)
            for l in errors:
                say("  " + l.strip())
            say("Nothing started.")
            return 1
        say("Compiled %s into %s" % (os.path.basename(uff), unit.config_dir))
        if not own_ns:
            busy = unit.busy_semaphore_keys()
            if busy:
                say("Semaphore keys %s are in use by another unit; run as root (own IPC namespace) "
                    "or stop it first. Nothing started." % busy)
                return 1
        tcp = [s["port"] for s in desc["modbus_slaves"]["tcp"]]
        dev_ports = [where[1] for kind, where, _ in field_devices.sites_of(desc).values() if kind == "tcp"]
        busy_ports = [p for p in tcp + dev_ports if not port_free(p)]
        if busy_ports:
            say("TCP ports %s on 127.0.0.1 are in use. Nothing started." % busy_ports)
            return 1

        coms = {}
        with sheltered():
            for ch in desc["channels"]:
                for rtu in ch["rtus"]:
                    if "com" in rtu:
                        coms[rtu["com"]] = unit.serial_line(rtu["com"]).device_end
            for s in desc["modbus_slaves"].get("serial", []):
                unit.serial_line(s["com"])
        devices = field_devices.FieldDevices(desc, coms, animate=True)
        for kind, where, units in field_devices.sites_of(desc).values():
            place = "Modbus/TCP 127.0.0.1:%d" % where[1] if kind == "tcp" else \
                "Modbus RTU on COM%d (%s)" % (where, os.path.realpath(coms[where]))
            say("Field devices: unit %s, %s" % (", ".join(map(str, units)), place))
        for s in desc["modbus_slaves"].get("serial", []):
            say("Serial slave: COM%d, host end %s" % (s["com"],
                                                      os.path.realpath(unit.serial_line(s["com"]).device_end)))

        unit.start()
        try:
            unit.wait_ready(channels=[c["number"] for c in desc["channels"]])
            say("Unit started: CoreSupervisor pid %s%s" % (unit.core_pid(), ", own IPC namespace" if own_ns else ""))
            watch(unit, desc, tcp[0], args.seconds)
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
    ap.add_argument("--description", help="a unit description of your own (default: demo/sample-unit.json); "
                    "its UFF file is made from it unless --uff is given")
    ap.add_argument("--uff", help="another UFF file to run; the simulated devices and the display follow the "
                    "description")
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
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
