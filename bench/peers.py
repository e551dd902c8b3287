#!/usr/bin/env python3
"""Every project/peer pair of the benches in one interleaved run, one table.

Each pair's load script runs one round per call (`--round-json`: the project,
then its peer, on the same CPUs) and prints one JSON line per figure. This
script calls every script once a round, round after round (so a noisy spell
hits every pair alike), pins each call with `taskset -c CPUS`, and prints
the medians and ranges of the project, the peer and their ratio beside the
goal. The scripts' programs and environment come from their CTest entries
in the build folder (`ctest --show-only=json-v1`), so a pair runs here
exactly as its smoke entry does, only longer.

  bench/peers.py [--build build] [--cpus 0,1] [--rounds 5] [--only NAME]
                 [--short] [--save FILE]
  bench/peers.py --markdown [FILE]

`--short` keeps the smoke entries' own lengths (the CTest entry
`peers_smoke` runs one short round). Prints "peers done"; judges nothing:
a pair that fails or prints no figure is named in the table and the run
goes on. A run keeps its figures, each pair's rounds and their medians, in
FILE (`<build>/peers-results.json` by default); `--markdown` runs nothing
and prints the table and the per-pair lines of such a file as markdown, by
default of bench/peers-results.json, the run bench/README.md reports."""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

STORED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers-results.json")

# CTest entry of the script, the arguments a full round adds, the smoke arguments it drops, the bound of
# one call in seconds.
PAIRS = [
    ("unit_memory_smoke", ["--channels", "99", "--rtus", "10", "--seconds", "10"], ["--maps"], 900),
    ("uff_load_smoke", ["--objects", "10000"], [], 600),
    ("dbm_load_smoke", ["--seconds", "0.2", "--slices", "5"], [], 300),
    ("mqtt_load_smoke", ["--count", "20000", "--no-mosquitto-pub"], [], 600),
    ("spb_bridge_load_smoke", ["--seconds", "5"], [], 300),
    ("s7_load_smoke", ["--count", "5000", "--seconds", "3"], [], 300),
    ("modbus_peer_load_smoke", ["--polls", "20000", "--seconds", "2"], ["--smoke"], 600),
    ("pod_forward_load_smoke", ["--seconds", "1", "--slices", "5"], [], 300),
    ("pod_copy_load_smoke", ["--seconds", "1", "--slices", "5"], [], 300),
    ("pod_rbe_load_smoke", ["--messages", "200", "--slices", "3", "--sweep", "1,5,9,10,11,12,15,20,40"], [], 300),
    ("plc_download_load_smoke", ["--slices", "5", "--size", "65536"], [], 300),
    ("plc_modbus_load_smoke", ["--polls", "30"], [], 300),
    ("plc_library_load_smoke", ["--seconds", "2"], [], 300),
    ("plc_xml_load_smoke", ["--runs", "15"], [], 300),
    ("plc_report_load_smoke", ["--seconds", "2"], [], 300),
    ("automation_report_load_smoke", ["--reports", "500", "--passes", "120", "--slices", "10"], [], 300),
    ("automation_subscription_load_smoke", ["--messages", "3000"], [], 300),
    ("cmux_throughput_smoke", ["--size", "1048576", "--idle", "60"], [], 400),
]


def ctest_entries(build):
    r = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise SystemExit(f"ctest --show-only failed in {build}: {r.stderr.strip()}")
    entries = {}
    for t in json.loads(r.stdout).get("tests", []):
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        entries[t["name"]] = {
            "command": t.get("command", []),
            "env": props.get("ENVIRONMENT", []),
            "cwd": props.get("WORKING_DIRECTORY", build),
        }
    return entries


def figures(stdout):
    out = []
    for line in stdout.splitlines():
        line = line.strip()
        if not line.startswith('{"pair":'):
            continue
        try:
            fig = json.loads(line)
        except json.JSONDecodeError:
            continue
        if isinstance(fig, dict) and isinstance(fig.get("pair"), str):
            out.append(fig)
    return out


