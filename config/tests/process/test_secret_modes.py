"""File modes of a whole compiled tree: one UFF holds every object whose
files carry a password, key or community, each with its own marked secret;
every file the compiler writes that holds one is the owner's alone, and
every start script is executable."""
import os
import re
import stat
import struct
import subprocess

import pytest

from saltrune_test import uff_builder as ub

import test_netsvc_files as ns
import test_network_files as nw

# Marked secrets, one per object that takes one.
TSERV = "TsPw7731"
WIFI = "WiKey5512"
PPP = "PpPw2201"
VPN = "OcPw9087"
WGET = "WgPw4410"
SNMP = "Comm6620"


def secret_uff():
    objs = [("system", ub.system_obj(number=3, name="GW3", login="admin", password="Pw0rd!", date=11))]
    # The terminal server and the other host links.
    objs += [
        ("port01", ub.port_obj(baud=9600)),
        ("port02", ub.port_obj(baud=9600)),
        ("ttyserver01", struct.pack("<hhH", 0, 4001, 30)),
        ("tsport01", struct.pack("<hhhi", 256, 20, 1500, 2) + bytes((1, 2))),
    ]
    # Network links: PPP with its login, the wireless card with its key.
    objs += [
        ("netethr0", nw.ether((192, 168, 1, 10), (255, 255, 255, 0), (0, 0, 0, 0))),
        ("netppp0", nw.link(0, (10, 9, 9, 9)) + struct.pack("<I", 600)),
        ("pstn01", nw.pstn()),
        ("athppp1", nw.auth(password=PPP)),
        ("80211net", nw.wifi(key=WIFI)),
    ]
    # Router services: SNMP community, VPN and download passwords.
    objs += [
        ("vrouter_snmp", ns.text(SNMP, 64) + ns.text("GW", 128) + ns.text("Field", 128) + ns.text("ops", 128) +
         ns.text("-Lsd", 128) + b"udp:161\0"),
        ("wget_authen", ns.wget_obj(password=WGET)),
        ("openconnect1", ns.openconnect_obj(password=VPN)),
        ("vlan_table", ns.vlan_obj()),
        ("vrouter_dhcr", ns.text("-q", 192) + ns.ip(10, 0, 0, 9) + bytes(20)),
    ]
    return ub.build(objs)


def compile_tree(compiler, wd, boot):
    ns.sysroot(wd)
    (wd / "ORLO.UFF").write_bytes(secret_uff())
    env = dict(os.environ, SALTRUNE_ROOT=str(wd / "sysroot"), SALTRUNE_TSERV_PASSWORD=TSERV)
    args = [compiler, "-f", "ORLO.UFF"] + ([] if boot else ["-N"])
    r = subprocess.run(args, cwd=wd, capture_output=True, timeout=120, env=env)
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert r.returncode in (0, 1), out
    return out


def written(wd):
    """Every regular file of the run but the compiler's input and the machine copy it reads."""
    skip = {wd / "ORLO.UFF"}
    for p in sorted(wd.rglob("*")):
        if p.is_file() and not p.is_symlink() and p not in skip and "sysroot" not in p.relative_to(wd).parts:
            yield p


@pytest.mark.parametrize("boot", [True, False], ids=["boot-files", "no-boot-files"])
def test_every_secret_file_is_the_owners(compiler, workdir, boot):
    out = compile_tree(compiler, workdir, boot)
    found = {s: [] for s in (TSERV, WIFI, PPP, VPN, WGET, SNMP)}
    loose = []
    for p in written(workdir):
        data = p.read_bytes()
        held = [s for s in found if s.encode() in data]
        for s in held:
            found[s].append(p.name)
        if held and stat.S_IMODE(p.stat().st_mode) != 0o600:
            loose.append("%s %o %s" % (p.relative_to(workdir), stat.S_IMODE(p.stat().st_mode), held))
    assert not loose, "\n".join(loose)
    # Each secret reached its files, so each object was looked at (without
    # boot files the login and router services write none).
    missing = [s for s, names in found.items() if not names and (boot or s in (TSERV, WIFI))]
    assert not missing, (missing, out)
    # The terminal server and the wireless files by name, as the issue met them.
    assert any(re.fullmatch(r"TtyServer\d\dd\.\d+\.cfg", n) for n in found[TSERV]), found[TSERV]
    assert {"interfaces", "vexil_pcmcia"} <= set(found[WIFI]), found[WIFI]


@pytest.mark.parametrize("boot", [True, False], ids=["boot-files", "no-boot-files"])
def test_start_scripts_are_executable(compiler, workdir, boot):
    compile_tree(compiler, workdir, boot)
    starts = [p for p in written(workdir)
              if re.match(r"S\d\d.", p.name) and p.read_bytes().startswith(b"#!")]
    names = {p.name for p in starts}
    assert ({"S09vlan", "S48wlan0"} | ({"S89dhcpR"} if boot else set())) <= names, names
    plain = [p.name for p in starts if not os.access(p, os.X_OK)]
    assert not plain, plain
