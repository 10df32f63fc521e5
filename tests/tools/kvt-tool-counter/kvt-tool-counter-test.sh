#!/usr/bin/env bash
# kvt-tool counter listen: the simulated counter's reports arrive as counts (JSON and table),
# --store keeps them waiting for approval with their serial numbers, --port takes a port no
# enumeration lists, SIGINT ends it cleanly.
#   kvt-tool-counter-test.sh KVT_TOOL KVT_COUNTER_SIM SAMPLES_DIR
set -uo pipefail
tool="$1"
sim="$2"
samples="$3"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
export KVT_PORTS_DIR="$work/ports.d"
export XDG_DATA_HOME="$work/data"    # the application's database lives below it
export XDG_STATE_HOME="$work/state"  # the tool's log files
mkdir -p "$KVT_PORTS_DIR"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# wait_for TEXT FILE [TENTHS]: a line containing TEXT (fixed) appears, up to 20 s by default.
wait_for() {
  for _ in $(seq "${3:-200}"); do
    grep -qF -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# count_of TEXT FILE: how many lines contain TEXT.
count_of() { grep -cF -- "$1" "$2" 2>/dev/null || true; }

# start_sim NAME ARGS...: a simulator with its control socket $work/NAME.ctl; its device path
# ends up in $work/NAME.path.
start_sim() {
  local name="$1"
  shift
  "$sim" --fast --control "$work/$name.ctl" --ports-dir "$KVT_PORTS_DIR" "$@" >"$work/$name.path" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 150); do [[ -s "$work/$name.path" && -S "$work/$name.ctl" ]] && return 0; sleep 0.1; done
  fail "simulator $name did not start: $(cat "$work/$name.err")"
  return 1
}

# control NAME COMMAND: one command to a simulator; prints its reply.
control() {
  python3 - "$work/$1.ctl" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
for line in s.makefile():
    if not line.startswith("EVENT "):
        print(line.strip())
        break
PY
}

# control_until NAME COMMAND EVENT: one command, then the simulator's event EVENT (e.g.
# "sent", "printed": the last byte has gone out); prints the command's reply.
control_until() {
  python3 - "$work/$1.ctl" "$2" "$3" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(30)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
reply, seen = None, False
for line in s.makefile():
    if line.startswith("EVENT " + sys.argv[3]):
        seen = True
    elif not line.startswith("EVENT "):
        reply = line.strip()
    if reply is not None and seen:
        break
print(reply)
PY
}

print_report() {
  local reply
  reply=$(control "$1" "print $samples/counter-$2.json")
  [[ $reply == OK* ]] || fail "print $2: $reply"
}

# A user error: --database without --store.
"$tool" counter listen --database "$work/x.fdb" >/dev/null 2>"$work/err"
rc=$?
[[ $rc -eq 2 ]] || fail "--database without --store: exit code $rc"
grep -qF -- "--database needs --store" "$work/err" || fail "--database without --store: $(cat "$work/err")"

# --store --json: the adapter is found, two reports become two stored counts.
start_sim counter || exit 1
device=$(head -1 "$work/counter.path")
"$tool" counter listen --store --json >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
pids+=("$listener")
wait_for "\"event\":\"connected\",\"path\":\"$device\"" "$work/listen.out" ||
  fail "not connected to $device: $(cat "$work/listen.out" "$work/listen.err")"
print_report counter 3680
wait_for '"event":"count"' "$work/listen.out" || fail "no count of the 3680: $(cat "$work/listen.out" "$work/listen.err")"
print_report counter 736-R
for _ in $(seq 200); do [[ $(count_of '"event":"count"' "$work/listen.out") -ge 2 ]] && break; sleep 0.1; done
kill -INT "$listener"
for _ in $(seq 100); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$listener" 2>/dev/null; then
  fail "listen did not end on SIGINT"
else
  wait "$listener"
  rc=$?
  [[ $rc -eq 0 ]] || fail "listen ended with exit code $rc after SIGINT: $(cat "$work/listen.err")"
