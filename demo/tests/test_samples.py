"""Every sample description in demo/samples/: checked, compiled without an
error, and started as a unit against the simulated devices its families
give (compiled as the runners do, with the console's settings file); each
RTU must come up and its first points must read good. A
sample's top-level sections (a broker, a host link) bring their own peers
through the same hooks. Then the log at the unit's default level: no error
at the start, where each launched module logs at most its start line above
notice; nothing above notice while every RTU
polls, a down line per RTU while its devices are gone and one back-up line
with the failed polls between when they return, nothing above notice at the
stop."""
import glob
import os
import re
import time

import pytest

from saltrune_test import uffgen
from saltrune_test.core import launch_records, log_name_pattern
from saltrune_test.harness import above_notice
from saltrune_test.unit import Unit, build_tree, wait_until

SAMPLES = sorted(glob.glob(os.path.join(uffgen.SAMPLES, "*.json")))
UP_STATES = (0, 1)
DOWN = re.compile(r" err \S+: RTU (\d+) \((.*?)\) at .* down: (.*)$")
BACK_UP = re.compile(r" warning \S+: RTU (\d+) \((.*?)\) at .*, down for (\d+) failed polls?, back up$")
FAILED_POLLS = 3  # failed polls of each RTU in the down spell
# The publishers' lines of an RTU's change of state: once per change, never per poll.
CHANGES = re.compile(r" \S+: (?:Chan-\d+ Rtu-\d+ Changed to \d+ status|<<<<RTU-\d+ Birth Delay Completed : \d+ RBEs>>>)$")
ERRORS = ("emerg", "alert", "crit", "err")


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()


def coms_of(desc):
    coms = {r["com"] for r in uffgen.rtus_of(desc) if "com" in r}
    return sorted(coms | {p["com"] for p in desc.get("serial_ports", [])})


@pytest.mark.parametrize("path", SAMPLES, ids=[os.path.basename(p)[:-5] for p in SAMPLES])
def test_sample_runs(build_dir, path):
    desc = uffgen.load(path)
    unit = Unit(build_dir)
    sims, devices = [], []
    checks = None
    try:
        # As the runners compile it: with the files for /etc and the console.
        ok, out = unit.compile_image(os.path.basename(path)[:-5].upper()[:8] + ".UFF", uffgen.uff(desc),
                                     uffgen.customer_file(desc), uffgen.compile_env(desc), boot_files=True)
        assert ok, out
        errors = [l for l in out.splitlines() if "ERROR" in l or "WARNING" in l]
        assert not errors, out
        with open(os.path.join(unit.config_dir, "init.vexil", "SerialMMI.sh")) as f:
            assert "\nMMITIMEOUT=%d\n" % desc["console"]["entry_timeout_min"] in f.read()
        com_paths = {c: unit.serial_line(c).device_end for c in coms_of(desc)}
        sims, unsimulated = uffgen.simulate(desc, com_paths)
        assert not unsimulated, "no simulator for %s" % [r["name"] for r in unsimulated]
        peers = uffgen.section_peers(desc)
        sims += peers
        unit.start()
        unit.wait_ready(channels=[c["number"] for c in desc["channels"]], names=uffgen.programs(desc))
        for rtu in uffgen.rtus_of(desc):
            ch = rtu["_channel"]
            period = next(c for c in desc["channels"] if c["number"] == ch)["scan_period_s"]

            def up():
                st = unit.node_stat(rtu["address"], ch)
                return st is not None and st["state"] in UP_STATES and st["good"] > 0
            assert wait_until(up, 20 + 3 * period, step=0.3), \
                "%s: RTU %d never came up: %s\n%s" % (os.path.basename(path), rtu["address"],
                                                      unit.node_stat(rtu["address"], ch), tail(unit))
            for first in rtu["points"][:1]:
                got = unit.points(rtu["address"], first["at"], min(first["count"], 4), ch)
                assert got and all(good for _, good in got), (rtu["name"], got)
            for sim in sims:
                expected = getattr(sim, "expected", None)
                for at, values in (expected(rtu) if expected else []):
                    assert wait_until(lambda: [v for v, _ in unit.points(rtu["address"], at, len(values), ch)
                                               or []] == values, 3 * period + 5, step=0.3), \
                        (rtu["name"], at, values, unit.points(rtu["address"], at, len(values), ch))
        for sim in sims:
            check = getattr(sim, "check", None)
            if check:
                check(unit, desc)
        devices += sims[:len(sims) - len(peers)]
        del sims[:len(devices)]
        checks = LogChecks(unit)
        down_spell(unit, desc, devices, com_paths, sims, checks)
        unit.track()
        mark = len(log(unit))
        assert unit.stop(), "processes of the unit outlived the stop: %s" % unit.processes()
        assert not checks.loud(log(unit)[mark:]), lines(log(unit)[mark:])
    finally:
        for s in sims + devices:
            s.close()
        unit.close()


