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
holder=
trap '[[ -n $sim ]] && { kill "$sim"; wait "$sim"; } 2>/dev/null; [[ -n $holder ]] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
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
print(next(l for l in s.makefile() if not l.startswith("EVENT ")).strip())' "$work/ctl" "$1"
}

# hold_port PATH: another program holds the device with its exclusive lock until killed
# (its pid in $holder); returns once the lock is taken.
hold_port() {
  python3 "${BASH_SOURCE%/*}/../hold-port.py" "$1" >"$work/hold.out" &
  holder=$!
  for _ in $(seq 600); do [[ -s $work/hold.out ]] && break; sleep 0.1; done
}

# foreground COMMAND...: runs COMMAND with SIGINT at its default action, as a terminal's
# Ctrl+C finds it (a script's background job would ignore it).
foreground() {
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$@"
}

cat >"$work/live.json" <<'JSON'
{"events": [
  {"delay": 50, "packet": "display"},
  {"delay": 50, "packet": "line", "type": "Coin", "currency": "EUR", "denomination": 0.50, "count": 40, "version": 1},
  {"delay": 50, "packet": "refbank", "reference": 1203, "bank": 3, "currency": "EUR"}]}
JSON

# Declarations that lead nowhere come first by name: one left behind by a simulator that was
# killed (its process and its terminal are gone) and one written by hand whose device is
# gone. The scale search passes over both to the live scale.
"$simulator" --fast >"$work/killed.out" 2>/dev/null &
killed=$!
for _ in $(seq 600); do [[ -s $work/killed.out ]] && break; sleep 0.1; done
kill -KILL "$killed"
wait "$killed" 2>/dev/null
ls "$KVT_PORTS_DIR"/kvt-scale-sim-"$killed"-*.port >/dev/null 2>&1 || fail "the killed simulator left no declaration"
printf 'path=/dev/kvt-test-gone-bridge\nvid=04D8\npid=000A\n' >"$KVT_PORTS_DIR/0-bridge.port"

"$simulator" --fast --counts "$root/resources/sim/counts-sample.json" --live-script "$work/live.json" \
  --control "$work/ctl" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
for _ in $(seq 600); do [[ -s $work/sim.out ]] && break; sleep 0.1; done
[[ -s $work/sim.out ]] || { echo "FAIL: the simulator did not start: $(cat "$work/sim.err")"; exit 1; }

# info, display, machine data
"$tool" scale info --json >"$work/info.json" || fail "info exit code $?"
python3 - "$work/info.json" "$(head -1 "$work/sim.out")" <<'PY' || fail "info --json: $(cat "$work/info.json")"
import json, sys
info = json.load(open(sys.argv[1]))
assert list(info) == ["device_code", "protocol_mode", "software_version", "weight_table_version", "hardware_id", "port"], info
assert info["device_code"] == 4720 and info["hardware_id"] == 4720, info
assert info["protocol_mode"] == "pm4720" and info["software_version"] == "2.02", info
assert info["weight_table_version"].startswith("2024-03-15T09:00:00"), info
assert info["port"] == sys.argv[2], info
PY
"$tool" scale info | grep -qx "software_version: 2.02" || fail "info as text"
"$tool" scale display --json | python3 -c '
import json, sys
d = json.load(sys.stdin)
assert list(d) == ["count", "value", "message", "total", "currency", "item_type"], d
assert d["message"] == "READY" and d["currency"] == "EUR", d' || fail "display --json"
"$tool" scale machine-data | grep -qx "stored_counts: 3" || fail "machine-data: three stored counts"

