"""The network files of whole compiles, checked from outside: every
generated script passes `sh -n`, pppd parses options.dial, and UFF texts
that would act in a shell (";", "$(...)", backticks) never run: the
generated scripts run in a scratch root with stub system commands and
leave no marker file."""
import os
import shutil
import stat
import struct
import subprocess
import time

import pytest

from saltrune_test import uff_builder as ub


def text(s, n):
    b = s.encode() if isinstance(s, str) else s
    return b.ljust(n, b"\0")[:n]


def ip(a):
    return bytes(a)


def ether(ipa, mask, gw, dom="lan"):
    return struct.pack("<HHHI", 1, 0, 0, 0) + text(dom, 9) + ip(ipa) + ip(mask) + ip(gw)


def link(port, ipa, warm=-1, dom="cell", baud=19200):
    return struct.pack("<HIHHHhh", port, baud, 0, 8, 1, warm, warm) + text(dom, 9) + ip(ipa) + ip((255, 255, 255, 0))


def routes(entries):
    body = b"".join(ip(d) + ip(m) + ip(g) + text(dom, 9) + struct.pack("<H", metric) for d, m, g, dom, metric in entries)
    return struct.pack("<I", len(body)) + body


def pstn(init="AT&F", dial="ATDT5551234"):
    b = text(init, 32) + text(dial, 32) + text("", 16)
    b += text("ogin:", 16) + text("unit", 24) + text("", 16) + text("", 24) + text("", 16) + text("", 24)
    return b + struct.pack("<IH", 300, 3)


def auth(user="unit", password="s3cret"):
    return struct.pack("<H", 0x23C0) + user.encode() + b"\0\0" + password.encode() + b"\0\0" + struct.pack("<HH", 3, 30)


def cell(apn="internet", connect="ATD*99#", user="unit", init=("at+cfun=1",), typ="SARA-R410", mux="YES"):
    b = text(typ, 25) + struct.pack("<I", 81 * len(init)) + b"".join(text(s, 81) for s in init)
    b += text(connect, 51) + text(mux, 4) + text("YES", 4) + struct.pack("<i", 10) + text(apn, 63)
    b += text("YES", 4) + text("PAP", 9) + text(user, 33) + b"pw1\0"
    return b


def wifi(essid="site", key="k1", dhcp=b"n"):
    w = bytearray(3102)
    w[0:1] = dhcp
    w[66:70] = bytes((192, 168, 5, 2))
    w[70:74] = bytes((255, 255, 255, 0))
    w[74:78] = bytes((192, 168, 5, 0))
    e = essid.encode()
    w[476:476 + len(e)] = e
    k = key.encode()
    w[604:604 + len(k)] = k
    w[348:348 + 7] = b"*,*,*,*"
    w[860] = ord("X")
    w[862:862 + 7] = b"managed"
    w[1182:1182 + 8] = b"echo one"
    return bytes(w)


def network_uff(*, essid="site", key="k1", init="AT&F", user="unit", name="WELL9", extra=()):
    return ub.build([
        ("system", ub.system_obj(number=9, name=name, password="")),
        ("netethr0", ether((192, 168, 1, 10), (255, 255, 255, 0), (0, 0, 0, 0))),
        ("netethr1", ether((0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0), dom="wan")),
        ("mhomes0", struct.pack("<I", 12) + ip((10, 0, 0, 5)) + ip((255, 0, 0, 0)) + ip((10, 0, 0, 1))),
        ("proxya1", struct.pack("<I", 8) + ip((10, 0, 1, 9)) + ip((255, 255, 255, 0))),
        ("routes", routes([((0, 0, 0, 0), (0, 0, 0, 0), (192, 168, 1, 1), "lan", 1),
                           ((10, 9, 0, 0), (255, 255, 0, 0), (10, 9, 9, 1), "cell", 91)])),
        ("netppp0", link(0, (10, 9, 9, 9)) + struct.pack("<I", 600)),
        ("pstn01", pstn(init=init)),
        ("athppp1", auth(user=user)),
        ("netslip1", link(1, (10, 7, 7, 7), dom="slip") + struct.pack("<i", 60)),
        ("80211net", wifi(essid=essid, key=key)),
        *extra,
    ])


