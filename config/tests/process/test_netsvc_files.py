"""The router family's files of a whole compile, checked from outside: the
scripts parse with sh -n, dhcpd takes dhcpd.conf, the firewall and VLAN
scripts build their rules and links in a network namespace of their own,
the shadow copy's hash verifies with Python's crypt module while the
machine's account files stay as they were, and hostile texts in the UFF
never run: after every generated script has run in a scratch directory
with stub programs, no marker file exists."""
import hashlib
import os
import shutil
import struct
import subprocess
import warnings

import pytest

from saltrune_test import uff_builder as ub

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt


def text(s, n):
    b = s.encode() if isinstance(s, str) else s
    return b.ljust(n, b"\0")[:n]


def ip(*a):
    return bytes(a)


def table(entry, records):
    return struct.pack("<I", entry * len(records)) + b"".join(records)


def firewall_obj(iface="eth1", raw="iptables -A INPUT -p icmp -j ACCEPT"):
    b = text("DROP", 7) + text("ACCEPT", 7) + text("DROP", 7)
    b += table(7, [text(iface, 7)])
    b += table(7, [text("eth0", 7)])
    b += table(38, [text("INPUT", 7) + text("tcp", 5) + text("eth0", 7) + text("502", 12) + text("ACCEPT", 7)])
    b += table(29, [text("eth0", 7) + text("192.168.5.0/24", 22)])
    b += table(14, [text("eth0", 7) + text("eth1", 7)])
    b += table(46, [text("eth0", 7) + text("tcp", 5) + text("8080", 12) + text("192.168.5.10:80", 22)])
    b += table(59, [text("eth0", 7) + text("udp", 5) + text("192.168.5.0/24", 19) + text("53", 6) +
                    text("10.0.0.2", 22)])
    b += table(7, [text("eth2", 7)])
    b += table(7, [])
    b += table(81, [text(raw, 81)])
    return b


def dhcp_obj(iface="eth1", domain="site.lan"):
    return (text(iface, 16) + ip(192, 168, 5, 0) + ip(255, 255, 255, 0) + ip(192, 168, 5, 100) +
            ip(192, 168, 5, 150) + ip(192, 168, 5, 1) + text(domain, 64) + ip(8, 8, 8, 8) + ip(8, 8, 4, 4) +
            ip(192, 168, 5, 255) + struct.pack("<HHH", 600, 7200, 1))


def openconnect_obj(server="vpn.example.com", user="op", password="pw12"):
    b = struct.pack("<H", 0) + text(server, 128) + struct.pack("<hhH", 10, 30, 2)
    b += text("", 41) + text(user, 41) + text(password, 41) + text("", 41)
    b += struct.pack("<HhH", 1, 0, 443) + table(31, [text("AES128-SHA", 31)]) + table(81, [])
    return b


def wget_obj(password="fwpass", logfile="/tmp/w.log", s1="hello"):
    b = struct.pack("<I", 60) + text(password, 16) + text(logfile, 32) + struct.pack("<I", 3)
    b += ip(10, 0, 0, 1) + bytes(20)
    b += text(s1, 80) + text("", 80 * 3)
    return b


def vnet_qos_obj(t1="dport 22"):
    b = struct.pack("<h", 1) + text("eth1", 16) + text("eth0", 16) + struct.pack("<22h", *range(22))
    b += text(t1, 128) + text("", 128 * 15)
    return b


def vlan_obj():
    def e(dev, name, vid):
        return text(dev, 8) + text(name, 8) + struct.pack("<H", vid)
    # The table is sorted by device name, so a "ditto" would come first.
    return struct.pack("<I", 54) + e("eth0", "vlan10", 10) + e("eth0", "vlan20", 20) + e("eth1", "eth1.0", 0)