# counts: every stored one, and one slot; the count datasets themselves with --raw
"$tool" scale counts --json >"$work/counts.json" || fail "counts exit code $?"
python3 - "$work/counts.json" <<'PY' || fail "counts --json: $(head -c 600 "$work/counts.json")"
import json, re, sys
counts = json.load(open(sys.argv[1]))
assert [c["slot"] for c in counts] == [0, 1, 2], [c["slot"] for c in counts]
assert all(list(c) == ["slot", "when", "currency", "reference", "bank", "total", "lines"] for c in counts), counts[0]
first = counts[0]
assert (first["currency"], first["reference"], first["bank"], first["total"]) == ("EUR", 1201, 3, 366165), first
assert re.fullmatch(r"2024-05-21T10:30:15[+-]\d\d:\d\d", first["when"]), first["when"]
coin = first["lines"][0]
assert coin == {"type": "Coin", "denom": 5, "count": 173, "package_count": 0, "value": 865, "version": 1}, coin
roll = first["lines"][3]
assert (roll["type"], roll["denom"], roll["package_count"], roll["count"], roll["value"]) == ("Roll", 50, 40, 3, 6000), roll
PY
"$tool" scale counts --raw --json >"$work/counts.json" || fail "counts --raw exit code $?"
python3 - "$work/counts.json" <<'PY' || fail "counts --raw --json: $(head -c 400 "$work/counts.json")"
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
"$tool" scale counts --slot 2 --raw >"$work/slot.txt" || fail "counts --slot 2 exit code $?"
[[ $(head -1 "$work/slot.txt") == "Slot 2:" ]] || fail "counts --slot 2 --raw: $(head -3 "$work/slot.txt")"
"$tool" scale counts >"$work/table.txt" || fail "counts as text: exit code $?"
grep -qE '^Slot 0: 2024-05-21 10:30:15, EUR, reference 1201, bank 0\.03$' "$work/table.txt" || fail "count head: $(head -3 "$work/table.txt")"
grep -qE '^  Coin +0\.05 +173 +8\.65$' "$work/table.txt" || fail "count line: $(head -5 "$work/table.txt")"
grep -qE '^  Roll +0\.50 +3 +40 +60\.00$' "$work/table.txt" || fail "package line: $(head -6 "$work/table.txt")"
grep -qE '^  TOTAL +328 +3661\.65$' "$work/table.txt" || fail "count total: $(cat "$work/table.txt")"
"$tool" scale counts --slot 5 >"$work/empty.out" 2>"$work/empty.err"
rc=$?
[[ $rc -eq 1 && ! -s $work/empty.out ]] || fail "counts --slot 5 of 3: exit code $rc, $(cat "$work/empty.out")"
grep -q "slot 5 is empty: the scale holds 3 counts (slots 0 to 2)" "$work/empty.err" || fail "empty slot: $(cat "$work/empty.err")"

# live: one JSON line per response
"$tool" scale live --seconds 1.5 >"$work/live.out" || fail "live exit code $?"
python3 - "$work/live.out" <<'PY' || fail "live: $(cat "$work/live.out")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert [l["command"] for l in lines] == ["cmdDisplay", "cmdCountLine", "cmdRefBank"], lines
assert all(l["state"] == "csSuccess" for l in lines), lines
assert lines[1]["denom"] == 50 and lines[1]["count"] == 40 and lines[1]["currency"] == "EUR", lines[1]
assert lines[2]["reference"] == 1203 and lines[2]["bank"] == 3, lines[2]
PY

# live: how it ends. Each row starts a live count meant to run for a minute and, once the
# script's three packets are printed, ends it: Ctrl+C stops the count on the scale (exit 0,
# nothing on stderr); an error packet, a packet of an unknown kind and the cable pulled end
# it with one line on stderr and exit code 1. The end never shows as one more packet line.
while IFS='|' read -r name rc reason; do
  # The three packets, played once at the next start (the control's live script replaces
  # the repeating one); "armed" also says that no live count runs.
  reply=$(control "live $work/live.json")
  [[ $reply == "OK armed" ]] || fail "live $name: the script was not armed: $reply"
  foreground "$tool" scale live --seconds 60 >"$work/end.out" 2>"$work/end.err" </dev/null &
  live=$!
  for _ in $(seq 600); do [[ $(wc -l <"$work/end.out") -ge 3 ]] && break; sleep 0.1; done
  case $name in
    interrupted) kill -INT "$live" ;;
    error) control 'live {"events": [{"packet": "error", "code": 515}]}' >/dev/null ;;
    unknown)
      control "fault unknown-live-header cmd=packet count=1" >/dev/null
      control 'live {"events": [{"packet": "display"}]}' >/dev/null
      ;;
    unplugged) control unplug >/dev/null ;;
  esac
  wait "$live"
  got=$?
  [[ $got -eq $rc ]] || fail "live $name: exit code $got, expected $rc: $(cat "$work/end.err")"
  if [[ -z $reason ]]; then
    [[ ! -s $work/end.err ]] || fail "live $name: $(cat "$work/end.err")"
  else
    [[ $(wc -l <"$work/end.err") -eq 1 ]] && grep -qF "$reason" "$work/end.err" || fail "live $name: $(cat "$work/end.err")"
  fi
  python3 - "$work/end.out" <<'PY' || fail "live $name: $(cat "$work/end.out")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert [(l["command"], l["state"]) for l in lines] == [(c, "csSuccess") for c in ("cmdDisplay", "cmdCountLine", "cmdRefBank")], lines