fi
python3 - "$work/listen.out" <<'PY' || fail "listen --store --json output: $(cat "$work/listen.out")"
import json, sys
events = [json.loads(l) for l in open(sys.argv[1])]
counts = [e for e in events if e["event"] == "count"]
assert [(c["count"], c["source"], c["currency"]) for c in counts] == [(1, "3680", "EUR"), (2, "736-R", "EUR")], counts
first = counts[0]
assert list(first) == ["event", "count", "id", "source", "currency", "lines", "total"], list(first)
assert first["lines"][0] == {"denom": 20000, "count": 3, "value": 60000}, first["lines"]
assert first["total"] == {"count": sum(l["count"] for l in first["lines"]),
                          "value": sum(l["value"] for l in first["lines"])}, first["total"]
serials = [e for e in events if e["event"] == "serial"]
assert [s["serial"] for s in serials] == ["WA1837264509", "WA1837264518", "WA1837264527", "UA3108726514"], serials
assert all(s["count"] == 1 and s["id"] == first["id"] for s in serials), serials
assert serials[0]["denom"] == 20000 and serials[0]["currency"] == "EUR", serials[0]
PY

# What was stored: two counts waiting for approval, the serial numbers under the first.
"$tool" db counts --status 1 --json >"$work/counts.json" 2>"$work/err" || fail "db counts: $(cat "$work/err")"
python3 - "$work/counts.json" "$work/listen.out" <<'PY' || fail "stored counts: $(cat "$work/counts.json")"
import json, sys
rows = json.load(open(sys.argv[1]))
ids = [e["id"] for e in map(json.loads, open(sys.argv[2])) if e["event"] == "count"]
stored = {r["id"]: r for r in rows}
assert sorted(stored) == sorted(ids), (stored.keys(), ids)
assert (stored[ids[0]]["source"], stored[ids[0]]["currency"]) == ("3680", "EUR"), stored[ids[0]]
assert stored[ids[1]]["source"] == "736-R", stored[ids[1]]
assert stored[ids[1]]["total"] == 60000, stored[ids[1]]
PY
first_id=$(python3 -c 'import json,sys; print([e["id"] for e in map(json.loads, open(sys.argv[1])) if e["event"] == "count"][0])' "$work/listen.out")
"$tool" db serials "$first_id" --json >"$work/serials.json" 2>"$work/err" || fail "db serials: $(cat "$work/err")"
python3 -c '
import json, sys
rows = json.load(open(sys.argv[1]))
assert sorted(r["serial"] for r in rows) == ["UA3108726514", "WA1837264509", "WA1837264518", "WA1837264527"], rows
' "$work/serials.json" || fail "stored serial numbers: $(cat "$work/serials.json")"

# The table, without storing; --count ends it after the first count.
"$tool" counter listen --count 1 >"$work/table.out" 2>"$work/table.err" &
listener=$!
pids+=("$listener")
wait_for "counter connected on $device" "$work/table.err" || fail "table: not connected: $(cat "$work/table.err")"
print_report counter 3590
for _ in $(seq 200); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
wait "$listener" || fail "listen --count 1 exit code $?"
grep -qE '^count 1: 3590 EUR$' "$work/table.out" || fail "table header: $(cat "$work/table.out")"
grep -qE '^ +100\.00 +4 +400\.00$' "$work/table.out" || fail "table line: $(cat "$work/table.out")"
grep -qE '^ +TOTAL +26 +1070\.00$' "$work/table.out" || fail "table total: $(cat "$work/table.out")"
[[ $(count_of "  serial EUR" "$work/table.out") -eq 3 ]] || fail "table serial numbers: $(cat "$work/table.out")"

# A named port that no enumeration lists (not declared), even with another adapter present.
start_sim plain --no-declare || exit 1
plain=$(head -1 "$work/plain.path")
"$tool" counter listen --port "$plain" --count 1 --json >"$work/named.out" 2>"$work/named.err" &
listener=$!
pids+=("$listener")
wait_for "\"event\":\"connected\",\"path\":\"$plain\"" "$work/named.out" ||
  fail "named port: not connected: $(cat "$work/named.out" "$work/named.err")"
print_report plain 3170
for _ in $(seq 200); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
wait "$listener" || fail "listen --port exit code $?"
grep -qF '"event":"count","count":1,"source":"3170","currency":"EUR"' "$work/named.out" ||
  fail "named port: $(cat "$work/named.out")"