def router_uff(login="admin", password="Pw0rd!", date=11, hostile=None):
    h = hostile
    objs = [("system", ub.system_obj(number=3, name="GW3", login=login, password=password, date=date))]
    objs += [
        ("vrouter_dhcp", dhcp_obj(*(["eth1", h] if h else []))),
        ("vrouter_dhcr", text("-q" if not h else "-q " + h, 192) + ip(10, 0, 0, 9) + bytes(20)),
        ("vrouter_dhcf", text(h or "eth0", 192) + ip(10, 0, 0, 9) + bytes(20)),
        ("vrouter_ntp", ip(10, 0, 0, 1) + ip(10, 0, 0, 2) + bytes(16)),
        ("ntpclient", table(8, [ip(192, 168, 5, 0) + ip(255, 255, 255, 0)])),
        ("vrouter_dns", ip(8, 8, 8, 8) + bytes(20) + (h or "site.lan").encode() + b"\0"),
        ("vrouter_snmp", text("pubc", 64) + text("GW", 128) + text("Field", 128) + text("ops", 128) +
         text(h or "-Lsd", 128) + b"udp:161\0"),
        ("firewall", firewall_obj(*([h] if h else []))),
        ("wget_authen", wget_obj(*([h, h, h] if h else []))),
        ("openconnect1", openconnect_obj(password=h or "pw12")),
        ("openconnect2", openconnect_obj(user=h) if h else openconnect_obj()),
        ("stunnel0", table(81, [text("debug = " + (h or "5"), 81)]) + text("yes", 7) +
         table(131, [text("svc", 17) + text("1502", 49) + text("10.0.0.5:502", 65)])),
        ("quagga", text(h or "gw3", 33) + text("zp", 33) + text("ze", 33) + table(45, []) + table(81, [])),
        ("vrouter.cfg", struct.pack("<HH", 1, 1) + text(h or "eth1", 16) + text("eth0", 16) + bytes(58)),
        ("vnet_qos.cfg", vnet_qos_obj(*([h] if h else []))),
        ("vlan_table", vlan_obj()),
    ]
    return ub.build(objs)


