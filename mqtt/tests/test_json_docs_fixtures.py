"""The expected JSON documents the unit tests compare byte for byte are
valid JSON to Python's parser, and the texts with quotes and backslashes
come back as the point held them."""
import json
import pathlib

import pytest

FIXTURES = pathlib.Path(__file__).parent / "json_fixtures"
DOCS = sorted(FIXTURES.glob("*.json"))


def test_fixtures_present():
    assert {p.name for p in DOCS} >= {"rbe_every_type.json", "rbe_dead.json", "hist_small.json"}


@pytest.mark.parametrize("path", DOCS, ids=lambda p: p.name)
def test_fixture_is_json(path):
    json.loads(path.read_bytes().decode("utf-8"))


@pytest.mark.parametrize("name,pick,want", [
    ("rbe_every_type.json", lambda d: d["d"]["00011"], 'He said "hi" C:\\x'),
    ("rbe_every_type.json", lambda d: d["d"]["Flow \"A\""], 4294967294),
    ("rbe_every_type.json", lambda d: d["d"]["00017"], 18446744073709551615),
    ("rbe_dead.json", lambda d: d["d"]["devIsAlive"], False),
    ("hist_small.json", lambda d: d["h"]["2026-12-10T00:05:00.000Z"]["Note"], 'x,say "hi"'),
])
def test_texts_come_back(name, pick, want):
    assert pick(json.loads((FIXTURES / name).read_text())) == want
