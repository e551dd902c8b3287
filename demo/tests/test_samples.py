"""Every sample description in demo/samples/: checked, compiled without an
error, and started as a unit against the simulated devices its families
give; each RTU must come up and its first points must read good. A
sample's top-level sections (a broker, a host link) bring their own peers
through the same hooks."""
import glob
import os

import pytest

from saltrune_test import uffgen
from saltrune_test.unit import Unit, build_tree, wait_until

SAMPLES = sorted(glob.glob(os.path.join(uffgen.SAMPLES, "*.json")))
UP_STATES = (0, 1)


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
    sims = []
    try:
        ok, out = unit.compile_image(os.path.basename(path)[:-5].upper()[:8] + ".UFF", uffgen.uff(desc),
                                     uffgen.customer_file(desc), uffgen.compile_env(desc))
        assert ok, out
        errors = [l for l in out.splitlines() if "ERROR" in l]
        assert not errors, out
        com_paths = {c: unit.serial_line(c).device_end for c in coms_of(desc)}
        sims, unsimulated = uffgen.simulate(desc, com_paths)
        assert not unsimulated, "no simulator for %s" % [r["name"] for r in unsimulated]
        sims += uffgen.section_peers(desc)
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
        unit.track()
        assert unit.stop(), "processes of the unit outlived the stop: %s" % unit.processes()
    finally:
        for s in sims:
            s.close()
        unit.close()


def tail(unit):
    try:
        with open(unit.log_path, errors="replace") as f:
            return f.read()[-3000:]
    except OSError:
        return ""
