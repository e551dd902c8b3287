"""Reports over a real PointDatabase: the values read are the database's,
a field on an address that holds no point keeps the CSV columns, and the
JSON report parses."""

import json
import os
import subprocess

from saltrune_test import dbm as dbm_rig
from saltrune_test.fixtures import scratch_fixture
from saltrune_test.harness import program_path

scratch = scratch_fixture(log_lines=60)

RTU = 1


def test_reports_over_a_real_point_database(scratch):
    dbm = scratch.start(program_path("POINT_DATABASE"), service="DBM", logname="DBM")
    assert scratch.register(dbm) is not None, dbm.log()
    node = dbm_rig.Node(RTU)
    node.rec(dbm_rig.SINT32, 40001, 4, dbm_rig.EN0)
    cfg = scratch.write_config("Channel01/DBM.1.cfg", 1, 1, dbm_rig.config_body([node]))
    assert scratch.configure(dbm, cfg) is not None, dbm.log()
    folder = scratch.path("reports")
    os.makedirs(folder, exist_ok=True)
    out = subprocess.run([os.environ["WRITER_DRIVER"], str(dbm.qid), folder, str(RTU), "4", "3", "5"],
                         capture_output=True, text=True, timeout=60, env=scratch.env())
    assert out.returncode == 0, out.stderr
    csv_path, json_path, txt_path, failed = out.stdout.splitlines()
    with open(csv_path, newline="") as f:
        assert f.read() == "a,nopoint,b\n\r7,,-3\n\r"
    with open(json_path) as f:
        doc = json.load(f)
    assert doc["gwName"] == "GW" and doc["devName"] == 'Meter"1\\'
    assert doc["a"] == 7 and doc["b"] == -3 and "nopoint" not in doc
    with open(txt_path) as f:
        assert f.read() == "a=7\nb=-3\n\n"
    assert failed.startswith("failed ")
