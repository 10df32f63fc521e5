#!/usr/bin/env bash
# kvt-tool db: a count stored from a file comes back whole; lists, schema facts and errors.
#   kvt-tool-db-test.sh KVT_TOOL FIXTURE_DIR STORE_TEST_HELPER
set -uo pipefail
tool="$1"
fixtures="$2"
helper="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"   # the application's database lives below it
database="$XDG_DATA_HOME/Vardane/KVT/KVT.fdb"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_error MESSAGE_PART ARGS...: the command fails with exit code 1 and says that.
expect_error() {
  local message="$1"
  shift
  "$tool" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  [[ $rc -eq 1 ]] || fail "kvt-tool $*: exit code $rc, expected 1"
  grep -qF -- "$message" "$work/err" || fail "kvt-tool $*: stderr lacks '$message': $(cat "$work/err")"
}

# json_check FILE PYTHON_EXPRESSION: the expression over the parsed file (as j) is true.
json_check() {
  python3 -c "import json, sys; j = json.load(open(sys.argv[1])); sys.exit(0 if ($2) else 1)" "$1" ||
    fail "$1 does not satisfy $2: $(head -c 2000 "$1")"
}

# Reading commands do not create the application's database; check does.
expect_error "does not exist (kvt-tool db check creates it)" db counts
[[ ! -e "$database" ]] || fail "a reading command created the database"
"$tool" db check >"$work/check.txt" || fail "db check"
[[ -f "$database" ]] || fail "db check did not create $database"
grep -q "(created)" "$work/check.txt" || fail "db check does not say it created the database"
grep -q "^page size      4096$" "$work/check.txt" || fail "page size: $(cat "$work/check.txt")"
grep -q "^character set  UTF8$" "$work/check.txt" || fail "character set: $(cat "$work/check.txt")"
grep -q "^upgrade        created table AUDIT (the audit trail)$" "$work/check.txt" || fail "audit step: $(cat "$work/check.txt")"
"$tool" db check --json >"$work/check.json" || fail "db check --json"
json_check "$work/check.json" "j['created'] is False and j['page_size'] == 4096 and j['forced_writes'] and sorted(j['tables']) == ['AUDIT', 'COUNTS', 'DRAWERS', 'LOCATIONS', 'SERIALS', 'USERS'] and j['steps']['audit_created'] is False"

# A count stored from JSON and from the binary stream comes back as the same dataset.
id=$("$tool" db add-count "$fixtures/count.json" --source 3170) || fail "add-count of JSON"
[[ "$id" == "1" ]] || fail "first count has ID '$id'"
"$tool" dataset convert "$fixtures/count.json" "$work/count.dat" || fail "convert the fixture"
"$tool" db add-count "$work/count.dat" --json >"$work/add.json" || fail "add-count of the binary stream"
json_check "$work/add.json" "j == {'id': 2}"
for n in 1 2; do
  "$tool" db count "$n" --raw >"$work/count$n.txt" || fail "db count $n"
  sed -n '/^{/,$p' "$work/count$n.txt" | diff -u "$fixtures/count.json" - || fail "count $n differs from the file it came from"
  "$tool" db count "$n" --json --raw >"$work/count$n.json" || fail "db count $n --json"