def lines(items):
    return "\n" + "\n".join(str(i) for i in items)


class LogChecks:
    """The log checks of one unit."""

    def __init__(self, unit):
        self.unit = unit

    def loud(self, lines):
        """The lines above notice but an RTU's change of state at a
        publisher."""
        return [l for l in above_notice(lines) if not CHANGES.search(l)]

    def start_up(self, lines):
        """Faults of the start: lines at error or above, and a second line
        above notice of any module instance of the root's or a channel's
        launch file (a TCP daemon counted with the children it names after
        itself)."""
        loud = self.loud(lines)
        faults = [l for l in loud if l.split(None, 3)[2] in ERRORS]
        files = [os.path.join(self.unit.config_dir, "Launch.conf")]
        files += sorted(glob.glob(os.path.join(self.unit.config_dir, "*", "Launch.conf")))
        for r in [r for f in files for r in launch_records(f)]:
            daemon = r["pattern"].split(".")[0].endswith("d")
            tag = re.compile(r" (%s): " % log_name_pattern(r["logname"], daemon=daemon))
            mine = {}  # by instance: each channel its own, a daemon with its children
            for l in loud:
                m = tag.search(l)
                if m:
                    mine.setdefault(r["logname"] if daemon else m.group(1), []).append(l)
            faults += [l for each in mine.values() for l in each[1:] if l not in faults]
        return faults


def log(unit):
    with open(unit.log_path, errors="replace") as f:
        return f.read().splitlines()


def down_spell(unit, desc, devices, com_paths, sims, checks):
    """The start logs no error and each launched module at most its start
    line; steady polling logs nothing above notice; with every device gone each
    RTU logs its down line (again only for a new reason) and nothing else
    above notice over several failed polls; with the devices back, one back-up line with the count.
    devices are closed here; the ones started again join sims."""
    rtus = uffgen.rtus_of(desc)
    period = max(c["scan_period_s"] for c in desc["channels"])

    def stat(rtu):
        return unit.node_stat(rtu["address"], rtu["_channel"]) or {}

    def failures(rtu):
        st = stat(rtu)
        return st.get("failed", 0) + st.get("timeouts", 0) + st.get("framing", 0)

    time.sleep(2 * period + 1)  # the last start-up lines
    mark = len(log(unit))
    assert not checks.start_up(log(unit)[:mark]), lines(log(unit)[:mark])
    time.sleep(3 * period + 1)
    assert not checks.loud(log(unit)[mark:]), lines(log(unit)[mark:])

    mark = len(log(unit))
    failed = {r["name"]: failures(r) for r in rtus}
    for d in devices:
        d.close()
    devices.clear()

    def polls_failed():
        return all(stat(r).get("state") not in UP_STATES and failures(r) - failed[r["name"]] >= FAILED_POLLS
                   for r in rtus)
    # A failed poll lasts its RTU's whole reply time-out (9 s for a BACnet
    # device's tries), so the bound leaves room for FAILED_POLLS of them on a
    # loaded machine.
    assert wait_until(polls_failed, 30 + 6 * period + FAILED_POLLS * 10, step=0.3), \
        lines([(r["name"], stat(r)) for r in rtus] + log(unit)[mark:])
    time.sleep(period)
    spell = log(unit)[mark:]
    downs = [DOWN.search(l) for l in checks.loud(spell)]
    assert all(downs), lines(spell)  # nothing else above notice
    for r in rtus:
        # A change of reason (closed, then refused) is news; a reason again is a poll's.
        why = [m.group(3) for m in downs if (int(m.group(1)), m.group(2)) == (r["address"], r["name"])]
        assert why and len(set(why)) == len(why), lines([r["name"]] + spell)

    mark = len(log(unit))
    good = {r["name"]: stat(r).get("good", 0) for r in rtus}
    again, _ = uffgen.simulate(desc, com_paths)
    sims += again
    assert wait_until(lambda: all(stat(r).get("state") in UP_STATES and stat(r).get("good", 0) > good[r["name"]]
                                  for r in rtus), 30 + 6 * period, step=0.3), \
        lines([(r["name"], stat(r)) for r in rtus] + log(unit)[mark:])
    back = {r["name"]: failures(r) - failed[r["name"]] for r in rtus}
    assert wait_until(lambda: len(checks.loud(log(unit)[mark:])) >= len(rtus), 2 * period + 2, step=0.3), \
        lines(log(unit)[mark:])
    ups = [BACK_UP.search(l) for l in checks.loud(log(unit)[mark:])]
    assert all(ups), lines(log(unit)[mark:])
    assert sorted((int(m.group(1)), m.group(2), int(m.group(3))) for m in ups) == \
        sorted((r["address"], r["name"], back[r["name"]]) for r in rtus), lines([back] + log(unit)[mark:])


def tail(unit):
    try:
        with open(unit.log_path, errors="replace") as f:
            return f.read()[-3000:]
    except OSError:
        return ""
