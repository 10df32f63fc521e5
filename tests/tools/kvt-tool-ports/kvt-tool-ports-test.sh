#!/usr/bin/env bash
# kvt-tool ports: lists a port declared in a temporary KVT_PORTS_DIR (table and JSON), says
# which declaration it skipped, and with --watch reports declarations coming and going
# until SIGINT ends it.
#   kvt-tool-ports-test.sh KVT_TOOL
set -uo pipefail
tool="$1"
work=$(mktemp -d)
watcher=
trap '[[ -n $watcher ]] && { kill "$watcher"; wait "$watcher"; } 2>/dev/null; rm -rf "$work"' EXIT
export KVT_PORTS_DIR="$work/ports.d"
export XDG_STATE_HOME="$work/state"  # the tool's log files stay here

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# declare FILE TEXT: written under a hidden name and renamed into place, as the simulators do.
declare_port() {
  printf '%s' "$2" >"$KVT_PORTS_DIR/.$1.tmp" && mv "$KVT_PORTS_DIR/.$1.tmp" "$KVT_PORTS_DIR/$1"
}

# wait_for PATTERN FILE: up to 10 s for a line matching PATTERN (fixed text).
wait_for() {
  for _ in $(seq 100); do
    grep -qF -- "$1" "$2" && return 0
    sleep 0.1
  done
  return 1
}

mkdir -p "$KVT_PORTS_DIR"
declare_port scale.port $'path=/dev/kvt-test-scale\nvid=04d8\npid=000a\nmanufacturer=Vardane\nname=Test scale\n'
declare_port broken.port $'vid=04D8\n'
# Left behind by a simulator that was killed: its process is gone.
sh -c 'exit 0' &
dead=$!
wait "$dead"
declare_port a-left-behind.port $'path=/dev/kvt-test-gone\nvid=04D8\npid=000A\nowner_pid='"$dead"$'\n'
declare_port z-alive.port $'path=/dev/kvt-test-alive\nvid=067B\npid=2303\nowner_pid='"$$"$'\n'

"$tool" ports --json >"$work/ports.json" 2>"$work/err" || fail "ports --json exit code $?"
grep -qF "broken.port" "$work/err" || fail "the skipped declaration is not reported: $(cat "$work/err")"
python3 - "$work/ports.json" <<'PY' || fail "ports --json: $(cat "$work/ports.json")"
import json, sys
ports = json.load(open(sys.argv[1]))
assert isinstance(ports, list), "not an array"
keys = ["com", "path", "name", "manufacturer", "vid", "pid", "hardware_id", "stale"]
assert all(list(p)[:8] == keys for p in ports), "keys differ from %s" % keys
by_path = {p["path"]: p for p in ports}
assert by_path["/dev/kvt-test-gone"]["stale"] is True, by_path["/dev/kvt-test-gone"]
assert by_path["/dev/kvt-test-alive"]["stale"] is False, by_path["/dev/kvt-test-alive"]
assert isinstance(by_path["/dev/kvt-test-alive"]["owner_pid"], int), by_path["/dev/kvt-test-alive"]
assert by_path["/dev/kvt-test-scale"]["stale"] is False and "owner_pid" not in by_path["/dev/kvt-test-scale"]
scale = [p for p in ports if p["path"] == "/dev/kvt-test-scale"]
assert len(scale) == 1, "the declared port is not listed once"
s = scale[0]
assert isinstance(s["com"], int) and s["com"] >= 1, s
assert (s["name"], s["manufacturer"], s["vid"], s["pid"]) == ("Test scale", "Vardane", "04D8", "000A"), s
assert s["hardware_id"] == "USB\\VID_04D8&PID_000A", s
assert len({p["com"] for p in ports}) == len(ports), "numbers are not unique"
PY

"$tool" ports >"$work/ports.txt" 2>/dev/null || fail "ports exit code $?"
head -1 "$work/ports.txt" | grep -qE '^COM +Path +Name +Manufacturer +VID +PID +HardwareID +State$' ||
  fail "table header: $(head -1 "$work/ports.txt")"
grep -qE '/dev/kvt-test-scale +Test scale +Vardane +04D8 +000A +USB\\VID_04D8&PID_000A$' "$work/ports.txt" ||
  fail "table row: $(cat "$work/ports.txt")"
grep -qE "/dev/kvt-test-gone .*stale \\(process $dead is gone\\)$" "$work/ports.txt" ||
  fail "stale row: $(cat "$work/ports.txt")"

# --watch: the present ports, then arrivals and removals, one JSON object per line.
"$tool" ports --watch --json >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
wait_for '"event":"present","com":' "$work/watch.out" || fail "watch: no present port: $(cat "$work/watch.out" "$work/watch.err")"
declare_port counter.port $'path=/dev/kvt-test-counter\nvid=067B\npid=2303\n'
wait_for '"event":"arrival"' "$work/watch.out" || fail "watch: no arrival: $(cat "$work/watch.out")"
rm "$KVT_PORTS_DIR/counter.port"
wait_for '"event":"removal"' "$work/watch.out" || fail "watch: no removal: $(cat "$work/watch.out")"
python3 - "$work/watch.out" <<'PY' || fail "watch output: $(cat "$work/watch.out")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
events = [(l["event"], l["path"]) for l in lines if l["path"] in ("/dev/kvt-test-scale", "/dev/kvt-test-counter")]
assert events == [("present", "/dev/kvt-test-scale"), ("arrival", "/dev/kvt-test-counter"),
                  ("removal", "/dev/kvt-test-counter")], events
arrival = [l for l in lines if l["event"] == "arrival"][0]
assert arrival["hardware_id"] == "USB\\VID_067B&PID_2303", arrival
PY
kill -INT "$watcher"
for _ in $(seq 50); do kill -0 "$watcher" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$watcher" 2>/dev/null; then
  fail "watch did not end on SIGINT"
else
  wait "$watcher"
  rc=$?
  [[ $rc -eq 0 ]] || fail "watch ended with exit code $rc after SIGINT"
fi
watcher=

[[ $failures -eq 0 ]] || { echo "$failures failure(s)"; exit 1; }
echo "all kvt-tool ports checks passed"
