#!/usr/bin/env bash
# kvt-tool scale against the scale simulator: the scale is found by its USB identity in a
# temporary KVT_PORTS_DIR, each subcommand gives what the simulator holds, and without a
# scale the tool says so in one line and exits with 1.
#   kvt-tool-scale-test.sh KVT_TOOL KVT_SCALE_SIM SOURCE_ROOT
set -uo pipefail
tool="$1"
simulator="$2"
root="$3"
work=$(mktemp -d)
sim=
trap '[[ -n $sim ]] && { kill "$sim"; wait "$sim"; } 2>/dev/null; rm -rf "$work"' EXIT
export KVT_PORTS_DIR="$work/ports.d"
export XDG_STATE_HOME="$work/state"  # the tool's log files stay here
mkdir -p "$KVT_PORTS_DIR"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# One line to the simulator's control socket, and its reply (read whole: grep -q in a pipe
# may close it before the writer is done).
control() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
print(next(l for l in s.makefile() if not l.startswith("EVENT ")))' "$work/ctl" "$1"
}

cat >"$work/live.json" <<'JSON'
{"events": [
  {"delay": 50, "packet": "display"},
  {"delay": 50, "packet": "line", "type": "Coin", "currency": "EUR", "denomination": 0.50, "count": 40, "version": 1},
  {"delay": 50, "packet": "refbank", "reference": 1203, "bank": 3, "currency": "EUR"}]}
JSON

"$simulator" --fast --counts "$root/resources/sim/counts-sample.json" --live-script "$work/live.json" \
  --control "$work/ctl" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.1; done
[[ -s $work/sim.out ]] || { echo "FAIL: the simulator did not start: $(cat "$work/sim.err")"; exit 1; }

# info, display, machine data
"$tool" scale info --json >"$work/info.json" || fail "info exit code $?"
python3 - "$work/info.json" "$(head -1 "$work/sim.out")" <<'PY' || fail "info --json: $(cat "$work/info.json")"
import json, sys
info = json.load(open(sys.argv[1]))
assert list(info) == ["device_code", "protocol_mode", "software_version", "weight_table_version", "hardware_id", "port"], info
assert info["device_code"] == 4720 and info["hardware_id"] == 4720, info
assert info["protocol_mode"] == "pm4720" and info["software_version"] == "2.02", info
assert info["weight_table_version"] == "2024-03-15 09:00:00", info
assert info["port"] == sys.argv[2], info
PY
"$tool" scale info | grep -qx "software_version: 2.02" || fail "info as text"
"$tool" scale display --json | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert list(d) == ["count", "value", "message", "total", "currency", "item_type"], d
assert d["message"] == "READY" and d["currency"] == "EUR", d' || fail "display --json"
"$tool" scale machine-data | grep -qx "stored_counts: 3" || fail "machine-data: three stored counts"

# counts: every stored one, and one slot, as count datasets
"$tool" scale counts --json >"$work/counts.json" || fail "counts exit code $?"
python3 - "$work/counts.json" <<'PY' || fail "counts --json: $(head -c 400 "$work/counts.json")"
import json, sys
counts = json.load(open(sys.argv[1]))
assert [c["slot"] for c in counts] == [0, 1, 2], [c["slot"] for c in counts]
for c in counts:
    ds = c["count"]
    assert ds["name"] == "Count", ds["name"]
    assert [f["name"] for f in ds["fields"]][:3] == ["ID", "Name", "Typ"], ds["fields"]
    ids = [r[0] for r in ds["records"]]
    assert ids[:4] == [-1, -2, -3, -4] and len(ids) > 4, ids
first = {r[0]: r for r in counts[0]["count"]["records"]}
assert first[-2][5] == 1201, first[-2]  # the reference of the first sample count
PY
"$tool" scale counts --slot 2 >"$work/slot.txt" || fail "counts --slot 2 exit code $?"
[[ $(head -1 "$work/slot.txt") == "Slot 2:" ]] || fail "counts --slot 2: $(head -3 "$work/slot.txt")"

# live: one JSON line per response
"$tool" scale live --seconds 1.5 >"$work/live.out" || fail "live exit code $?"
python3 - "$work/live.out" <<'PY' || fail "live: $(cat "$work/live.out")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert [l["command"] for l in lines] == ["cmdDisplay", "cmdCountLine", "cmdRefBank"], lines
assert all(l["state"] == "csSuccess" for l in lines), lines
assert lines[1]["denomination"] == 50 and lines[1]["count"] == 40 and lines[1]["currency"] == "EUR", lines[1]
assert lines[2]["reference"] == 1203 and lines[2]["bank"] == 3, lines[2]
PY