def cell_uff(**kw):
    return ub.build([
        ("system", ub.system_obj(number=9, name="CELL9", password="")),
        ("netppp1", link(5, (0, 0, 0, 0), warm=0, baud=115200) + struct.pack("<I", 900) + cell(**kw)),
        ("cellmntr", struct.pack("<hI", 1500, 67) + text("at + csq", 49) + text("INT16", 8) +
         struct.pack("<hhih", 1, 2, 40001, 1)),
    ])


def compile_in(compiler, wd, image, customer=None):
    """Compiles image in wd (boot files); returns the tree root and I. A
    customer file puts the tree into wd itself."""
    root = wd / "sysroot" / "etc"
    os.makedirs(root, exist_ok=True)
    (root / "inittab").write_text("::sysinit:/etc/rc\nT0:2345:respawn:/sbin/getty -L ttyS0 9600\n"
                                  "T10:2345:respawn:/sbin/getty -L ttyS10 9600\n")
    (root / "hosts").write_text("127.0.0.1 localhost\n")
    (wd / "ORLO.UFF").write_bytes(image)
    if customer:
        (wd / "customer").write_text(customer)
    env = dict(os.environ, SALTRUNE_ROOT=str(wd / "sysroot"))
    r = subprocess.run([compiler, "-f", "ORLO.UFF"], cwd=wd, capture_output=True, timeout=120, env=env)
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert r.returncode == 0, out
    tree = wd if customer else wd / "Saltrune"
    return tree, tree / "init.vexil", out


CELL_CUSTOMER = "ACME\nPPP_CMUX_PTDEV=1\n"


def scripts(d):
    found = []
    for p in sorted(d.rglob("*")):
        if p.is_file() and p.read_bytes()[:2] in (b"#!", b"# "):
            if p.read_bytes().startswith(b"#!") or p.name in ("sroutes",):
                found.append(p)
    return found


def test_network_tree(compiler, workdir):
    tree, I, _ = compile_in(compiler, workdir, network_uff())
    for name in ("interfaces", "eth0", "eth1", "eth0_1", "S42multihome", "networks", "issue", "issue.net",
                 "proxyarp.sh", "options", "options.dial", "options.serv", "chat-0", "inittab-mod0",
                 "login.config", "rc.ppp-0", "gateway", "sroutes", "hostname", "hosts", "hosts.modsh",
                 "netslip.sh", "S85netslip", "route.sh", "vexil_pcmcia", "network.opts", "wireless.opts", "S48wlan0"):
        # The build moves the PPP files to their directories, rc.ppp-N to pppstart.
        places = (I / name, tree / "ppp" / name, tree / "mgetty+sendfax" / name, I / "pppstart")
        assert any(p.is_file() for p in places[:3]) or (name == "rc.ppp-0" and places[3].is_file()), name
    assert (I / "hosts").read_text() == "127.0.0.1 localhost\n192.168.1.10  WELL9\n"
    # The init-table copy: ttyS0 replaced by the modem's getty, ttyS10 kept.
    tab = (I / "inittab").read_text()
    assert "ttyS10 9600" in tab and "getty -L ttyS0 " not in tab
    assert "S0:2345:respawn:/sbin/mgetty ttyS0 -s 19200" in tab
    # The secrets went to the PPP directory, owner only.
    for s in ("pap-secrets", "chap-secrets"):
        p = tree / "ppp" / s
        assert stat.S_IMODE(p.stat().st_mode) == 0o600, s
    interfaces = (I / "interfaces").read_text()
    assert interfaces.count("iface wlan0") == 1 and "wireless_essid site" in interfaces
    for p in scripts(tree):
        r = subprocess.run(["sh", "-n", str(p)], capture_output=True)
        assert r.returncode == 0, (p.name, r.stderr)


