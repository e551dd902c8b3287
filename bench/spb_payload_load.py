#!/usr/bin/env python3
"""Encode and decode of a 600-metric device birth certificate: our payload
helper (Google Benchmark, spb_payload_bench) beside node's sparkplug-payload
(bench/spb_payload_node.js) on the same payload, which spb_payload_tool
writes. Every run is bounded by a time-out.

Environment: SPB_PAYLOAD_TOOL, SPB_PAYLOAD_BENCH, SPARKPLUG_NODE_DIR.
Prints both figures per operation and "ratio x.xx (sparkplug-payload over
helper)" for encode and decode."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(args, timeout, env=None):
    r = subprocess.run(args, capture_output=True, timeout=timeout, env=env)
    if r.returncode != 0:
        sys.exit(f"{args[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    return r.stdout


def helper_figures(bench, min_time, timeout):
    """Microseconds per encode and per decode from the benchmark's JSON."""
    out = run([bench, "--benchmark_filter=BM_Spb(Encode|Decode)Dbirth600", "--benchmark_format=json",
               f"--benchmark_min_time={min_time}"], timeout)
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{b['name']}: {b.get('error_message')}")
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b.get("time_unit", "ns")]
        key = "encode_us" if "Encode" in b["name"] else "decode_us"
        figures[key] = b["real_time"] * scale
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--iterations", type=int, default=500, help="node calls per operation")
    ap.add_argument("--min-time", type=float, default=0.5, help="seconds per helper benchmark")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds for each run")
    a = ap.parse_args()
    tool = os.environ["SPB_PAYLOAD_TOOL"]
    bench = os.environ["SPB_PAYLOAD_BENCH"]
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        sys.exit("node is not installed")

    with tempfile.TemporaryDirectory(prefix="spb-load-") as d:
        path = os.path.join(d, "dbirth600.bin")
        with open(path, "wb") as f:
            f.write(run([tool, "sample", "dbirth600"], a.timeout))
        size = os.path.getsize(path)
        ours = helper_figures(bench, a.min_time, a.timeout)
        theirs = json.loads(run([node, os.path.join(HERE, "spb_payload_node.js"), path, str(a.iterations)],
                                a.timeout, env=dict(os.environ)))
    if theirs["metrics"] != 600:
        sys.exit(f"sparkplug-payload read {theirs['metrics']} metrics, not 600")
    print(f"device birth of 600 metrics: {size} bytes from the helper, "
          f"{theirs['encoded_bytes']} bytes from sparkplug-payload")
    for op in ("encode", "decode"):
        mine, other = ours[f"{op}_us"], theirs[f"{op}_us"]
        print(f"{op}: helper {mine:.1f} us, sparkplug-payload {other:.1f} us, "
              f"ratio {other / mine:.2f} (sparkplug-payload over helper)")


if __name__ == "__main__":
    main()