# weights: the image as the scale holds it, the table file and JSON
"$tool" scale weights --out "$work/table.bin" >/dev/null || fail "weights .bin exit code $?"
cmp -s "$work/table.bin" "$root/resources/sim/weight-table-4720.bin" || fail "the downloaded image differs"
"$tool" scale weights --out "$work/table.mds" --json >"$work/weights.json" || fail "weights .mds exit code $?"
grep -q '"denominations": 27' "$work/weights.json" || fail "weights --json: $(cat "$work/weights.json")"
"$tool" weights convert "$work/table.mds" "$work/again.bin" --model 4720 || fail "convert the downloaded table"
cmp -s "$work/again.bin" "$root/resources/sim/weight-table-4720.bin" || fail "the downloaded table rebuilds another image"
"$tool" scale weights --out "$work/table.json" >/dev/null || fail "weights .json exit code $?"
"$tool" weights show "$work/table.json" >"$work/show.txt" || fail "weights show of the JSON: exit code $?"
grep -q '^Region "  EUROPE", dated 2024-03-15 09:00:00, 27 denominations$' "$work/show.txt" \
  || fail "weights .json: $(head -1 "$work/show.txt")"

# progress: one line per read on stderr, the output unchanged
"$tool" scale counts --slot 1 --progress >"$work/progress.out" 2>"$work/progress.err" || fail "counts --progress exit code $?"
[[ $(head -1 "$work/progress.out") == "Slot 1:" ]] || fail "counts --progress: $(head -3 "$work/progress.out")"
[[ $(grep -c "kvt-tool: the count download: [0-4]/5 reads" "$work/progress.err") -eq 5 ]] \
  || fail "counts --progress: $(cat "$work/progress.err")"

# Ctrl+C cancels a download: the scale drops the reply to its first read, the tool has
# reported that read, and SIGINT ends it with the download cancelled
reply=$(control "fault drop-reply cmd=read count=1")
[[ $reply == OK* ]] || fail "fault drop-reply: $reply"
"$tool" scale weights --out "$work/cancelled.bin" --progress >/dev/null 2>"$work/cancel.err" &
download=$!
for _ in $(seq 100); do grep -q "0/" "$work/cancel.err" && break; sleep 0.1; done
kill -INT "$download"
wait "$download"
rc=$?
[[ $rc -eq 1 ]] || fail "cancelled download: exit code $rc"
grep -q "the weight-table download cancelled" "$work/cancel.err" || fail "cancelled download: $(cat "$work/cancel.err")"
[[ -e $work/cancelled.bin ]] && fail "a cancelled download wrote its file"

# simple commands, each answered csSuccess
for command in lock unlock clear-current "key OK"; do
  # shellcheck disable=SC2086
  "$tool" scale $command | grep -qx "state: csSuccess" || fail "$command"
done
"$tool" scale key NOSUCHKEY >/dev/null 2>"$work/key.err" && fail "an unknown key is accepted"
grep -q "unknown key: NOSUCHKEY" "$work/key.err" || fail "unknown key: $(cat "$work/key.err")"
"$tool" scale clear-count >/dev/null || fail "clear-count"
"$tool" scale machine-data | grep -qx "stored_counts: 0" || fail "clear-count did not reach the scale"
"$tool" scale counts --json | python3 -c 'import json, sys; assert json.load(sys.stdin) == []' \
  || fail "counts after clear-count"

# reset: answered once the restarted scale is back
"$tool" scale reset --json >"$work/reset.json" || fail "reset exit code $?"
grep -q '"state": "csSuccess"' "$work/reset.json" || fail "reset: $(cat "$work/reset.json")"
"$tool" scale info | grep -qx "device_code: 4720" || fail "info after the reset"

# a weight table without a date (six zero bytes): info still answers, with no table date
reply=$(control "poke 0x7FF8 00 00 00 00 00 00")
[[ $reply == OK* ]] || fail "poke the table date: $reply"
"$tool" scale info --json >"$work/undated.json" 2>"$work/undated.err" || fail "info of an undated table: $(cat "$work/undated.err")"
grep -q '"weight_table_version": ""' "$work/undated.json" || fail "info of an undated table: $(cat "$work/undated.json")"

# no scale: one line and exit code 1
kill "$sim"; wait "$sim" 2>/dev/null; sim=
"$tool" scale info --timeout 1 >/dev/null 2>"$work/none.err"
rc=$?
[[ $rc -eq 1 ]] || fail "no scale: exit code $rc"
[[ $(wc -l <"$work/none.err") -eq 1 ]] && grep -q "no scale answered within 1 s" "$work/none.err" \
  || fail "no scale: $(cat "$work/none.err")"

[[ $failures -eq 0 ]] && echo "kvt-tool scale: all checks passed"
exit $((failures > 0))
