# Shared by the kvt-tool script tests; source it after setting $tool and $work.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_error EXIT_CODE MESSAGE_PART ARGS...: the command fails with that code and says that.
expect_error() {
  local code="$1" message="$2"
  shift 2
  "$tool" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  [[ $rc -eq $code ]] || fail "kvt-tool $*: exit code $rc, expected $code"
  grep -qF -- "$message" "$work/err" || fail "kvt-tool $*: stderr lacks '$message': $(cat "$work/err")"
}
