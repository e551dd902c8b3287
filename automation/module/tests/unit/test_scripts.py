"""Logic scripts of type-99 rows in a whole unit: the scripts come from
the unit description (compiled into bash.NNN), each line's result is PUT
into a point of its own and read back with gwtool, ProcScript.txt is read
after a CALL, and a jump ends a pass that the next one resumes after the
label."""
import pytest

from saltrune_test.commands import CMD_SET_DIAG, MT_CONTROL
from saltrune_test.harness import wait_until
from saltrune_test.report_unit import CHANNEL, RTU, ReportSite
from saltrune_test.unit import build_tree

TEXT_RTU = 6
REAL_POINT, REAL_VALUE = 40122, 2.75
TEXT_POINT = 40131

# (script line, point that receives its result, value expected there)
TABLE = [
    ("5 =VAR1", None, None),
    ("40101 VAR1 PUT", 40101, 5),
    ("40102 10 0 / 1 + PUT", 40102, 1),        # the quotient is 0
    ("40103 ERROR PUT", 40103, -99),
    ("0 =ERROR", None, None),
    ("40104 -7 2 / PUT", 40104, -3),           # toward zero
    ("40105 7 2 / PUT", 40105, 3),
    ("1.5^0 =FBUF0", None, None),
    ("40121 7 PUT", 40121, 7),                 # a REAL32 point takes 7.0
    ("40122 GET =FBUF2", None, None),
    ("40106 40122 GET PUT", 40106, 2),         # without =FBUF the value is truncated
    ("COPY =VAR7", None, None),
    ("40107 VAR7 PUT", 40107, 10),
    ("40108 10 DIFF PUT", 40108, 0),
    ("7 =MBUF3", None, None),
    ("40109 10 DIFF PUT", 40109, -1),
    ("0 =MBUF3", None, None),
    ("40110 5 INHIBTST PUT", 40110, -1),       # the row's Test is >=5
    ("40111 4 INHIBTST PUT", 40111, 0),
    ("40112 0 POLL PUT", 40112, -2),
    ("40113 ERROR PUT", 40113, -44),
    ("0 =ERROR", None, None),
    ("GETVAR1", None, None),                   # GET, V skipped, AR1 no keyword
    ("..false.. CALL =VAR8", None, None),
    ("40114 VAR8 PUT", 40114, 256),            # the literal ran: its exit status
]
JUMP = ["VAR1 1 + =VAR1", "40115 VAR1 PUT", "1 LABEL_2", "40116 VAR1 PUT", "LABEL_2: VAR2 1 + =VAR2",
        "40117 VAR2 PUT"]
TEXT_CALL = ["40131 GET CALL =VAR1", "40101 VAR1 PUT"]


def automation():
    rows = [{"Ch": CHANNEL, "Rtu": RTU, "Typ": 99, "RPN-Ndx": 1, "Test": ">=5"},
            {"Ch": CHANNEL, "Rtu": TEXT_RTU, "Typ": 99, "RPN-Ndx": 2},
            {"Ch": CHANNEL, "Rtu": RTU, "Typ": 99, "RPN-Ndx": 3}]
    scripts = [{"number": 1, "name": "table", "lines": [l for l, _, _ in TABLE]},
               {"number": 2, "name": "text call", "lines": TEXT_CALL},
               {"number": 3, "name": "jump", "lines": JUMP}]
    return {"pace_ms": 1000, "rows": rows, "reports": [], "scripts": scripts}


@pytest.fixture(scope="module")
def site():
    extra = {RTU: [{"type": "SINT32", "count": 20, "at": 40101}, {"type": "REAL32", "count": 2, "at": 40121}],
             TEXT_RTU: [{"type": "SINT32", "count": 2, "at": 40101}, {"type": "TEXT32", "count": 1, "at": TEXT_POINT}]}
    s = ReportSite(build_tree(), automation(), {RTU: [0] * 8, TEXT_RTU: [0] * 8}, names={TEXT_RTU: "PUMP6"},
                   registers=8, extra_points=extra)
    try:
        s.start()
        r = s.unit.ask(s.queue(), CMD_SET_DIAG, bytes([5, 0, 0, 0]), MT_CONTROL)
        assert r is not None, s.log()
        assert s.gw(RTU, "WV_DBM", REAL_POINT, "REAL32", REAL_VALUE) == ""
        assert s.gw(TEXT_RTU, "WV_DBM", TEXT_POINT, "TEXT32", "false") == ""
    except BaseException:
        print(s.log(20000))
        s.close()
        raise
    yield s
    stopped, _ = s.close()
    assert stopped, "processes of the unit outlived the stop"


def points(site, rtu, addresses):
    """Point values by address as gwtool lists them."""
    out = {}
    for line in site.gw(rtu, "RC_LIST", *addresses).splitlines():
        addr, _, value = [f.strip() for f in line.split(",")[:3]]
        out[int(addr)] = float(value)
    return out


def test_each_line_leaves_its_result_in_its_point(site):
    want = {p: v for _, p, v in TABLE if p is not None}
    ok = wait_until(lambda: points(site, RTU, sorted(want)) == want, 30, step=0.5)
    assert ok, (points(site, RTU, sorted(want)), want, site.log())
    assert site.wait_log("ERR: Unknown 'A' command", 5), site.log()


def read_proc_script(site):
    try:
        with open(site.path("/tmp/saltrune/ProcScript.txt")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_proc_script_after_a_call_of_a_literal(site):
    # Both script rows CALL; the table row's file names RTU 5 and has seen a pass before.
    def table_file():
        t = read_proc_script(site)
        return t if "RP_RTU=%d\n" % RTU in t and "VAR8=256\n" in t else None

    # The other row's CALL rewrites the file: the text is kept as it was seen.
    seen = []
    assert wait_until(lambda: seen.append(table_file()) or seen[-1] is not None, 30, step=0.05), \
        (read_proc_script(site), site.log())
    lines = seen[-1].splitlines()
    assert len(lines) == 52, lines
    names = [l.split("=", 1)[0] for l in lines]
    assert names == (["RP_CHANNEL", "RP_RTU"] + ["%s%d" % (b, k) for b in ("VAR", "MBUF", "PBUF", "FBUF", "TIMER")
                                                for k in range(10)]), names
    values = dict(l.split("=", 1) for l in lines)
    assert values["RP_CHANNEL"] == str(CHANNEL) and values["VAR1"] == "5" and values["VAR7"] == "10"
    assert values["FBUF0"] == "1.5" and values["FBUF2"] == "2.75", values
    assert values["MBUF3"] == "0" and values["FBUF1"] == "0"


def test_a_call_after_get_of_a_text_point_runs_nothing(site):
    # The point holds "false": run, it would leave 256.
    assert wait_until(lambda: points(site, TEXT_RTU, [40101]) == {40101: -1}, 30, step=0.5), \
        (points(site, TEXT_RTU, [40101]), site.log())
    t = site.gw(TEXT_RTU, "RC_LIST", TEXT_POINT)
    assert "false" in t, t


def test_a_jump_ends_the_pass_and_the_next_resumes_after_the_label(site):
    def counts():
        p = points(site, RTU, [40115, 40116, 40117])
        return int(p[40115]), int(p[40116]), int(p[40117])

    assert wait_until(lambda: min(counts()[0], counts()[2]) >= 3, 30, step=0.5), (counts(), site.log())
    before, skipped, after = counts()
    # The line after the jump never ran; the passes alternate between the two halves.
    assert skipped == 0 and 0 <= before - after <= 1, (before, skipped, after)
    assert any("LABEL_x management" in l and l.endswith("Row=3") for l in site.log_lines()), site.log()