# An adapter another program holds is said on stderr at once, with its path and the reason,
# instead of a silent wait.
python3 "${BASH_SOURCE%/*}/../hold-port.py" "$plain" >"$work/hold.out" &
holder=$!
pids+=("$holder")
wait_for held "$work/hold.out" || fail "the adapter could not be held"
"$tool" counter listen --port "$plain" >/dev/null 2>"$work/busy.err" &
listener=$!
pids+=("$listener")
wait_for "the counter's port $plain cannot be opened: it is in use by another program" "$work/busy.err" ||
  fail "busy adapter: $(cat "$work/busy.err")"
kill -INT "$listener"
wait "$listener" || fail "busy adapter: exit code $? after SIGINT"
kill "$holder"

# Reports that do not become a whole count, and the end of listening at three moments of a
# report, each set by the simulator's own events. A report complete with its total is
# stored at the end; one cut short is named on stderr and the exit code is 1.
head3680='\e!0   CASH REPORT\e!\r\nEUR\r\nDENO           PCS        AMOUNT\r\n--------------------------------\r\nEUR    200       3           600\r\nEUR     50      40          2000\r\n'
total3680='--------------------------------\r\nTOTAL           43          2600\r\n'
serial3680='\r\nSERIAL NO.\r\nEUR    200  WA1837264509\r\n'

# start_listener NAME: counter listen --store --json on the simulator "counter"; waits until connected.
start_listener() {
  "$tool" counter listen --store --json >"$work/$1.out" 2>"$work/$1.err" &
  listener=$!
  pids+=("$listener")
  wait_for "\"event\":\"connected\",\"path\":\"$device\"" "$work/$1.out" ||
    fail "$1: not connected: $(cat "$work/$1.out" "$work/$1.err")"
}

# stop_listener NAME EXPECTED_RC: SIGINT, then the exit code.
stop_listener() {
  kill -INT "$listener"
  for _ in $(seq 100); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
  wait "$listener"
  local rc=$?
  [[ $rc -eq $2 ]] || fail "$1: exit code $rc, expected $2: $(cat "$work/$1.err")"
}

# check_events NAME EXPECTED: the count and warning events of the run, as a Python list of
# ("count", source, serial numbers) and ("warning", reason, stored).
check_events() {
  python3 - "$work/$1.out" "$2" <<'PY' || fail "$1: $(cat "$work/$1.out" "$work/$1.err")"
import ast, json, sys
events = [json.loads(l) for l in open(sys.argv[1])]
got = []
for e in events:
    if e["event"] == "count":
        got.append(("count", e["source"], 0))
    elif e["event"] == "serial":
        got[-1] = got[-1][:2] + (got[-1][2] + 1,)
    elif e["event"] == "warning":
        got.append(("warning", e["reason"], e["stored"]))
assert got == ast.literal_eval(sys.argv[2]), got
PY
}

table=(
  # name | what is sent, and the event that says it has gone out | exit code | events
  "in the count lines|send $head3680|sent|1|[('warning', 'cut_short', False)]"
  "in the delivery delay|send $head3680$total3680|sent|0|[('count', '3680', 0)]"
  "in the serial numbers|send $head3680$total3680$serial3680|sent|0|[('count', '3680', 1)]"
  "after a wrong total|print 736-R wrong-total|printed|0|[('warning', 'total_mismatch', False)]"
)
for row in "${table[@]}"; do
  IFS='|' read -r name command event rc expected <<<"$row"
  start_listener moment
  reply=$(control_until counter "$command" "$event")
  [[ $reply == OK* ]] || fail "$name: $reply"
  stop_listener "$name" "$rc"
  check_events moment "$expected"
  if [[ $rc -eq 1 ]]; then
    grep -q "warning: a report of the 3680 (EUR, 2 lines): it ended before its total" "$work/moment.err" ||
      fail "$name: $(cat "$work/moment.err")"
  fi
done

# The adapter pulled after a total: the count is stored and the operator warned.
start_listener unplug
reply=$(control_until counter "send $head3680$total3680" sent)
[[ $reply == OK* ]] || fail "unplug: $reply"
control counter unplug >/dev/null
wait_for '"event":"warning"' "$work/unplug.out" || fail "unplug: no warning: $(cat "$work/unplug.out" "$work/unplug.err")"
stop_listener unplug 0
check_events unplug "[('warning', 'cut_after_total', True), ('count', '3680', 0)]"

[[ $failures -eq 0 ]] || { echo "$failures failure(s)"; exit 1; }
echo "all kvt-tool counter checks passed"
