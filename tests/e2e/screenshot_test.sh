#!/bin/sh
# The screenshot of scripts/run: taken only once the page reported that it was shown, never left
# over from an earlier run, and a failure (no X server, no window, no page) exits non-zero.
#   tests/e2e/screenshot_test.sh PATH/TO/Pinuva PATH/TO/fwh
set -u
program=$1 fwh=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/pinuva-shot-XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
check() {  # check CONDITION-STATUS MESSAGE
  if [ "$1" -eq 0 ]; then echo "ok   $2"; else echo "FAIL $2"; failures=$((failures + 1)); fi
}

# Runs the screenshot script in a fresh state folder with `stale` in place of the picture; the
# remaining arguments go before the program (environment assignments for env).
shoot() {
  case_dir=$(mktemp -d "$root/case-XXXXXX")
  mkdir -m 0700 "$case_dir/state" "$case_dir/runtime"
  echo stale > "$case_dir/shot.png"
  env TAVRELIN_STATE_DIR="$case_dir/state" XDG_RUNTIME_DIR="$case_dir/runtime" HOME="$case_dir/home" \
    "$@" "$here/screenshot.sh" "$case_dir/shot.png" "$case_dir/state/logs/$watched_log" "$shot_program" \
    2> "$case_dir/stderr"
}
refused() {  # refused LABEL: the last shoot failed and left no picture
  [ "$status" -ne 0 ]; check $? "$1: exits non-zero (got $status)"
  [ ! -e "$case_dir/shot.png" ]; check $? "$1: the earlier picture is gone"
}

watched_log=farowend-harness.log
shot_program=$program
shoot E2E_SCREEN=not-a-screen TAVRELIN_FWH_BIN="$fwh"; status=$?
refused "no X server"

shot_program=/bin/true
shoot TAVRELIN_FWH_BIN="$fwh"; status=$?
refused "a program that shows no window"
grep -q "ended before" "$case_dir/stderr"; check $? "no window: says the program ended"

# The page writes its records into the service log; a log it never writes stands for a page that
# never comes.
watched_log=another.log
shot_program=$program
shoot SCREENSHOT_WAIT=20 TAVRELIN_FWH_BIN="$fwh"; status=$?
refused "a page that never reports"
grep -q "did not report" "$case_dir/stderr"; check $? "no page: says the page did not report"

watched_log=farowend-harness.log
shoot TAVRELIN_FWH_BIN="$fwh"; status=$?
check $status "the running program is captured"
[ -s "$case_dir/shot.png" ] && [ "$(head -c 8 "$case_dir/shot.png" | od -An -c | tr -d ' ')" = '211PNG\r\n032\n' ]
check $? "the picture is a new PNG file"
grep -q '"source":"webview"' "$case_dir/state/logs/farowend-harness.log"
check $? "the page had reported that it was shown"
[ $failures -eq 0 ] || { echo "--- last stderr ---"; cat "$case_dir/stderr"; }
exit $((failures != 0))