done
grep -q "^WHEN       2024-03-01 09:30:00$" "$work/count1.txt" || fail "count time: $(head -5 "$work/count1.txt")"
json_check "$work/count1.json" "j['row']['total'] == 17250 and j['row']['currency'] == 'EUR' and j['row']['reference'] == '4711' and j['row']['source'] == '3170' and j['row']['status'] == 1 and 'details' not in j['row'] and j['count'] == json.load(open('$fixtures/count.json'))"
json_check "$work/count2.json" "j['row']['source'] == '4720'"
# The count for people and scripts: a table, and JSON objects with moments in ISO 8601.
"$tool" db count 1 >"$work/table1.txt" || fail "db count 1 as a table"
grep -q "^BANK       0.00$" "$work/table1.txt" || fail "bank as an amount: $(cat "$work/table1.txt")"
grep -qE '^  Roll +2\.00 +1 +25 +50\.00$' "$work/table1.txt" || fail "package line: $(cat "$work/table1.txt")"
grep -qE '^  TOTAL +30 +172\.50$' "$work/table1.txt" || fail "total line: $(cat "$work/table1.txt")"
"$tool" db count 1 --json >"$work/count1.json" || fail "db count 1 --json"
json_check "$work/count1.json" "list(j['count']) == ['when', 'currency', 'reference', 'bank', 'total', 'lines'] and j['count']['total'] == 17250 and j['count']['lines'][1] == {'type': 'Note', 'denom': 2000, 'count': 3, 'package_count': 0, 'value': 6000, 'version': 1} and j['row']['when'].startswith('2024-03-01T09:30:00') and j['row']['when'][19] in '+-'"

# Lists: DETAILS only when asked; status filter; serials and users (none yet).
"$tool" db counts >"$work/counts.txt" || fail "db counts"
[[ $(grep -c " 172.50 EUR " "$work/counts.txt") -eq 2 ]] || fail "counts list: $(cat "$work/counts.txt")"
"$tool" db counts --status 1 --json >"$work/new.json" || fail "db counts --status 1"
json_check "$work/new.json" "[r['id'] for r in j] == [1, 2] and all('details' not in r for r in j)"
"$tool" db counts --status 2 --json --details >"$work/approved.json" || fail "db counts --status 2"
json_check "$work/approved.json" "j == []"
"$tool" db counts --details --json >"$work/details.json" || fail "db counts --details"
json_check "$work/details.json" "all(r['details'].count('\r\n') == len(r['details']) // 78 for r in j)"
"$tool" db serials 1 --json >"$work/serials.json" || fail "db serials"
json_check "$work/serials.json" "j == []"
"$tool" db users >"$work/users.txt" || fail "db users"
[[ "$(cat "$work/users.txt")" == "$(printf 'ID\tFIRSTNAME\tLASTNAME\tEMPLOYEEID\tPRIVILEGE\tSTATE')" ]] || fail "users: $(cat "$work/users.txt")"

# --database before the subcommand names the same database as after it.
"$tool" db --database "$database" counts --json >"$work/before.json" || fail "db --database PATH counts"
json_check "$work/before.json" "[r['id'] for r in j] == [1, 2]"
expect_error "cannot be opened: its folder" db --database "$work/none/KVT.fdb" check

# Errors a user can act on.
expect_error "there is no count with ID 99" db count 99
expect_error "there is no count with ID 999" db serials 999
expect_error "cannot be opened: its folder" db check --database "$work/none/KVT.fdb"
head -c 8192 /dev/urandom >"$work/noise.fdb"
expect_error "the file is no database of this program or it is damaged" db check --database "$work/noise.fdb"
sed 's/\[-3,"Total",null,null,null,17250,null,null\],//' "$fixtures/count.json" >"$work/no-total.json"
expect_error "it has no Total row (ID -3)" db add-count "$work/no-total.json"
sed 's/"timestamp": 45352.395833333336/"timestamp": 51000.5/' "$fixtures/count.json" >"$work/late.json"
expect_error "count time 2039-08-18 12:00:00 cannot be stored" db add-count "$work/late.json"
expect_error "Field not found" db add-count "$fixtures/../../kvt-tool-dataset/fixtures/example33.json"
"$tool" db check --json >"$work/after.json" || fail "db check after the errors"
json_check "$work/after.json" "j['tables']['COUNTS'] == 2"
# The audit trail: every stored count has its row, named by desk and user.
"$tool" db audit --json >"$work/audit.json" || fail "db audit --json"
json_check "$work/audit.json" "[(r['event'], r['countid'], r['new_value']) for r in j] == [('count_stored', 1, '3170'), ('count_stored', 2, '4720')] and j[0]['os_user'] == '$(id -un)' and j[0]['desk'] != '' and j[0]['moment'][19] in '+-'"
"$tool" db audit --count 2 >"$work/audit.txt" || fail "db audit --count 2"
grep -qE '^ +2  [0-9-]{10} [0-9:]{8}  .* count_stored +2  SOURCE -> 4720$' "$work/audit.txt" || fail "audit text: $(cat "$work/audit.txt")"
"$tool" db audit --from 2000-01-01 --to 2000-01-31 --json >"$work/none.json" || fail "db audit --from --to"
json_check "$work/none.json" "j == []"

