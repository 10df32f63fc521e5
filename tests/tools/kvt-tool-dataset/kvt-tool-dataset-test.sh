#!/usr/bin/env bash
# kvt-tool dataset: dumps and conversions of binary dataset streams and their JSON form.
#   kvt-tool-dataset-test.sh KVT_TOOL FIXTURE_DIR
set -uo pipefail
tool="$1"
fixtures="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../tool-test-helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tool-test-helpers.sh"

# The worked example: dataset "A" declared by "ID:int#" with one record whose ID is 5.
printf '\xC0\xE0\x80\x81\x01\x01\x41\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x03\x49\x44\x00\x00\x01\x01\x03\x49\x44\x00\x01\x00\x0A' >"$work/a.dat"
"$tool" dataset dump "$work/a.dat" >"$work/a.out" || fail "dump of the 33-byte example"
diff -u "$fixtures/example33.json" "$work/a.out" || fail "dump of the 33-byte example differs"
"$tool" dataset convert "$work/a.dat" "$work/a.json" || fail "binary to JSON"
"$tool" dataset convert "$work/a.json" "$work/b.dat" || fail "JSON to binary"
cmp "$work/a.dat" "$work/b.dat" || fail "binary -> JSON -> binary is not byte-identical"

# Every field type, nulls, extreme values and the escapes for what JSON cannot carry.
"$tool" dataset convert "$fixtures/mixed-input.json" "$work/m.dat" || fail "mixed JSON to binary"
"$tool" dataset convert "$work/m.dat" "$work/m.json" || fail "mixed binary to JSON"
diff -u "$fixtures/mixed.json" "$work/m.json" || fail "mixed JSON differs from the expected form"
"$tool" dataset convert "$work/m.json" "$work/m2.dat" || fail "mixed JSON back to binary"
cmp "$work/m.dat" "$work/m2.dat" || fail "mixed binary -> JSON -> binary is not byte-identical"
"$tool" dataset dump "$work/m.dat" | diff -u "$fixtures/mixed.json" - || fail "dump differs from convert"
"$tool" dataset dump "$fixtures/mixed.json" | diff -u "$fixtures/mixed.json" - || fail "dump of a JSON file"

# Bad input: a clear message and exit code 1; the output file of a failed conversion stays.
expect_error 1 "does not exist" dataset dump "$work/none.dat"
printf 'XXXXXXXX' >"$work/bad.dat"
expect_error 1 "MemDataSet: Invalid file format: unknown version." dataset dump "$work/bad.dat"
head -c 60 "$work/m.dat" >"$work/cut.dat"
expect_error 1 "field count 11 exceeds the 34 bytes that remain at byte 25." dataset dump "$work/cut.dat"
printf '{"fields":[{"name":"ID","type":"mftInteger"}],"records":[["x"]]}' >"$work/bad.json"
expect_error 1 "dataset JSON: records[0][0]: expected an integer" dataset convert "$work/bad.json" "$work/a.dat"
cmp "$work/a.dat" "$work/b.dat" || fail "a failed conversion changed its output file"
printf '{"fields":[{"name":"ID","type":"mftInt"}]}' >"$work/bad.json"
expect_error 1 "dataset JSON: fields[0]: unknown field type \"mftInt\"" dataset dump "$work/bad.json"
printf '{"fields":[{"name":"ID","type":"mftInteger"}],"indexes":[{"name":"ID","type":"mitOrderedUnique","field":0}],"records":[[1],[1]]}' >"$work/dup.json"
expect_error 1 "Duplicate value in unique index." dataset convert "$work/dup.json" "$work/dup.dat"
printf '{"records": [' >"$work/broken.json"
expect_error 1 "parse error" dataset dump "$work/broken.json"
expect_error 2 "A subcommand is required" dataset

[[ $failures -eq 0 ]] || { echo "$failures failure(s)"; exit 1; }
echo "all kvt-tool dataset checks passed"
