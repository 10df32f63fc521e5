#!/usr/bin/env bash
# kvt-tool scale write-weights against the scale simulator: one changed note goes out as
# one write and the scale restarts with it; an unchanged table writes nothing; a scale whose
# firmware is too old, a table the model cannot hold and a write the scale garbles each
# leave the scale unlocked with the reason in one line.
#   kvt-tool-write-weights-test.sh KVT_TOOL KVT_SCALE_SIM SOURCE_ROOT
set -uo pipefail
tool="$1"
simulator="$2"
root="$3"
work=$(mktemp -d)
sim=
trap '[[ -n $sim ]] && { kill "$sim"; wait "$sim"; } 2>/dev/null; rm -rf "$work"' EXIT
export KVT_PORTS_DIR="$work/ports.d"
export XDG_STATE_HOME="$work/state"
mkdir -p "$KVT_PORTS_DIR"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
control() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
print(next(l for l in s.makefile() if not l.startswith("EVENT ")).strip())' "$work/ctl" "$1"
}
# start_sim ARGS...: a fresh simulator (the previous one ends), its history empty.
start_sim() {
  [[ -n $sim ]] && { kill "$sim"; wait "$sim"; } 2>/dev/null
  rm -f "$work/sim.out"
  "$simulator" --fast --control "$work/ctl" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim=$!
  for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.1; done
  [[ -s $work/sim.out ]] || { echo "FAIL: the simulator did not start: $(cat "$work/sim.err")"; exit 1; }
}
# change IN OUT FIELD DELTA [TYPE]: the table IN (JSON form) with FIELD raised by DELTA for
# the first denomination of TYPE (1 coin, 2 note; any with 0).
change() {
  python3 - "$@" <<'PY'
import json, sys
src, dst, field, delta = sys.argv[1:5]
typ = int(sys.argv[5]) if len(sys.argv) > 5 else 0
ds = json.load(open(src))
names = [f["name"] for f in ds["fields"]]
key, at = names.index("Key"), names.index(field)
for r in ds["records"]:
    if typ == 0 or ((r[key] & 0xFFFFFFFF) >> 24) ^ 0x80 == typ:
        r[at] = round(r[at] + float(delta), 5)
        break
json.dump(ds, open(dst, "w"))
PY
}
writes() { control history | tr ';' '\n' | grep -c "write .* accepted"; }

start_sim
"$tool" scale weights --out "$work/table.json" >/dev/null || fail "weights .json exit code $?"
change "$work/table.json" "$work/note.json" WeightCal1 0.01 2

# One changed note: one write of the changed byte, then the reset; a fresh read is the table.
control "history clear" >/dev/null
"$tool" scale write-weights "$work/note.json" --progress --json >"$work/write.json" 2>"$work/write.err" \
  || fail "write-weights exit code $?: $(cat "$work/write.err")"
python3 - "$work/write.json" <<'PY' || fail "write-weights --json: $(cat "$work/write.json")"
import json, sys
w = json.load(open(sys.argv[1]))
assert list(w) == ["region", "weight_table_version", "entries", "device_code", "file", "writes", "bytes"], w
assert (w["writes"], w["bytes"], w["device_code"], w["entries"]) == (1, 1, 4720, 27), w
PY
grep -qx "kvt-tool: the weight-table write: 0/1 writes" "$work/write.err" || fail "--progress: $(cat "$work/write.err")"
history=$(control history)
[[ $history =~ write\ [0-9A-F]{4}\ 1\ accepted\;\ reset ]] || fail "history: $history"
[[ $(writes) -eq 1 ]] || fail "more than the changed byte went out: $history"
[[ $(control status) == *locked=no* ]] || fail "locked after the write: $(control status)"
"$tool" scale weights --out "$work/after.bin" >/dev/null || fail "weights after the write"
"$tool" weights convert "$work/note.json" "$work/note.bin" --model 4720 || fail "convert the changed table"
cmp -s -n 32766 "$work/after.bin" "$work/note.bin" || fail "the scale holds another table than was written"

# The table the scale holds already: nothing written; the CC option as asked.
control "history clear" >/dev/null
"$tool" scale write-weights "$work/after.bin" --cc on --json >"$work/same.json" || fail "unchanged table: exit code $?"
grep -q '"writes": 0' "$work/same.json" || fail "unchanged table: $(cat "$work/same.json")"
[[ $(writes) -eq 0 ]] || fail "an unchanged table wrote: $(control history)"
[[ $(control status) == *cc=on* ]] || fail "--cc on: $(control status)"

# A table the 4720 cannot hold (a weight above 50) is refused before the scale is locked,
# unless --allow-loss.
change "$work/table.json" "$work/heavy.json" WeightRef1 60 1
control "history clear" >/dev/null
"$tool" scale write-weights "$work/heavy.json" >/dev/null 2>"$work/heavy.err"
rc=$?
[[ $rc -eq 1 ]] || fail "a table with entries left out: exit code $rc"
grep -q "left out of the 4720 image: EUR Coin" "$work/heavy.err" && grep -q "nothing written (--allow-loss" "$work/heavy.err" \
  || fail "entries left out: $(cat "$work/heavy.err")"
[[ $(control history) != *lock* ]] || fail "locked for a table that was refused: $(control history)"
"$tool" scale write-weights "$work/heavy.json" --allow-loss >/dev/null 2>&1 || fail "--allow-loss: exit code $?"

# The scale garbles the acknowledgement of the first write: it is unlocked, and the user
# learns that its table is incomplete.
start_sim
control "fault corrupt-trailer cmd=write count=1" >/dev/null
"$tool" scale write-weights "$work/note.json" >/dev/null 2>"$work/garbled.err"
rc=$?
[[ $rc -eq 1 && $(wc -l <"$work/garbled.err") -eq 1 ]] || fail "garbled write: exit code $rc, $(cat "$work/garbled.err")"
grep -qF "the weight-table write failed: the scale refused it after 0 of 1 writes; the weight table on the scale is incomplete, the scale is unlocked: write it again" "$work/garbled.err" \
  || fail "garbled write: $(cat "$work/garbled.err")"
[[ $(control status) == *locked=no* ]] || fail "locked after a failed write: $(control status)"

# Firmware below the minimum: the message, nothing locked, nothing written.
start_sim --firmware 1.50
"$tool" scale write-weights "$work/note.json" >/dev/null 2>"$work/old.err"
rc=$?
[[ $rc -eq 1 ]] || fail "old firmware: exit code $rc"
grep -qF "the 4720 needs firmware 2.00 or later to take a weight table, this scale has 1.50; nothing written" "$work/old.err" \
  || fail "old firmware: $(cat "$work/old.err")"
history=$(control history)
[[ $history != *lock* && $history != *write* ]] || fail "old firmware: $history"
[[ $(control status) == *locked=no* ]] || fail "old firmware: $(control status)"

# A file that is no table: refused before the scale is asked anything.
printf 'no table' >"$work/junk.mds"
"$tool" scale write-weights "$work/junk.mds" >/dev/null 2>"$work/junk.err"
rc=$?
[[ $rc -eq 1 ]] && grep -q "^kvt-tool: $work/junk.mds: " "$work/junk.err" || fail "junk file: exit code $rc, $(cat "$work/junk.err")"

[[ $failures -eq 0 ]] && echo "kvt-tool scale write-weights: all checks passed"
exit $((failures > 0))