PY
  # The tool waits for the stop's acknowledgement before it exits. (The next tool's
  # connection stops a live count that an unknown packet or the unplugging left behind.)
  if [[ $name == interrupted ]]; then
    [[ $(control status) == *live=no* ]] || fail "live $name: the scale still counts live: $(control status)"
  fi
  [[ $name == unplugged ]] && control plug >/dev/null
done <<'ROWS'
interrupted|0|
error|1|the scale ended the live count with error 515 (0x0203)
unplugged|1|the live count ended: the scale was disconnected
unknown|1|the live count ended: the scale sent a packet of an unknown kind
ROWS

# A scale port that cannot be opened is named with the reason: another program holds it,
# or (unless root, whom permissions do not stop) the user may not open it.
device=$(control path)
device=${device#OK }
hold_port "$device"
"$tool" scale info --timeout 1 >/dev/null 2>"$work/busy.err"
rc=$?
kill "$holder"; wait "$holder" 2>/dev/null
[[ $rc -eq 1 && $(wc -l <"$work/busy.err") -eq 1 ]] || fail "busy port: exit code $rc, $(cat "$work/busy.err")"
grep -qF "the scale's port $device cannot be opened: it is in use by another program" "$work/busy.err" \
  || fail "busy port: $(cat "$work/busy.err")"
if [[ $(id -u) -ne 0 ]]; then
  chmod 000 "$device"
  "$tool" scale info --timeout 1 >/dev/null 2>"$work/denied.err"
  rc=$?
  chmod 620 "$device"
  [[ $rc -eq 1 ]] || fail "port without permission: exit code $rc"
  grep -qF "the scale's port $device cannot be opened: permission denied" "$work/denied.err" \
    && grep -q "'dialout' group" "$work/denied.err" || fail "port without permission: $(cat "$work/denied.err")"
fi

# weights: the image as the scale holds it, the table file and JSON
"$tool" scale weights --out "$work/table.bin" >/dev/null || fail "weights .bin exit code $?"
cmp -s "$work/table.bin" "$root/resources/sim/weight-table-4720.bin" || fail "the downloaded image differs"
"$tool" scale weights --out "$work/table.mds" --json >"$work/weights.json" || fail "weights .mds exit code $?"
grep -q '"entries": 27' "$work/weights.json" || fail "weights --json: $(cat "$work/weights.json")"
"$tool" weights convert "$work/table.mds" "$work/again.bin" --model 4720 || fail "convert the downloaded table"
cmp -s "$work/again.bin" "$root/resources/sim/weight-table-4720.bin" || fail "the downloaded table rebuilds another image"
"$tool" scale weights --out "$work/table.json" >/dev/null || fail "weights .json exit code $?"
"$tool" weights show "$work/table.json" >"$work/show.txt" || fail "weights show of the JSON: exit code $?"
grep -q '^Region "  EUROPE", dated 2024-03-15 09:00:00, 27 denominations$' "$work/show.txt" \
  || fail "weights .json: $(head -1 "$work/show.txt")"

# A file that cannot be written is refused before anything is asked of the scale.
control "history clear" >/dev/null
"$tool" scale weights --out /nonexistent/dir/t.bin >/dev/null 2>"$work/out.err"
rc=$?
[[ $rc -eq 1 ]] || fail "weights into a missing directory: exit code $rc"
grep -q "/nonexistent/dir/t.bin: the directory /nonexistent/dir does not exist" "$work/out.err" || fail "missing directory: $(cat "$work/out.err")"
[[ $(control history) == "OK" ]] || fail "the scale was asked before the path was checked: $(control history)"

# Command-line errors exit with 2.
"$tool" scale info --timeout 0 >/dev/null 2>"$work/usage.err"
rc=$?
[[ $rc -eq 2 ]] || fail "--timeout 0: exit code $rc"
grep -q "must be greater than 0" "$work/usage.err" || fail "--timeout 0: $(cat "$work/usage.err")"


# progress: one line per read on stderr, the output unchanged
"$tool" scale counts --slot 1 --progress >"$work/progress.out" 2>"$work/progress.err" || fail "counts --progress exit code $?"
[[ $(head -1 "$work/progress.out") == "Slot 1: "* ]] || fail "counts --progress: $(head -3 "$work/progress.out")"
[[ $(grep -c "kvt-tool: the count download: [0-4]/5 reads" "$work/progress.err") -eq 5 ]] \
  || fail "counts --progress: $(cat "$work/progress.err")"

# Ctrl+C cancels a download: the scale drops the reply to its first read, the tool has
# reported that read, and SIGINT ends it with the download cancelled
reply=$(control "fault drop-reply cmd=read count=1")
[[ $reply == OK* ]] || fail "fault drop-reply: $reply"
"$tool" scale weights --out "$work/cancelled.bin" --progress >/dev/null 2>"$work/cancel.err" &
download=$!
for _ in $(seq 600); do grep -q "0/" "$work/cancel.err" && break; sleep 0.1; done
kill -INT "$download"
wait "$download"
rc=$?
[[ $rc -eq 1 ]] || fail "cancelled download: exit code $rc"
grep -q "the weight-table download cancelled" "$work/cancel.err" || fail "cancelled download: $(cat "$work/cancel.err")"
[[ -e $work/cancelled.bin ]] && fail "a cancelled download wrote its file"

# simple commands, each answered in words (the state's name only in JSON)
for command in lock unlock clear-current "key OK"; do
  # shellcheck disable=SC2086
  "$tool" scale $command >"$work/simple.out" || fail "$command: exit code $?"
  grep -qE '^the .*: done$' "$work/simple.out" || fail "$command: $(cat "$work/simple.out")"
done
"$tool" scale lock --json | grep -q '"state": "csSuccess"' || fail "lock --json"
"$tool" scale key NOSUCHKEY >/dev/null 2>"$work/key.err"
rc=$?
[[ $rc -eq 2 ]] || fail "an unknown key: exit code $rc"
grep -q "unknown key: NOSUCHKEY" "$work/key.err" || fail "unknown key: $(cat "$work/key.err")"
"$tool" scale clear-count >/dev/null || fail "clear-count"
"$tool" scale machine-data | grep -qx "stored_counts: 0" || fail "clear-count did not reach the scale"
"$tool" scale counts --json | python3 -c 'import json, sys; assert json.load(sys.stdin) == []' \
  || fail "counts after clear-count"
[[ $("$tool" scale counts) == "no counts stored" ]] || fail "counts of an empty scale as text"

# reset: answered once the restarted scale is back
"$tool" scale reset --json >"$work/reset.json" || fail "reset exit code $?"
grep -q '"state": "csSuccess"' "$work/reset.json" || fail "reset: $(cat "$work/reset.json")"
"$tool" scale info | grep -qx "device_code: 4720" || fail "info after the reset"

# a weight table without a date (six zero bytes): info still answers, with no table date
reply=$(control "poke 0x7FF8 00 00 00 00 00 00")
[[ $reply == OK* ]] || fail "poke the table date: $reply"
"$tool" scale info --json >"$work/undated.json" 2>"$work/undated.err" || fail "info of an undated table: $(cat "$work/undated.err")"
grep -q '"weight_table_version": ""' "$work/undated.json" || fail "info of an undated table: $(cat "$work/undated.json")"

# no scale: one line and exit code 1; with only the hand-written declaration of a gone
# device left, that line names its path.
kill "$sim"; wait "$sim" 2>/dev/null; sim=
while IFS='|' read -r name message; do
  [[ $name == none ]] && rm -f "$KVT_PORTS_DIR/0-bridge.port"
  "$tool" scale info --timeout 1 >/dev/null 2>"$work/none.err" </dev/null
  rc=$?
  [[ $rc -eq 1 ]] || fail "$name: exit code $rc"
  [[ $(wc -l <"$work/none.err") -eq 1 ]] && grep -qF "$message" "$work/none.err" || fail "$name: $(cat "$work/none.err")"
done <<'ROWS'
gone device|the scale's port /dev/kvt-test-gone-bridge cannot be opened: the path does not exist
none|no scale answered within 1 s
ROWS

[[ $failures -eq 0 ]] && echo "kvt-tool scale: all checks passed"
exit $((failures > 0))
