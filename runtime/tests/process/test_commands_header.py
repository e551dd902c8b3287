"""The tests take every command code, message type and guard from the
runtime's command header; the reader must get each definition right or
refuse the header, never drop a code silently."""

import pytest

from saltrune_test import commands, harness
from saltrune_test.commands import parse_constants

READ = [
    ("inline constexpr uint32_t CMD_POLL = 0x2000;", {"CMD_POLL": 0x2000}),
    ("inline constexpr uint32_t CMD_SET_RTU_STATE = 0x80002009u;", {"CMD_SET_RTU_STATE": 0x80002009}),
    ("inline constexpr long MT_MAIN_LOOP = -3000;", {"MT_MAIN_LOOP": -3000}),
    ("inline constexpr int32_t ERR_BAD_MAGIC = -99;", {"ERR_BAD_MAGIC": -99}),
    ("  inline constexpr long MT_CONTROL = 4000;  // main loop", {"MT_CONTROL": 4000}),
    ("inline constexpr uint64_t CMD_WIDE = 10ULL;", {"CMD_WIDE": 10}),
    ("// inline constexpr in a comment", {}),
    ("constexpr uint32_t CMD_BARE = 7;", None),
    ("inline constexpr uint32_t CMD_X = 1 << 4;", None),
    ("inline constexpr uint32_t CMD_Y = CMD_POLL | 1;", None),
    ("inline constexpr uint32_t CMD_Z = 0x20", None),
    ("const char* pCmdName(uint32_t uCode);", {}),
]


@pytest.mark.parametrize("line,want", READ, ids=[f"line{k}" for k in range(len(READ))])
def test_each_definition_is_read_or_refused(line, want):
    if want is None:
        with pytest.raises(ValueError):
            parse_constants([line])
    else:
        assert parse_constants([line]) == want


def test_the_header_gives_every_code_the_harness_exports():
    with open(commands.HEADER) as f:
        defined = [l.split("=")[0].split()[-1] for l in f if l.lstrip().startswith("inline constexpr")]
    assert defined and sorted(defined) == commands.__all__
    for name in defined:
        assert getattr(harness, name) == getattr(commands, name), name
    # The guards the modules check and a code with bit 31 set.
    assert harness.TERMINATE_MAGIC == 0x5A1E7E4D and harness.RECONFIG_MAGIC == 0x5A1EC0F6
    assert harness.CMD_SET_RTU_STATE == 0x80002009 and harness.MT_MAIN_LOOP == -3000
