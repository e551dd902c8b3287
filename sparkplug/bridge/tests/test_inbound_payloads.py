"""The device and node command payloads of the inbound unit tests are what
node's sparkplug-payload makes of their descriptions, byte for byte."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
TABLE = HERE / "test_inbound_payloads.txt"
NODE_DIR = pathlib.Path(os.environ.get("SPARKPLUG_NODE_DIR", HERE.parents[1] / "tests" / "node"))


def rows():
    for line in TABLE.read_text().splitlines():
        if line and not line.startswith("#"):
            name, form, hexbytes, desc = line.split("\t")
            yield pytest.param(form, hexbytes, desc, id=name)


@pytest.mark.parametrize("form,hexbytes,desc", list(rows()))
def test_table_row_is_node_encoders_output(form, hexbytes, desc):
    if shutil.which("node") is None or not (NODE_DIR / "node_modules" / "sparkplug-payload").is_dir():
        pytest.skip("node's sparkplug-payload is not installed (npm ci in sparkplug/tests/node)")
    args = ["node", str(NODE_DIR / "spb_encode.js"), "--lines"] + (["--raw"] if form == "raw" else [])
    out = subprocess.run(args, input=json.dumps(json.loads(desc)) + "\n", capture_output=True, text=True,
                         timeout=60, check=True).stdout.strip()
    assert out == hexbytes