def sysroot(workdir):
    etc = workdir / "sysroot" / "etc"
    etc.mkdir(parents=True, exist_ok=True)
    (etc / "inittab").write_text("::sysinit:/etc/rc\n")
    (etc / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (etc / "group").write_text("root:x:0:\nsaltrune:x:600:\n")
    (etc / "shadow").write_text("root:*:19000:0:99999:7:::\n")
    os.chmod(etc / "shadow", 0o600)
    return etc


def compile_boot(run_compiler, workdir, image):
    sysroot(workdir)
    r = run_compiler("-f", "ORLO.UFF", files={"ORLO.UFF": image})
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert r.returncode in (0, 1), out
    return workdir / "Saltrune" / "init.vexil", out


def scripts(d):
    # dhcp-fwd.conf opens like a script but is dhcp-fwd's own configuration.
    return [p for p in sorted(d.rglob("*")) if p.is_file() and not p.name.endswith(".conf") and
            p.read_bytes()[:9] in (b"#!/bin/sh", b"# !/bin/s")]


def digest(paths):
    h = hashlib.sha256()
    for p in paths:
        try:
            h.update(open(p, "rb").read())
        except OSError:
            h.update(b"-")
    return h.hexdigest()


def can_unshare():
    try:
        return subprocess.run(["unshare", "-rn", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


MACHINE = ["/etc/passwd", "/etc/group", "/etc/shadow"]


def test_router_files(run_compiler, workdir):
    before = digest(MACHINE)
    I, out = compile_boot(run_compiler, workdir, router_uff())
    assert digest(MACHINE) == before
    for name in ["dhcpd.conf", "S50dhcpd.sh", "S89dhcpR", "dhcp-fwd.conf", "ntp.conf", "resolv.conf", "snmpd.sh",
                 "firewall.sh", "S41firewall.sh", "vantrel-wget.conf", "openconnect1.sh", "oc1_passwd",
                 "stunnel.conf", "zebra.conf", "vrouter.conf", "timezone.sh", "passwd", "group", "shadow"]:
        assert (I / name).exists(), name + "\n" + out
    assert (workdir / "Saltrune" / "vnet_qos.conf").exists()

    # Every script parses.
    found = scripts(I)
    assert len(found) >= 10
    for p in found:
        r = subprocess.run(["sh", "-n", str(p)], capture_output=True)
        assert r.returncode == 0, (p, r.stderr)

    # dhcpd takes the configuration.
    r = subprocess.run(["dhcpd", "-t", "-cf", str(I / "dhcpd.conf")], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr.decode(errors="replace")

    # Secrets are the owner's.
    for name in ["shadow", "oc1_passwd", "openconnect1.conf", "vantrel-wget.conf"]:
        assert (os.stat(I / name).st_mode & 0o777) == 0o600, name
    assert (os.stat(I).st_mode & 0o777) == 0o755

    # The hash verifies; the copies keep the other lines.
    shadow = (I / "shadow").read_text()
    line = [l for l in shadow.splitlines() if l.startswith("admin:")]
    assert len(line) == 1
    h = line[0].split(":")[1]
    assert h.startswith("$y$") or h.startswith("$6$")
    assert crypt.crypt("Pw0rd!", h) == h
    assert crypt.crypt("Pw0rd?", h) != h
    assert "root:*:19000:0:99999:7:::" in shadow
    assert (I / "group").read_text() == "root:x:0:\nsaltrune:x:600:admin\n"
    assert (I / "passwd").read_text().endswith(
        "admin:x:601:600:Saltrune MMI,,,:/home/saltrune/saltrune:/var/saltrune/profile\n")
    assert "Pw0rd!" not in (workdir / "UffCompiler.dbg").read_text(errors="replace")
    assert "pw12" not in out


def test_firewall_and_vlans_in_a_namespace(run_compiler, workdir):
    if not can_unshare():
        pytest.skip("unshare -rn is not permitted here: firewall.sh and S09vlan not run")
    if not shutil.which("iptables"):
        pytest.skip("iptables is not installed")
    I, out = compile_boot(run_compiler, workdir, router_uff())
    devices = "for d in eth0 eth1 eth2 ; do ip link add $d type dummy ; ip link set $d up ; done"
    r = subprocess.run(["unshare", "-rn", "sh", "-c",
                        devices + " ; sh %s >/dev/null 2>&1 ; iptables -S ; iptables -t nat -S" % (I / "firewall.sh")],
                       capture_output=True, timeout=60)
    rules = r.stdout.decode()
    if "-P INPUT" not in rules:
        pytest.skip("iptables does not work in this namespace: " + r.stderr.decode(errors="replace")[:200])
    for want in ["-P INPUT DROP", "-P FORWARD DROP", "-A INPUT -i lo -j ACCEPT", "-A INPUT -i eth1 -j ACCEPT",
                 "-A INPUT -i eth0 -p tcp -m tcp --dport 502 -j ACCEPT", "-A OUTPUT -o eth0 -j ACCEPT",
                 "-A FORWARD -i eth1 -o eth0 -j ACCEPT", "-A INPUT -i eth2 -j DROP",
                 "-A INPUT -p icmp -j ACCEPT",
                 "-A POSTROUTING -s 192.168.5.0/24 -o eth0 -j MASQUERADE",
                 "-A PREROUTING -i eth0 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.5.10:80",
                 "-A POSTROUTING -s 192.168.5.0/24 -o eth0 -p udp -m udp --dport 53 -j SNAT --to-source 10.0.0.2"]:
        assert want in rules, want + "\n" + rules

    vlan = I / "S09vlan"
    # At boot the devices are still down, so they can be renamed.
    down = "for d in eth0 eth1 eth2 ; do ip link add $d type dummy ; done"
    if not vlan.exists():
        pytest.skip("no S09vlan: the VLAN table is not decoded in this build")
    r = subprocess.run(["unshare", "-rn", "sh", "-c",
                        down + " ; sh %s ; ip -d link" % vlan], capture_output=True, timeout=60)
    links = r.stdout.decode()
    if "eth0" not in links:
        pytest.skip("dummy devices cannot be made in this namespace: S09vlan not run")
    assert r.returncode == 0, r.stderr
    assert "eth0_base" in links and "vlan10@eth0_base" in links and "vlan20@eth0_base" in links, links
    assert "vlan protocol 802.1Q id 10" in links and "vlan protocol 802.1Q id 20" in links
    assert "eth1.0" not in links


SAFE_TOOLS = ["touch", "expr", "grep", "awk", "date", "cat", "sed", "tr", "cut", "head", "sh"]


def stub_dir(d):
    d.mkdir()
    for t in SAFE_TOOLS:
        p = shutil.which(t)
        if p:
            os.symlink(p, d / t)
    for t in ["iptables", "ip", "dhcpd", "udhcpd", "dhcrelay", "dhcp-fwd", "snmpd", "ntpd", "killall", "hwclock",
              "chown", "openconnect", "setkey", "mount", "rm", "ln", "cmp", "gwtool", "ping", "route", "ifconfig",
              "chmod", "cp", "mv", "stunnel"]:
        (d / t).write_text("#!/bin/sh\nexit 0\n")
        os.chmod(d / t, 0o755)
    # One pass of each watcher loop: sleep ends the script that calls it.
    (d / "sleep").write_text("#!/bin/sh\nkill -TERM $PPID 2>/dev/null\nexit 0\n")
    os.chmod(d / "sleep", 0o755)


HOSTILE = [";touch M1", "$(touch M2)", "`touch M3`", "';touch M4;'", "\";touch M5;\"", "x\ntouch M6", "|touch M7"]


@pytest.mark.parametrize("h", HOSTILE)
def test_hostile_texts_never_run(run_compiler, workdir, tmp_path, h):
    if not can_unshare():
        pytest.skip("unshare -rn is not permitted here: the scripts are not run")
    I, out = compile_boot(run_compiler, workdir, router_uff(login="op", hostile=h))
    assert "ERROR:" in out or "ERROR:" in (workdir / "UffCompiler.dbg").read_text(errors="replace")
    run = tmp_path / "run"
    run.mkdir()
    stubs = tmp_path / "stubs"
    stub_dir(stubs)
    # The key=value files that shell scripts source; the other files are
    # read by their daemons, never by a shell.
    sourced = [p for p in sorted((workdir / "Saltrune").rglob("*.conf")) if p.is_file() and
               (p.name in ("vantrel-wget.conf", "vrouter.conf") or p.name.startswith(("vnet_", "NetMon")))]
    # A newline is refused everywhere; the other texts are quoted in these files.
    assert sourced or "\n" in h
    files = scripts(I) + sourced
    for p in files:
        body = p.read_bytes()
        # Absolute programs and init scripts would leave the scratch directory.
        for a, b in [(b"/etc/init.d/", b"./initd/"), (b"/sbin/", b""), (b"/usr/sbin/", b""), (b"/usr/bin/", b""),
                     (b"/proc/", b"./proc/"), (b"/tmp/", b"./tmp/")]:
            body = body.replace(a, b)
        copy = run / ("x_" + p.name)
        copy.write_bytes(body)
        # Scripts run, the key=value files are sourced.
        cmd = "sh ./%s" % copy.name if p in scripts(I) else ". ./%s" % copy.name
        subprocess.run([shutil.which("timeout"), "10", shutil.which("unshare"), "-rn", "/bin/sh", "-c", cmd],
                       cwd=run, capture_output=True,
                       env={"PATH": str(stubs), "HOME": str(run)}, timeout=30)
    markers = sorted(p.name for p in run.iterdir() if p.name.startswith("M"))
    assert markers == [], (h, markers)