def run_round(entry, extra, drop, cpus, bound):
    env = dict(os.environ)
    for kv in entry["env"]:
        k, _, v = kv.partition("=")
        env[k] = v
    command = [a for a in entry["command"] if a not in drop]
    if "--round-json" not in command:
        command.append("--round-json")
    cmd = ["taskset", "-c", cpus] + command + extra
    proc = subprocess.Popen(cmd, cwd=entry["cwd"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        out, err = "", ""
    finally:
        # the script's own children (units, brokers, peers) go with it
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if proc.returncode is None:
            proc.wait()
    figs = figures(out)
    if proc.returncode == -signal.SIGKILL and not out:
        return figs, f"timed out after {bound} s"
    if proc.returncode != 0:
        tail = (err.strip().splitlines() or ["(no output)"])[-1]
        return figs, f"exit {proc.returncode}: {tail}"
    if not figs:
        return figs, "printed no figure"
    return figs, None


def num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def spread(values):
    vals = [v for v in values if num(v)]
    if not vals:
        return None, None, None
    return statistics.median(vals), min(vals), max(vals)


def fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def summary(values):
    """[median] of one value, [median, low, high] of more, [] of none."""
    med, lo, hi = spread(values)
    if med is None:
        return []
    return [med] if len([v for v in values if num(v)]) == 1 else [med, lo, hi]


def met(fig, rounds):
    key = "ratio" if fig.get("goal_on") == "ratio" else "project"
    med, _, _ = spread([r.get(key) for r in rounds])
    goal = fig.get("goal")
    if med is None or not num(goal):
        return "-"
    ok = med >= goal if fig.get("better") == "higher" else med <= goal
    return "yes" if ok else "no"


def summarize(results, order, failures, meta):
    """What a run keeps: per figure its rounds, their medians and ranges and
    the verdict on the unrounded medians, so the table comes back from the
    file alone."""
    figs = []
    for name in order:
        rounds = results[name]
        last = rounds[-1]
        figs.append({"pair": name, "project": summary([r.get("project") for r in rounds]),
                     "peer_name": last.get("peer_name"), "peer": summary([r.get("peer") for r in rounds]),
                     "ratio": summary([r.get("ratio") for r in rounds]), "goal": last.get("goal"),
                     "goal_on": last.get("goal_on"), "better": last.get("better"), "met": met(last, rounds),
                     "detail": last.get("detail"), "rounds": rounds})
    return {"run": meta, "figures": figs, "failures": [list(f) for f in failures]}


def cell(s):
    if not s:
        return "-"
    return fmt(s[0]) if len(s) == 1 else f"{fmt(s[0])} ({fmt(s[1])}-{fmt(s[2])})"


def goal_text(fig):
    goal = fig.get("goal")
    if not num(goal):
        return "-"
    sign = ">=" if fig.get("better") == "higher" else "<="
    what = "ratio" if fig.get("goal_on") == "ratio" else "figure"
    return f"{what} {sign} {fmt(goal)}"


def label(fig):
    return fig["pair"] + (f" ({fig['note']})" if fig.get("note") else "")


def table(kept, markdown):
    head = ["figure", "project", "peer", "peer figure", "ratio", "goal", "met"]
    rows = []
    for fig in kept["figures"]:
        rows.append([label(fig), cell(fig.get("project")), str(fig.get("peer_name") or "-"), cell(fig.get("peer")),
                     cell(fig.get("ratio")), goal_text(fig), fig.get("met") or "-"])
    for test, why in kept.get("failures", []):
        rows.append([test, "-", "-", "-", "-", "-", why])
    lines = []
    if markdown:
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "---|" * len(head))
        lines += ["| " + " | ".join(r) + " |" for r in rows]
    else:
        widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
        for r in [head] + rows:
            lines.append("  ".join(str(x).ljust(w) for x, w in zip(r, widths)).rstrip())
    details = [f"{fig['pair']}: {fig['detail']}" for fig in kept["figures"] if fig.get("detail")]
    return "\n".join(lines), details


def markdown(kept):
    """The table and the per-pair lines as bench/README.md shows them."""
    text, details = table(kept, True)
    if details:
        text += "\n\nFrom the same run, per pair:\n\n" + "\n".join("- " + d for d in details)
    return text


def kept_figure(f):
    """A figure as summarize() writes it: a name, numbers for the goal and
    the cells, each cell a median alone or with its range."""
    if not isinstance(f, dict) or not isinstance(f.get("pair"), str) or not num(f.get("goal") or 0):
        return False
    cells = [f.get(k, []) for k in ("project", "peer", "ratio")]
    return all(isinstance(c, list) and len(c) in (0, 1, 3) and all(num(v) for v in c) for c in cells)


def load(path):
    try:
        with open(path) as f:
            kept = json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        raise SystemExit(f"{path}: no results to print ({e})")
    failures = kept.get("failures", []) if isinstance(kept, dict) else None
    if not isinstance(kept, dict) or not isinstance(kept.get("figures"), list) \
            or not all(kept_figure(f) for f in kept["figures"]) or not isinstance(failures, list) \
            or not all(isinstance(x, list) and len(x) == 2 for x in failures):
        raise SystemExit(f"{path}: not a results file of bench/peers.py")
    return kept


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", action="append", default=[], help="CTest entry of a pair (repeatable)")
    ap.add_argument("--short", action="store_true", help="the smoke entries' own lengths")
    ap.add_argument("--save", help="where the run keeps its figures (default <build>/peers-results.json)")
    ap.add_argument("--markdown", nargs="?", const=STORED, metavar="FILE",
                    help="print a kept run's table as markdown, running nothing (default %(const)s)")
    args = ap.parse_args()
    if args.markdown:
        print(markdown(load(args.markdown)))
        return
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    if not shutil.which("taskset"):
        raise SystemExit("taskset is missing (util-linux)")
    build = os.path.abspath(args.build)
    entries = ctest_entries(build)
    pairs = [p for p in PAIRS if not args.only or p[0] in args.only]
    unknown = set(args.only) - {p[0] for p in PAIRS}
    if unknown:
        raise SystemExit(f"no such pair: {', '.join(sorted(unknown))}")

    results, order, failures = {}, [], []
    missing = [p[0] for p in pairs if p[0] not in entries]
    failures += [(m, "not built here") for m in missing]
    pairs = [p for p in pairs if p[0] in entries]
    started = time.monotonic()
    for rnd in range(1, args.rounds + 1):
        for test, extra, drop, bound in pairs:
            t0 = time.monotonic()
            figs, why = run_round(entries[test], [] if args.short else extra, [] if args.short else drop,
                                  args.cpus, bound)
            print(f"round {rnd} {test}: {len(figs)} figures in {time.monotonic() - t0:.0f} s"
                  + (f" ({why})" if why else ""), file=sys.stderr, flush=True)
            if why and (test, why) not in failures:
                failures.append((test, why))
            for f in figs:
                if f["pair"] not in results:
                    results[f["pair"]] = []
                    order.append(f["pair"])
                results[f["pair"]].append(f)

    meta = f"{args.rounds} interleaved rounds on CPUs {args.cpus}, medians (ranges), {time.monotonic() - started:.0f} s"
    kept = summarize(results, order, failures, meta + time.strftime(", %Y-%m-%d"))
    text, details = table(kept, False)
    print(meta)
    print(text)
    for d in details:
        print("  " + d)
    save = args.save or os.path.join(build, "peers-results.json")
    try:
        with open(save + ".tmp", "w") as f:
            json.dump(kept, f, indent=1)
            f.write("\n")
        os.replace(save + ".tmp", save)
        print(f"figures kept in {save}")
    except OSError as e:
        print(f"figures not kept: {e}", file=sys.stderr)
    print("peers done")


if __name__ == "__main__":
    main()
