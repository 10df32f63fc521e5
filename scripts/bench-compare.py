#!/usr/bin/env python3
"""Pairs each of our benchmarks with its peers in Google Benchmark JSON results and prints
one line per pair: row, ours, peer, ratio (ours / peer).

Pairing rule (docs/Benchmarks.md): a benchmark's function name ends in _<Side>, e.g.
BM_HashLookup_KVT and BM_HashLookup_StdUnorderedMap. The side KVT is ours (a few older
benchmarks say Ours); every other side is a peer. The row is the name without the side,
with the benchmark's arguments kept (BM_Caller/threads:2/manual_time), so ours and a peer
pair only when they ran with the same arguments. Pairs are taken within one results file
(one run of one executable). With repetitions, each side's value is the median of its
repetitions, and the ratio's range over the repetitions (repetition i of ours against
repetition i of the peer) is printed beside it.
"""
import argparse
import json
import re
import statistics
import sys

OURS = {"KVT", "Ours"}
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
NAME = re.compile(r"^(?P<row>.+)_(?P<side>[A-Za-z0-9]+)$")


def split(name):
    """('BM_Row/args', 'Side') of a benchmark name, or None when it names no side."""
    function, slash, arguments = name.partition("/")
    match = NAME.match(function)
    if not match:
        return None
    return match["row"] + slash + arguments, match["side"]


def value(run, args):
    if args.counter:
        return run.get(args.counter)
    time = run["cpu_time" if args.cpu else "real_time"]
    return time * UNIT_NS[run.get("time_unit", "ns")]


def show(v, args):
    if v is None:
        return "-"
    if args.counter:
        return f"{v:.4g}"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if v >= scale:
            return f"{v / scale:.3g} {unit}"
    return f"{v:.3g} ns"


def rows_of(path, args):
    """{row: {side: [values of the repetitions]}} of one results file."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for run in data.get("benchmarks", []):
        if run.get("run_type", "iteration") != "iteration" or run.get("error_occurred"):
            continue
        parts = split(run.get("run_name", run["name"]))
        v = value(run, args)
        if parts and v is not None:
            rows.setdefault(parts[0], {}).setdefault(parts[1], []).append(v)
    return rows, data.get("context", {})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", nargs="+", help="JSON files written with --benchmark_out")
    parser.add_argument("--counter", help="compare this counter instead of the time")
    parser.add_argument("--cpu", action="store_true", help="compare CPU time instead of wall time")
    parser.add_argument("--markdown", action="store_true", help="print the pairs as the rows of a Markdown table")
    args = parser.parse_args()
    what = f"counter {args.counter}" if args.counter else ("CPU time" if args.cpu else "wall time")
    print(f"# {what}; ratio = ours / peer (medians), range over the repetitions")
    for path in args.results:
        rows, context = rows_of(path, args)
        print(f"== {context.get('executable', path)}  ({context.get('date', '?')}, load {context.get('load_avg', '?')})")
        for row in sorted(rows):
            sides = rows[row]
            ours = next((s for s in sides if s in OURS), None)
            if ours is None:
                continue
            mine = sides[ours]
            peers = [s for s in sides if s not in OURS]
            if not peers:
                cells = [row, show(statistics.median(mine), args), "(no peer)"]
                print("| " + " | ".join(cells) + " | | |" if args.markdown else f"{cells[0]:<46} {cells[1]:>10}  {cells[2]}")
            for peer in sorted(peers):
                theirs = sides[peer]
                a, b = statistics.median(mine), statistics.median(theirs)
                ratio = f"{a / b:.2f}" if b else "-"
                each = [x / y for x, y in zip(mine, theirs) if y]
                spread = f"  [{min(each):.2f}-{max(each):.2f}] x{len(each)}" if len(each) > 1 else ""
                if args.markdown:
                    span = f"{min(each):.2f}-{max(each):.2f}" if each else "-"
                    print(f"| {row} | {show(a, args)} | {peer} {show(b, args)} | {ratio} | {span} |")
                else:
                    print(f"{row + ' ' + peer:<46} {show(a, args):>10} {show(b, args):>10}  {ratio}{spread}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
