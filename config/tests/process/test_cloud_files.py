"""The publishers' files from a compiled UFF: a JSON publisher, a Sparkplug
RBE publisher and a store-and-forward object beside two RTUs that report by
exception and one that does not, checked byte by byte. The Sparkplug file
holds the broker password and must be private to its owner."""
import os
import stat
import struct

import pytest

from saltrune_test import mqtt as mq
from saltrune_test import uff_builder as ub

NAME = "WELLSITE"
SERIAL = "SN-0042"
PASSWORD = "br0ker-pw"


def text(s, width):
    return s.encode().ljust(width, b"\0")


def pairs(rtus):
    return b"".join(struct.pack("<HH", c, r) for c, r in rtus)


def json_obj(white, topics):
    return mq.uff_json_object(white, topics, op=354, pacing=250, only_tags=1, rbe_flag=3)


SNF_RECORD = (struct.pack("<H", 1) + text("mosquitto", 16) + struct.pack("<HHIH", 1883, 2, 30, 0) +
              text("/media/sd", 64) + struct.pack("<HH", 7, 1) + text("/usr/bin/reconnect.sh", 129) +
              struct.pack("<HH", 1, 6))

SPARK_FIXED = (struct.pack("<HIHHH", 1, 500, 1, 0, 1) + text("Plant", 64) + text("STATE/scada", 64) +
               struct.pack("<H", 0) + text("edge", 256) + text(PASSWORD, 256) + struct.pack("<HHH", 8883, 30, 2))
URLS = ["mqtt.example.net", "10.0.0.2"]


def spark_obj(white):
    table = b"".join(text(u, 128) for u in URLS)
    return SPARK_FIXED + struct.pack("<H", len(white) * 2) + pairs(white) + struct.pack("<I", len(table)) + table


def cloud_uff():
    return ub.build([
        ("system", ub.system_obj(number=3, name=NAME)),
        ("port01", ub.port_obj(baud=9600)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(17, 1), (18, 1), (19, 1)])),
        ("os0100000017", ub.rtu_obj(name="RTU17", address=17, rbe=1)),
        ("os0100000018", ub.rtu_obj(name="RTU18", address=18, rbe=1)),
        ("os0100000019", ub.rtu_obj(name="RTU19", address=19, rbe=0)),
        ("json_pub1", json_obj([(1, 17), (1, 19), (1, 99)],
                               [(0, "site/${GATEWAY}/${SERIAL}/data"), (1, "site/${GATEWAY}/cmd")])),
        ("sparkpubl", spark_obj([(1, 19), (1, 17), (2, 17)])),
        ("storeforwd", SNF_RECORD + struct.pack("<H", 0)),
    ])


@pytest.fixture
def tree(run_compiler, workdir):
    bin_dir = workdir / "sysroot" / "usr" / "saltrune" / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / ".serial").write_text(SERIAL + " board 2\n")
    r = run_compiler("-f", "CLOUD.UFF", "-N", "-a", "0", files={"CLOUD.UFF": cloud_uff()})
    assert r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    return workdir, r.stdout.decode(errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_json_publisher_file(tree):
    wd, _ = tree
    got = read(wd / "JsonPublisher1.1.cfg")
    # RTU 19 does not report by exception and RTU 99 does not exist: only 17 is listed.
    want = struct.pack("<HH", 1, 1) + text(NAME, 32) + struct.pack("<HIHH", 354, 250, 1, 3)
    want += struct.pack("<H", 2) + pairs([(1, 17)])
    want += struct.pack("<I", 260)
    want += bytes([0]) + text("site/%s/%s/data" % (NAME, SERIAL), 129)
    want += bytes([1]) + text("site/%s/cmd" % NAME, 129)
    assert got == want


def test_sparkplug_rbe_file(tree):
    wd, report = tree
    path = wd / "SparkplugPublisher0.1.cfg"
    got = read(path)
    # The RBE publisher lists RTU 19 too; channel 2 has no RTU 17.
    want = struct.pack("<HH", 1, 1) + SPARK_FIXED + struct.pack("<H", 4) + pairs([(1, 19), (1, 17)])
    want += struct.pack("<i", 256) + b"".join(text(u, 128) for u in URLS)
    assert got == want
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert PASSWORD not in report
    assert "Account Password : ********" in report
    log = read(wd / "UffCompiler.dbg").decode(errors="replace")
    assert PASSWORD not in log
    assert "SparkplugRBE with 3 RTUs" in log


def test_store_and_forward_file(tree):
    wd, _ = tree
    got = read(wd / "StoreAndForward0.1.cfg")
    # No white list: every RTU that reports by exception.
    assert got == struct.pack("<HH", 1, 1) + SNF_RECORD + struct.pack("<H", 4) + pairs([(1, 17), (1, 18)])
    log = read(wd / "UffCompiler.dbg").decode(errors="replace")
    assert "StoreNForward size=231 bytes\n" in log
    assert "SNF ALL RTUS with RBE FLAG\n" in log


def c_text(raw):
    return raw.split(b"\0", 1)[0].decode()


def test_sparkplug_file_strings_decode(tree):
    """The strings a Sparkplug module reads, taken apart with the layout alone."""
    wd, _ = tree
    data = read(wd / "SparkplugPublisher0.1.cfg")
    version, revision = struct.unpack_from("<HH", data, 0)
    assert (version, revision) == (1, 1)
    instance, pace, node, device, files = struct.unpack_from("<HIHHH", data, 4)
    assert (instance, pace, node, device, files) == (1, 500, 1, 0, 1)
    assert c_text(data[16:80]) == "Plant"
    assert c_text(data[80:144]) == "STATE/scada"
    assert c_text(data[146:402]) == "edge"
    assert c_text(data[402:658]) == PASSWORD
    assert struct.unpack_from("<HHH", data, 658) == (8883, 30, 2)
    (words,) = struct.unpack_from("<H", data, 664)
    at = 666 + words * 2
    (length,) = struct.unpack_from("<i", data, at)
    brokers = [c_text(data[at + 4 + i:at + 4 + i + 128]) for i in range(0, length, 128)]
    assert brokers == URLS
    assert at + 4 + length == len(data)
