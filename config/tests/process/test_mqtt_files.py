"""The MQTT client files from a compiled UFF: MqttLegacyClient.1.cfg, an
extra client's file and the customer client's MQttc0.1.cfg, read back from
outside by their layout and kept 0600 (they hold the broker password)."""
import os
import struct
import subprocess

from saltrune_test import uff_builder as ub

COMPILER = os.environ.get("UFF_COMPILER", "UffCompiler")

RECORD = 3043  # login, will topic, will message, session, retry, keep-alive, host count
HOST = struct.Struct("<BiBBBBH")
LOGIN = 267


def client_obj(connects, login_block=b"", login="", topic="plant/${GATEWAY}/status", failover=2000, port=1883):
    b = struct.pack("<HII", 1, 4000, 30000) + login.encode().ljust(32, b"\0")
    b += topic.encode().ljust(2000, b"\0") + b"offline".ljust(1000, b"\0")
    b += struct.pack("<IHI", failover, port, 13 * len(connects))
    for addr, iface in connects:
        b += bytes(addr) + iface.encode().ljust(9, b"\0")
    return b + login_block


def login_block(marker, account, password, urls=None):
    b = marker.encode().ljust(9, b"\0") + account.encode().ljust(129, b"\0") + password.encode().ljust(129, b"\0")
    if urls is not None:
        b += struct.pack("<I", 128 * len(urls)) + b"".join(u.encode().ljust(128, b"\0") for u in urls)
    return b


def read_client(data, always=False):
    """Header, record, hosts, then login block and URL table as the marker
    (or, for the customer file, always) says."""
    ver, rev = struct.unpack_from("<HH", data, 0)
    rec = data[4:4 + RECORD]
    out = {"version": (ver, rev), "login": rec[:32].split(b"\0")[0].decode(),
           "topic": rec[32:2032].split(b"\0")[0].decode()}
    out["session"], out["retry"], out["keepalive"], count = struct.unpack_from("<hiiB", rec, 3032)
    pos = 4 + RECORD
    out["hosts"] = []
    for _ in range(count):
        out["hosts"].append(HOST.unpack_from(data, pos))
        pos += HOST.size
    out["marker"] = ""
    if pos < len(data):
        block = data[pos:pos + LOGIN]
        out["marker"] = block[:9].split(b"\0")[0].decode()
        out["account"] = block[9:138].split(b"\0")[0].decode()
        out["password"] = block[138:267].split(b"\0")[0].decode()
        pos += LOGIN
        if always or out["marker"] in ("2A4b6C8d", "A14bC58d"):
            (length,) = struct.unpack_from("<i", data, pos)
            pos += 4
            table = data[pos:pos + length] if 0 < length <= 3072 else b""
            pos += len(table)
            out["urls"] = [table[i:i + 128].split(b"\0")[0].decode() for i in range(0, len(table), 128)]
    out["rest"] = len(data) - pos
    return out


def test_compiled_mqtt_client_files(tmp_path):
    wd = tmp_path / "wd"
    wd.mkdir()
    image = ub.build([
        ("system", ub.system_obj(number=12, name="NorthWell")),
        ("port01", ub.port_obj()),
        ("mqclient", client_obj([((192, 168, 5, 20), "Ether1"), ((10, 64, 0, 1), "PPP0")],
                                login_block("2A4b6C8d", "broker-user", "Br0ker!pw", ["mq.example", "10.1.1.1"]))),
        ("mqxclient4", client_obj([], login_block("A1b3C5d7", "x-user", "Xpw"), login="fixed-id", port=8883)),
        ("mqttclient0", client_obj([((10, 0, 0, 9), "Ether1")], login_block("00000000", "", ""), port=1999)),
    ])
    (wd / "ORLO.UFF").write_bytes(image)
    env = dict(os.environ, SALTRUNE_ROOT=str(wd / "sysroot"))
    r = subprocess.run([COMPILER, "-f", "ORLO.UFF", "-N"], cwd=wd, capture_output=True, timeout=60, env=env)
    output = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert r.returncode == 0, output

    main = (wd / "MqttLegacyClient.1.cfg").read_bytes()
    assert len(main) == 4 + RECORD + 2 * 11 + LOGIN + 4 + 256
    m = read_client(main)
    assert m["version"] == (1, 1)
    assert m["login"] == "NorthWell_12"  # empty login: the unit's own identifier
    assert m["topic"] == "plant/NorthWell/status"
    assert (m["session"], m["retry"], m["keepalive"]) == (1, 4000, 30000)
    assert m["hosts"] == [(1, 2000, 192, 168, 5, 20, 1883), (0, 2000, 10, 64, 0, 1, 1883)]
    assert (m["marker"], m["account"], m["password"]) == ("2A4b6C8d", "broker-user", "Br0ker!pw")
    assert m["urls"] == ["mq.example", "10.1.1.1"]
    assert m["rest"] == 0

    extra = read_client((wd / "MqttLegacyClientX4.1.cfg").read_bytes())
    assert extra["login"] == "fixed-id"
    assert extra["hosts"] == [(1, 2000, 127, 127, 127, 127, 8883)]
    assert extra["marker"] == "A1b3C5d7" and "urls" not in extra and extra["rest"] == 0

    cust = read_client((wd / "MQttc0.1.cfg").read_bytes(), always=True)
    assert cust["hosts"] == [(1, 2000, 127, 0, 0, 1, 1999)]
    assert cust["marker"] == "00000000" and cust["urls"] == [] and cust["rest"] == 0

    for name in ("MqttLegacyClient.1.cfg", "MqttLegacyClientX4.1.cfg", "MQttc0.1.cfg"):
        assert os.stat(wd / name).st_mode & 0o777 == 0o600, name

    # The report masks the password; the debug log never holds either secret.
    assert "Br0ker!pw" not in output
    log = (wd / "UffCompiler.dbg").read_text(errors="replace")
    assert "MQttClientPort=1883" in log
    assert "Br0ker!pw" not in log and "Xpw" not in log