def test_pppd_parses_options_dial(compiler, workdir):
    pppd = shutil.which("pppd") or ("/usr/sbin/pppd" if os.path.exists("/usr/sbin/pppd") else None)
    if not pppd:
        pytest.skip("pppd is not installed")
    _, I, _ = compile_in(compiler, workdir, network_uff())
    opts = (I / "options.dial").read_text()
    assert "connect \"/usr/sbin/chat -f /etc/ppp/chat-0\"\n" in opts
    assert "s3cret" not in opts
    r = subprocess.run([pppd, "file", str(I / "options.dial"), "dryrun", "nodetach"], capture_output=True,
                       timeout=30)
    err = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    if "must be root" in err or "permission" in err.lower():
        pytest.skip("pppd refuses to run here: " + err.strip())
    # Without the kernel's PPP device pppd stops after reading its options
    # (exit 4); a bad option stops it earlier (exit 2).
    assert r.returncode == 0 or (r.returncode == 4 and "/dev/ppp" in err), err
    bad = I / "options.bad"
    bad.write_text(opts + "no-such-option\n")
    r = subprocess.run([pppd, "file", str(bad), "dryrun", "nodetach"], capture_output=True, timeout=30)
    assert r.returncode == 2, r


def test_cell_modem_tree(compiler, workdir):
    _, I, _ = compile_in(compiler, workdir, cell_uff(), CELL_CUSTOMER)
    conf = (I / "cellmodem.conf").read_text()
    assert "CM_CommPort=/dev/ttyMUXE0\nCM_BaudRate=115201\n" in conf
    assert stat.S_IMODE((I / "cellmodem.conf").stat().st_mode) == 0o600
    assert (I / "CellMonitor.conf").read_text() == "1500 Msec\n1 Rows\nAT+CSQ INT16 1 2 40001 1\n"
    cat = (I / "CAT-M_PPP.sh").read_text()
    assert "pw1" not in cat and " user unit " in cat
    for name in ("S03muxe", "Dial.sh", "CAT-M_PPP.sh", "DIAL_IPs.SH", "DIAL_NO_IPs.SH"):
        r = subprocess.run(["sh", "-n", str(I / name)], capture_output=True)
        assert r.returncode == 0, (name, r.stderr)


STUBS = ("ifconfig", "route", "arp", "iwconfig", "slattach", "pppd", "modprobe", "stty", "usleep", "sleep",
         "start-stop-daemon", "ps", "killall", "chgrp", "chmod", "lsmod", "dhcpcd", "kill")

HOSTILE = ["a;touch M", "$(touch M)", "`touch M`"]


def unshare_ok():
    if not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs none /tmp"], capture_output=True)
    return r.returncode == 0


def run_all_scripts(tree, scratch):
    """Runs every generated script with 'start' in a private mount namespace
    (/tmp a fresh tmpfs, the scratch directory bound on /mnt) with stub
    system commands first on PATH."""
    work = scratch / "run"
    shutil.copytree(tree, work)
    stubs = scratch / "stubs"
    stubs.mkdir()
    for s in STUBS:
        p = stubs / s
        p.write_text("#!/bin/sh\necho \"$0 $*\" >> /mnt/calls.log\nexit 0\n")
        p.chmod(0o755)
    names = [str(p.relative_to(work)) for p in scripts(work)]
    assert names
    inner = "mount --bind %s /mnt && mount -t tmpfs none /tmp && cd /mnt/run && " % scratch
    inner += " ; ".join("(cd \"$(dirname '%s')\" && timeout 20 sh \"$(basename '%s')\" start </dev/null "
                        ">/dev/null 2>&1)" % (n, n) for n in names)
    env = dict(os.environ, PATH="/mnt/stubs:/usr/bin:/bin")
    subprocess.run(["unshare", "-rm", "sh", "-c", inner], env=env, timeout=600, capture_output=True)
    return names