# Backups: verified, listed, restored into a new file; never over an existing database
# unless asked to, and not while another program holds it.
"$tool" db backup >"$work/backup.txt" || fail "db backup: $(cat "$work/backup.txt")"
backup=$(sed -n 's/^backup *//p' "$work/backup.txt")
[[ "$backup" == "$XDG_DATA_HOME/Vardane/KVT/backups/KVT-"*.fbk && -f "$backup" && -f "$backup.verified" ]] ||
  fail "backup file: $(cat "$work/backup.txt")"
grep -qE "^verified   [0-9-]{10} [0-9:]{8}, 2 counts$" "$work/backup.txt" || fail "verification: $(cat "$work/backup.txt")"
"$tool" db backups --json >"$work/backups.json" || fail "db backups"
json_check "$work/backups.json" "len(j) == 1 and j[0]['file'] == '$backup' and j[0]['verified'] and j[0]['counts'] == 2"
"$tool" db restore "$backup" >"$work/restore.txt" || fail "db restore: $(cat "$work/restore.txt")"
restored="$XDG_DATA_HOME/Vardane/KVT/$(basename "${backup%.fbk}").fdb"
"$tool" db counts --database "$restored" --json >"$work/restored.json" || fail "counts of the restored database"
json_check "$work/restored.json" "[r['id'] for r in j] == [1, 2]"
expect_error "exists already; a restore does not replace it unless asked to. (--replace replaces it)" \
  db restore "$backup" --database "$database"
coproc HOLDER { "$helper" hold "$database"; }
read -r -t 60 attached <&"${HOLDER[0]}"
[[ "$attached" == "attached" ]] || fail "the helper did not hold the database"
expect_error "is in use by another program; it cannot be replaced now" db restore "$backup" --database "$database" --replace
expect_error "is in use by another program, which takes its backups itself" db backup
exec {HOLDER[1]}>&-
wait "$HOLDER_PID"
"$tool" db restore "$backup" --database "$database" --replace --json >"$work/replace.json" || fail "db restore --replace"
json_check "$work/replace.json" "j['replaced'] and j['counts'] == 2 and j['database'] == '$database'"
"$tool" db audit --json >"$work/audit-after.json" || fail "db audit after the restore"
json_check "$work/audit-after.json" "j[-1]['event'] == 'restore_done' and j[-1]['old_value'] == '$(basename "$backup")'"

# Command lines naming what does not exist exit with 2.
for args in "counts --status 7" "add-count $fixtures/count.json --source 9999" "audit --from 2024-13-01" "audit --to 2024-03-01T25:00"; do
  # shellcheck disable=SC2086
  "$tool" db $args >/dev/null 2>"$work/err"
  rc=$?
  [[ $rc -eq 2 ]] || fail "db $args: exit code $rc: $(cat "$work/err")"
done
"$tool" db >/dev/null 2>"$work/err"
[[ $? -eq 2 ]] && grep -q "A subcommand is required" "$work/err" || fail "db without a subcommand: $(cat "$work/err")"

[[ $failures -eq 0 ]] || { echo "$failures failure(s)"; exit 1; }
echo "all kvt-tool db checks passed"
