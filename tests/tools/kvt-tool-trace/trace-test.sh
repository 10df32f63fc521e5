#!/usr/bin/env bash
# Protocol traces of kvt-tool and their replay by kvt-scale-sim.
#   trace-test.sh KVT_TOOL KVT_SCALE_SIM KVT_COUNTER_SIM SOURCE_ROOT
set -uo pipefail
tool="$1"
scale_sim="$2"
counter_sim="$3"
root="$4"
work=$(mktemp -d)
sim=
trap '[[ -n $sim ]] && { kill "$sim"; wait "$sim"; } 2>/dev/null; rm -rf "$work"' EXIT
export KVT_PORTS_DIR="$work/ports.d"
export XDG_STATE_HOME="$work/state"
mkdir -p "$KVT_PORTS_DIR"
source "${BASH_SOURCE%/*}/../tool-test-helpers.sh"

# start_sim PROGRAM ARGS...: the simulator in the background, its device path in $device.
start_sim() {
  "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim=$!
  for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.1; done
  device=$(head -1 "$work/sim.out")
  [[ -n $device ]] || { echo "FAIL: $1 did not start: $(cat "$work/sim.err")"; exit 1; }
}
stop_sim() {
  kill "$sim"
  wait "$sim" 2>/dev/null
  sim=
}

# ---- the scale: a download recorded, then replayed by a simulator that holds no counts
start_sim "$scale_sim" --fast --counts "$root/resources/sim/counts-sample.json"
"$tool" scale counts --json --trace "$work/counts.trace" >"$work/recorded.json" || fail "recorded download: exit code $?"
stop_sim
python3 - "$work/counts.trace" "$device" <<'PY' || fail "the scale's trace: $(head -c 2000 "$work/counts.trace")"
import re, sys
lines = open(sys.argv[1]).read().split("\n")
assert lines[0] == "# KVT protocol trace 1", lines[0]
assert any(l.startswith("# program kvt-tool ") for l in lines), lines[:8]
assert "# reason kvt-tool scale counts done" in lines, lines[:8]
assert "# masked no" in lines, lines[:8]
assert "[scale]" in lines and "[counter]" not in lines
chunk = re.compile(r"^\+\d+\.\d{3} ([<>] [0-9A-F]{2}( [0-9A-F]{2})*|# .+)$")
body = lines[lines.index("[scale]") + 1:]
bad = [l for l in body if l and not chunk.match(l)]
assert not bad, bad[:3]
assert body[0].split(" ", 2)[1:] == ["#", "connected " + sys.argv[2] + body[0].split(sys.argv[2], 1)[1]], body[0]
requests = [l for l in body if " > " in l]
# (a stop of the live count may come first, depending on when the port opened)
assert any(r.split(" > ")[1].startswith("24 4D 53") for r in requests), requests[:3]
# three counts of a 1044-byte block each, in 247-byte reads answered as 259 bytes
replies = sum(len(l.split(" < ")[1].split()) for l in body if " < " in l)
assert replies > 3 * 1044, replies
times = [float(l.split(" ")[0]) for l in body if l]
assert times == sorted(times), "times go back"
PY

start_sim "$scale_sim" --fast --table none --replay "$work/counts.trace" --control "$work/ctl"
"$tool" scale counts --json >"$work/replayed.json" || fail "replayed download: exit code $? $(cat "$work/sim.err")"
cmp -s "$work/recorded.json" "$work/replayed.json" || fail "the replay gave other counts: $(diff "$work/recorded.json" "$work/replayed.json" | head -5)"
# The recording is used up: a request it does not hold any more is named and left unanswered.
"$tool" scale info --timeout 2 >/dev/null 2>&1 && fail "a used-up replay answered"
python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"history\n")
print(next(l for l in s.makefile() if not l.startswith("EVENT ")).strip())' "$work/ctl" >"$work/history"
grep -q "differs from the recording" "$work/history" || fail "no request named as differing: $(cut -c1-400 "$work/history")"
stop_sim

# A trace that cannot be read is refused at start.
printf '[scale]\n+0.1 > ZZ\n' >"$work/bad.trace"
"$scale_sim" --fast --no-declare --replay "$work/bad.trace" >/dev/null 2>"$work/bad.err"
rc=$?
[[ $rc -eq 1 ]] || fail "a bad trace: exit code $rc"
grep -q "trace line 2" "$work/bad.err" || fail "a bad trace: $(cat "$work/bad.err")"

# ---- the counter: the printed bytes, exactly, in the counter's section
start_sim "$counter_sim" --fast --model 3680 --control "$work/cctl"
"$tool" counter listen --count 1 --json --trace "$work/counter.trace" >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
for _ in $(seq 100); do grep -q '"event":"connected"' "$work/listen.out" 2>/dev/null && break; sleep 0.1; done
python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"print\n")
print(next(l for l in s.makefile() if not l.startswith("EVENT ")).strip())' "$work/cctl" >/dev/null
for _ in $(seq 150); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
wait "$listener" || fail "counter listen: exit code $? $(cat "$work/listen.err")"
stop_sim
"$counter_sim" --model 3680 --dump >"$work/printed.prn" || fail "counter-sim --dump: exit code $?"
python3 - "$work/counter.trace" "$work/printed.prn" <<'PY' || fail "the counter's trace: $(head -c 1500 "$work/counter.trace")"
import sys
lines = open(sys.argv[1]).read().split("\n")
assert "[counter]" in lines and "[scale]" not in lines
body = lines[lines.index("[counter]") + 1:]
received = bytes.fromhex(" ".join(l.split(" < ")[1] for l in body if " < " in l))
assert received == open(sys.argv[2], "rb").read(), received[:80]
PY

[[ $failures -eq 0 ]] && echo "trace test passed"
exit $((failures > 0))