@pytest.mark.parametrize("field", ["essid", "key", "init", "user", "name", "apn", "connect", "celluser",
                                   "cellinit"])
def test_hostile_texts_never_run(compiler, tmp_path, field):
    if not unshare_ok():
        pytest.skip("unshare -rm is not permitted here")
    for n, h in enumerate(HOSTILE):
        wd = tmp_path / ("c%d" % n)
        wd.mkdir()
        if field in ("apn", "connect", "celluser", "cellinit"):
            kw = {"apn": {"apn": h}, "connect": {"connect": h}, "celluser": {"user": h},
                  "cellinit": {"init": (h,)}}[field]
            _, I, out = compile_in(compiler, wd, cell_uff(**kw), CELL_CUSTOMER)
        else:
            _, I, out = compile_in(compiler, wd, network_uff(**{field: h}))
        scratch = tmp_path / ("s%d" % n)
        scratch.mkdir()
        ran = run_all_scripts(I, scratch)
        marks = list(scratch.rglob("M")) + list(wd.rglob("M"))
        assert not marks, (field, h, marks, ran)


def test_s03muxe_keeps_the_multiplexer_running(compiler, workdir, tmp_path):
    """The start script runs the multiplexer again after each end, with a
    growing pause that it logs; its stop ends the keeping first."""
    _, I, _ = compile_in(compiler, workdir, cell_uff(), CELL_CUSTOMER)
    run = tmp_path / "run"
    run.mkdir()
    runs, pid = run / "runs", run / "fake.pid"
    fake = run / "MuxU"
    # Ends three times, then stays.
    fake.write_text("#!/bin/sh\necho \"$*\" >> %s\n[ `wc -l < %s` -ge 4 ] && echo $$ > %s && exec /bin/sleep 60\n"
                    "exit 3\n" % (runs, runs, pid))
    fake.chmod(0o755)
    script = (I / "S03muxe").read_text().replace("/usr/saltrune/bin/MuxU", str(fake))
    script = script.replace("/tmp/saltrune/", "%s/" % run)
    (run / "S03muxe").write_text(script)
    stubs = run / "stubs"
    stubs.mkdir()
    for s in ("lsmod", "modprobe", "chgrp", "sleep", "usleep", "killall", "ps"):
        (stubs / s).write_text("#!/bin/sh\necho \"%s $*\" >> %s/calls.log\nexit 0\n" % (s, run))
        (stubs / s).chmod(0o755)
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % stubs)
    subprocess.run(["sh", str(run / "S03muxe"), "start"], env=env, timeout=20, capture_output=True, cwd=run)
    deadline = time.monotonic() + 20
    while not pid.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        assert pid.exists(), (run / "S03muxe.txt").read_text() if (run / "S03muxe.txt").exists() else "no log"
        lines = (run / "S03muxe.txt").read_text().splitlines()
        assert [l.split(" ", 6)[-1] for l in lines] == [
            "MuxU ended (3), started again in %d s" % p for p in (2, 4, 8)], lines
        assert runs.read_text().splitlines() == ["/dev/ttyS5 115200 /etc/cmux.conf "
                                                 "/sys/class/leds/modem:en/brightness 10 0"] * 4
        calls = (run / "calls.log").read_text().splitlines()
        # The script's own pause before the start, then the keeper's.
        assert [c for c in calls if c.startswith("sleep")] == ["sleep 2", "sleep 2", "sleep 4", "sleep 8"]
    finally:
        keeper = int((run / "S03muxe.pid").read_text())
        subprocess.run(["sh", str(run / "S03muxe"), "stop"], env=env, timeout=20, capture_output=True, cwd=run)
        if pid.exists():
            os.kill(int(pid.read_text()), 15)
    deadline = time.monotonic() + 5
    while os.path.exists("/proc/%d" % keeper) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists("/proc/%d" % keeper) or ") Z" in open("/proc/%d/stat" % keeper).read()
    time.sleep(0.5)
    assert len(runs.read_text().splitlines()) == 4
