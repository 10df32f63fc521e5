#!/usr/bin/env bash
# kvt-tool db users add, rename and delete: what they store, what the list then shows, and the
# mistakes a user can make (exit code 1 for work that cannot be done, 2 for a command line that
# is not understood).
#   kvt-tool-db-users-test.sh KVT_TOOL
set -uo pipefail
tool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"   # the application's database lives below it
export XDG_STATE_HOME="$work/state"
# shellcheck source=../tool-test-helpers.sh
source "$(dirname "$0")/../tool-test-helpers.sh"

# json_check FILE PYTHON_EXPRESSION: the expression over the parsed file (as j) is true.
json_check() {
  python3 -c "import json, sys; j = json.load(open(sys.argv[1])); sys.exit(0 if ($2) else 1)" "$1" ||
    fail "$1 does not satisfy $2: $(head -c 2000 "$1")"
}
users_json() { "$tool" db users --json >"$work/users.json" || fail "db users --json"; }

# Changing a user needs a database; adding one makes it, as add-count does.
expect_error 1 "does not exist (kvt-tool db check creates it)" db users delete 1
anna=$("$tool" db users add --first Anna --last Berg --employee-id E-100) || fail "db users add"
[[ "$anna" =~ ^[0-9]+$ ]] || fail "add printed '$anna', not an ID"
"$tool" db users add --first "Jürgen" --last "Dahl" --json >"$work/add.json" || fail "db users add --json"
json_check "$work/add.json" "list(j) == ['id'] and j['id'] > $anna"
jurgen=$(python3 -c "import json; print(json.load(open('$work/add.json'))['id'])")
users_json
json_check "$work/users.json" "j == [{'id': $anna, 'firstname': 'Anna', 'lastname': 'Berg', 'employeeid': 'E-100', 'privilege': None, 'state': None}, {'id': $jurgen, 'firstname': 'Jürgen', 'lastname': 'Dahl', 'employeeid': None, 'privilege': None, 'state': None}]"

# rename changes what it is given and nothing else.
"$tool" db users rename "$anna" --last Nord >"$work/out" || fail "db users rename --last"
[[ ! -s "$work/out" ]] || fail "rename printed $(cat "$work/out")"
"$tool" db users rename "$jurgen" --first "Jörg" --employee-id E-300 || fail "db users rename --first --employee-id"
users_json
json_check "$work/users.json" "[(r['firstname'], r['lastname'], r['employeeid']) for r in j] == [('Anna', 'Nord', 'E-100'), ('Jörg', 'Dahl', 'E-300')]"

# delete retires the user: STATE 1, the row and its names kept (counts still name it); again is harmless.
"$tool" db users delete "$anna" || fail "db users delete"
"$tool" db users delete "$anna" || fail "db users delete of a retired user"
users_json
json_check "$work/users.json" "[(r['id'], r['firstname'], r['state']) for r in j] == [($anna, 'Anna', 1), ($jurgen, 'Jörg', None)]"
"$tool" db users >"$work/users.txt" || fail "db users"
grep -qP "^$anna\tAnna\tNord\tE-100\t\t1$" "$work/users.txt" || fail "users as text: $(cat "$work/users.txt")"

# Names are as long as their columns: 80 characters (not bytes), and no more.
long80=$(printf 'ä%.0s' $(seq 80))
"$tool" db users rename "$jurgen" --last "$long80" || fail "a last name of 80 characters"
expect_error 1 "The text for USERS.FIRSTNAME is 81 characters long; the database holds at most 80." \
  db users add --first "${long80}ä" --last Berg
expect_error 1 "The text for USERS.EMPLOYEEID is 81 characters long; the database holds at most 80." \
  db users rename "$jurgen" --employee-id "${long80}x"
users_json
json_check "$work/users.json" "len(j) == 2 and len(j[1]['lastname']) == 80 and j[1]['employeeid'] == 'E-300'"

# What the user can get wrong.
expect_error 1 "there is no user with ID 999" db users rename 999 --first X
expect_error 1 "there is no user with ID 999" db users delete 999
expect_error 2 "rename: give --first, --last or --employee-id" db users rename "$anna"
for args in "add --first Anna" "add --last Berg" "rename --first X" "delete" "delete abc" "delete 1 2"; do
  # shellcheck disable=SC2086
  "$tool" db users $args >/dev/null 2>"$work/err"
  rc=$?
  [[ $rc -eq 2 ]] || fail "db users $args: exit code $rc: $(cat "$work/err")"
done
users_json
json_check "$work/users.json" "len(j) == 2"

[[ $failures -eq 0 ]] || { echo "$failures failure(s)"; exit 1; }
echo "all kvt-tool db users checks passed"
