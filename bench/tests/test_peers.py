"""bench/peers.py's kept results: the table bench/README.md shows comes back
from the stored file as it stands there, and a run's file gives its table
with the verdicts taken on the unrounded medians."""
import importlib.util
import json
import os
import subprocess
import sys

import pytest

BENCH = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PEERS = os.path.join(BENCH, "peers.py")
_spec = importlib.util.spec_from_file_location("peers", PEERS)
peers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peers)


def markdown(*args):
    return subprocess.run([sys.executable, PEERS, "--markdown", *args], capture_output=True, text=True, timeout=60)


def test_the_readme_table_is_the_stored_one():
    r = markdown()
    assert r.returncode == 0, r.stderr
    with open(os.path.join(BENCH, "README.md")) as f:
        readme = f.read()
    out = r.stdout.rstrip("\n")
    assert out.startswith("| figure | project | peer |")
    assert out in readme, "bench/README.md's table is not what bench/peers.py --markdown prints"


def fig(pair, project, peer, ratio, **more):
    f = {"pair": pair, "peer_name": "bare loop", "project": project, "peer": peer, "ratio": ratio}
    f.update(more)
    return f


# name, rounds of one figure, the row --markdown prints for it
CASES = [
    ("three rounds", [fig("polls/s", 7000, 10000, 0.70, goal=0.65, goal_on="ratio", better="higher"),
                      fig("polls/s", 7500, 10000, 0.75, goal=0.65, goal_on="ratio", better="higher"),
                      fig("polls/s", 6000, 10000, 0.60, goal=0.65, goal_on="ratio", better="higher")],
     "| polls/s | 7,000 (6,000-7,500) | bare loop | 10,000 (10,000-10,000) | 0.70 (0.60-0.75) | ratio >= 0.65 | yes |"),
    ("a ratio that rounds up to its goal still misses it",
     [fig("points/s", 1.65e5, 1.0e7, 0.0165, goal=0.02, goal_on="ratio", better="higher")],
     "| points/s | 165,000 | bare loop | 10,000,000 | 0.02 | ratio >= 0.02 | no |"),
    ("a figure goal, lower is better, no peer figure",
     [fig("memory MiB", v, None, None, goal=64.0, goal_on="figure", better="lower", peer_name="none")
      for v in (63.4, 63.2, 63.3)],
     "| memory MiB | 63.3 (63.2-63.4) | none | - | - | figure <= 64.0 | yes |"),
    ("no goal", [fig("idle %", 0.07, None, None, peer_name=None)], "| idle % | 0.07 | - | - | - | - | - |"),
]


@pytest.mark.parametrize("name, rounds, row", CASES, ids=[c[0] for c in CASES])
def test_a_kept_run_prints_its_row(tmp_path, name, rounds, row):
    kept = peers.summarize({rounds[0]["pair"]: rounds}, [rounds[0]["pair"]], [("s7_load_smoke", "timed out after 300 s")],
                           "test run")
    path = tmp_path / "kept.json"
    path.write_text(json.dumps(kept))
    r = markdown(str(path))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[2] == row
    assert lines[3] == "| s7_load_smoke | - | - | - | - | - | timed out after 300 s |"


def test_a_detail_follows_the_table(tmp_path):
    rounds = [fig("polls/s", 7000, 10000, 0.70, detail="7 system calls a poll")]
    path = tmp_path / "kept.json"
    path.write_text(json.dumps(peers.summarize({"polls/s": rounds}, ["polls/s"], [], "test run")))
    out = markdown(str(path)).stdout
    assert out.endswith("\n\nFrom the same run, per pair:\n\n- polls/s: 7 system calls a poll\n")


BAD_FILES = [
    ("", "empty"),
    ("{", "cut short"),
    ("[]", "a list"),
    ('{"figures": 3}', "figures not a list"),
    ('{"figures": [{"project": [1]}]}', "a figure without its name"),
    ('{"figures": [{"pair": "p", "project": ["x"]}]}', "a text for a figure"),
    ('{"figures": [{"pair": "p", "ratio": [1, 2]}]}', "a range without its median"),
    ('{"figures": [{"pair": "p", "goal": "high"}]}', "a text for a goal"),
    ('{"figures": [], "failures": ["s7_load_smoke"]}', "a failure without its reason"),
    ('{"figures": [], "failures": 1}', "failures not a list"),
]


@pytest.mark.parametrize("content, name", BAD_FILES, ids=[n for _, n in BAD_FILES])
def test_a_file_that_is_no_results_file_is_refused_by_name(tmp_path, content, name):
    path = tmp_path / "kept.json"
    path.write_text(content)
    r = markdown(str(path))
    assert r.returncode != 0
    assert str(path) in r.stderr and "Traceback" not in r.stderr


def test_a_missing_file_is_refused_by_name(tmp_path):
    r = markdown(str(tmp_path / "none.json"))
    assert r.returncode != 0 and "none.json" in r.stderr and "Traceback" not in r.stderr
