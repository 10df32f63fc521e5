#!/usr/bin/env bash
# kvt-tool zip and the .xlsx output of dataset convert.
#   kvt-tool-zip-test.sh KVT_TOOL TESTS_DIR
set -uo pipefail
tool="$1"
tests="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../tool-test-helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tool-test-helpers.sh"

# create -> unzip -t, list, extract -> the same tree.
mkdir -p "$work/src/sub/deeper"
head -c 5000 /dev/zero | tr '\0' 'z' >"$work/src/zeds.txt"
printf 'short' >"$work/src/sub/short.txt"
: >"$work/src/sub/deeper/empty.txt"
(cd "$work" && "$tool" zip create out.zip src) || fail "zip create"
unzip -tq "$work/out.zip" >/dev/null || fail "unzip -t on the created archive"
"$tool" zip list "$work/out.zip" >"$work/list.json" || fail "zip list"
/usr/bin/python3 - "$work/list.json" <<'PY' || fail "zip list output"
import json, sys
entries = json.load(open(sys.argv[1]))
names = [e["name"] for e in entries]
assert names == ["src/sub/deeper/empty.txt", "src/sub/short.txt", "src/zeds.txt"], names
zeds = entries[2]
assert zeds["size"] == 5000 and zeds["method"] == "deflated" and zeds["compressed"] < 100, zeds
assert entries[1]["method"] == "stored" and entries[1]["crc32"] == "%08x" % __import__("zlib").crc32(b"short"), entries[1]
PY
"$tool" zip extract "$work/out.zip" "$work/back" >/dev/null || fail "zip extract"
diff -r "$work/src" "$work/back/src" || fail "extracted tree differs"
"$tool" zip extract "$work/out.zip" "$work/one" src/sub/short.txt >/dev/null || fail "zip extract one entry"
[[ -f "$work/one/src/sub/short.txt" && ! -e "$work/one/src/zeds.txt" ]] || fail "extract of one entry wrote others"
(cd "$work" && "$tool" zip create --store --level 1 stored.zip src/zeds.txt) || fail "zip create --store"
[[ $(stat -c %s "$work/stored.zip") -gt 5000 ]] || fail "--store compressed"

# Hostile names: nothing at all is written, inside or outside the target.
/usr/bin/python3 - "$work/evil.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("fine.txt", "fine")
    z.writestr("../evil.txt", "escaped")
PY
expect_error 1 "Unsafe file name in ZIP: ../evil.txt" zip extract "$work/evil.zip" "$work/target"
[[ ! -e "$work/evil.txt" && ! -e "$work/target/fine.txt" ]] || fail "extract of a hostile archive wrote files"

# Damaged archives and missing entries are clear errors.
head -c 150 "$work/out.zip" >"$work/cut.zip"
expect_error 1 "ZIP file is invalid." zip list "$work/cut.zip"
expect_error 1 "ZIP file is too small." zip list /dev/null
expect_error 1 "File not found in ZIP content: nope.txt" zip extract "$work/out.zip" "$work/x" nope.txt
(cd "$work/src" && expect_error 1 "Unsafe file name in ZIP: ../src/zeds.txt" zip create "$work/up.zip" ../src/zeds.txt)

# Absolute paths are stored without their leading "/" (said once on stderr) and unpack below
# the target (a relative name that climbs out stays refused, above).
"$tool" zip create "$work/abs.zip" "$work/src/sub/short.txt" "$work/src/zeds.txt" 2>"$work/err" ||
  fail "zip create of absolute paths: $(cat "$work/err")"
[[ $(grep -c 'removing leading "/"' "$work/err") -eq 1 ]] || fail "leading / not reported once: $(cat "$work/err")"
abs=${work#/}
unzip -Z1 "$work/abs.zip" >"$work/abs-names.txt" || fail "unzip -Z1 on the archive of absolute paths"
printf '%s\n' "$abs/src/sub/short.txt" "$abs/src/zeds.txt" | diff - "$work/abs-names.txt" ||
  fail "names of absolute paths"
unzip -l "$work/abs.zip" >"$work/abs-list.txt" || fail "unzip -l on the archive of absolute paths"
grep -qF " $abs/src/zeds.txt" "$work/abs-list.txt" || fail "unzip -l lacks $abs/src/zeds.txt"
"$tool" zip extract "$work/abs.zip" "$work/abs-back" >/dev/null || fail "extract of the archive of absolute paths"
cmp -s "$work/src/zeds.txt" "$work/abs-back/$abs/src/zeds.txt" || fail "absolute path did not come back below the target"

# dataset convert to .xlsx: every field type, read back by openpyxl.
fixture="$tests/tools/kvt-tool-dataset/fixtures/mixed-input.json"
"$tool" dataset convert "$fixture" "$work/mixed.xlsx" || fail "dataset convert to .xlsx"
unzip -tq "$work/mixed.xlsx" >/dev/null || fail "unzip -t on the workbook"
PYTHONIOENCODING=utf-8 /usr/bin/python3 "$tests/DataSet/Archive/xlsx_cells.py" "$work/mixed.xlsx" >"$work/cells.txt" ||
  fail "openpyxl cannot read the converted workbook"
grep -qx "Data!A1 str 'ID'" "$work/cells.txt" || fail "header row missing"
grep -qx "Data!B2 int -9223372036854775808" "$work/cells.txt" || fail "Int64 minimum"
grep -qx "Data!E2 float 0.1" "$work/cells.txt" || fail "single 0.1"
grep -qx "Data!G2 float -0.0001" "$work/cells.txt" || fail "currency as its decimal value"
grep -qx "Data!H2 bool True" "$work/cells.txt" || fail "boolean"
grep -qx "Data!F3 str 'NaN'" "$work/cells.txt" || fail "NaN as text"
grep -q "^Data!A4 " "$work/cells.txt" && fail "null field got a cell"

# A failed conversion keeps the previous workbook.
cp "$work/mixed.xlsx" "$work/keep.xlsx"
expect_error 1 "missing.json" dataset convert "$work/missing.json" "$work/keep.xlsx"
cmp -s "$work/mixed.xlsx" "$work/keep.xlsx" || fail "failed conversion touched the old workbook"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all kvt-tool zip checks passed"
