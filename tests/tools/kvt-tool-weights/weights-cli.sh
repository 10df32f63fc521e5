#!/bin/sh
# Usage: weights-cli.sh KVT_TOOL SOURCE_ROOT
set -eu
tool=$1
root=$2
sim=$root/resources/sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Every image through the table file and through JSON comes back byte for byte.
for model in 4700 4710 4720; do
  image=$sim/weight-table-$model.bin
  "$tool" weights convert "$image" "$work/$model.mds"
  "$tool" weights convert "$work/$model.mds" "$work/$model.bin" --model $model
  cmp "$image" "$work/$model.bin" || fail "$model: image -> .mds -> image differs"
  "$tool" weights convert "$image" "$work/$model.json"
  "$tool" weights convert "$work/$model.json" "$work/$model-json.bin" --model $model
  cmp "$image" "$work/$model-json.bin" || fail "$model: image -> .json -> image differs"
  "$tool" weights convert "$work/$model.mds" "$work/$model-a.json"
  "$tool" weights convert "$work/$model-a.json" "$work/$model-b.mds"
  "$tool" weights convert "$work/$model-b.mds" "$work/$model-c.json"
  cmp "$work/$model-a.json" "$work/$model-c.json" || fail "$model: .mds -> .json -> .mds changed the table"
done

# show: the header, an inactive note with two versions, packages with contents.
"$tool" weights show "$sim/weight-table-4720.bin" > "$work/show.txt"
grep -q '^Region "  EUROPE", dated 2024-03-15 09:00:00, 27 denominations$' "$work/show.txt" || fail "show: header"
grep -q '^EUR Note       500.00  no        1 ' "$work/show.txt" || fail "show: inactive 500 note"
grep -q '^    Bundle   slot 1: 100 pieces, marker 1, 1.100 / 0.08000   slot 2: 100 pieces, marker 2' "$work/show.txt" \
  || fail "show: bundle"
"$tool" weights show "$work/4700.mds" | grep -q '^Region "     USA", dated 2023-11-20 14:15:00, 23 denominations$' \
  || fail "show: table file"
# A table file of the one-slot era is shown normalised (slot 2 filled from slot 1).
"$tool" weights show "$root/tests/Device/fixtures/denominations-one-slot.mds" \
  | grep -q '^    Roll     slot 1:  40 pieces, marker 0, 1.800 / 0.15000   slot 2:  40 pieces' || fail "show: one-slot file"

# A denomination whose weight is out of range is left out, and said so.
sed 's/^\(    \[-[0-9]*\),2\.3,0\.021,/\1,50.5,0.021,/' "$work/4720.json" > "$work/heavy.json"
cmp -s "$work/4720.json" "$work/heavy.json" && fail "the weight to change was not found"
"$tool" weights convert "$work/heavy.json" "$work/heavy.bin" --model 4720 --allow-loss 2> "$work/heavy.err"
grep -q 'left out of the 4720 image: EUR Coin 0.01 (weights or deviations out of range)' "$work/heavy.err" \
  || fail "left-out record not reported"

# A table converted for a model with less room: every package left out is named, and
# nothing is written unless the loss is allowed.
set +e
"$tool" weights convert "$sim/weight-table-4720.bin" "$work/small.bin" --model 4700 2> "$work/small.err"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "4720 table as a 4700 image: exit code $rc"
[ ! -e "$work/small.bin" ] || fail "4720 table as a 4700 image: written without --allow-loss"
grep -q 'left out of the 4700 image: .*Bag package' "$work/small.err" || fail "no lost bag named: $(cat "$work/small.err")"
grep -q 'nothing written (--allow-loss' "$work/small.err" || fail "no refusal: $(cat "$work/small.err")"
"$tool" weights convert "$sim/weight-table-4720.bin" "$work/small.bin" --model 4700 --allow-loss 2> "$work/small.err"
[ "$(grep -c 'left out of the 4700 image' "$work/small.err")" -eq 30 ] || fail "lost entries: $(cat "$work/small.err")"
[ -s "$work/small.bin" ] || fail "--allow-loss wrote nothing"

# Refusals: exit code 1 and one line naming the problem.
expect_error() {
  code=$1; text=$2; shift 2
  set +e
  "$tool" "$@" > /dev/null 2> "$work/err.txt"
  rc=$?
  set -e
  [ "$rc" -eq "$code" ] || fail "$*: exit code $rc, expected $code"
  grep -q "$text" "$work/err.txt" || fail "$*: missing '$text' in: $(cat "$work/err.txt")"
}
expect_error 1 'is needed to write an image' weights convert "$work/4720.mds" "$work/x.bin"
head -c 1000 "$sim/weight-table-4720.bin" > "$work/short.bin"
expect_error 1 'not a valid weight table image' weights show "$work/short.bin"
expect_error 1 'Not a weight table' weights show "$root/tests/tools/kvt-tool-dataset/fixtures/mixed-input.json"
expect_error 1 'missing.mds' weights show "$work/missing.mds"
expect_error 2 '' weights convert "$work/4720.mds" "$work/x.bin" --model 4730
echo "kvt-tool weights: all checks passed"
