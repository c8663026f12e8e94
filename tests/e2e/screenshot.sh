#!/bin/sh
# Starts Pinuva on a private X server, waits until its window is shown and its page reports that it
# ran, saves a screenshot of the whole screen, then ends the program with SIGTERM.
#   tests/e2e/screenshot.sh OUTPUT.png SERVICE_LOG PROGRAM [ARGS...]
# SERVICE_LOG is the local service's log in the program's state folder: the page writes its start-up
# records there (source "webview", with the program's pid) once its script runs on the shown page.
# OUTPUT.png is removed first and written only when the picture was taken; any failure (no X server,
# no window, no page record, no picture) exits 1 with the reason on standard error.
# SCREENSHOT_WAIT (seconds for the window and again for the page, default 180) and E2E_SCREEN
# (default 1600x1000x24) adjust it.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: $0 OUTPUT.png SERVICE_LOG PROGRAM [ARGS...]" >&2
  exit 2
fi
output=$1
case "$output" in /*) ;; *) output="$(pwd)/$output" ;; esac
rm -f "$output" "$output.part"
here=$(cd "$(dirname "$0")" && pwd)
export SCREENSHOT_WAIT="${SCREENSHOT_WAIT:-180}"
shift
status=0
"$here/with-display.sh" sh -c '
  output=$1 log=$2
  shift 2
  fail() { echo "screenshot: $*" >&2; exit 1; }
  xdotool getdisplaygeometry >/dev/null 2>&1 || fail "the private X server did not start"
  "$@" &
  program=$!
  stop() { kill -TERM $program 2>/dev/null || true; wait $program 2>/dev/null || true; }
  trap stop EXIT
  limit=$((SCREENSHOT_WAIT * 10))
  # Waits up to $1 tenths of a second for the command after it; fails at once when the program ends.
  wait_until() {
    tries=$1
    shift
    until "$@"; do
      kill -0 $program 2>/dev/null || fail "the program ended before its page was shown"
      tries=$((tries - 1))
      [ $tries -ge 0 ] || return 1
      sleep 0.1
    done
  }
  window_shown() { xdotool search --onlyvisible --name ".+" >/dev/null 2>&1; }
  page_record() {
    grep -s -F "\"pid\":$program," "$log" | grep -F "\"source\":\"webview\"" | grep -q -e "$1"
  }
  page_ran() { page_record "\"phase\":\"startup_request\""; }
  page_settled() { page_record "\"outcome\":\"[^b]"; }
  wait_until $limit window_shown || fail "no window appeared within $SCREENSHOT_WAIT s"
  wait_until $limit page_ran || fail "the page did not report that it was shown within $SCREENSHOT_WAIT s ($log)"
  # The page shows the outcome of its wait for the service (at most about 30 s) before the picture.
  wait_until 450 page_settled || echo "screenshot: the page is still waiting for the service" >&2
  sleep 1  # lets the compositor put the last change of the page on screen
  import -window root "png:$output.part" || fail "the screen could not be captured"
  mv "$output.part" "$output"
  echo "screenshot: $output" >&2
' screenshot "$output" "$@" || status=$?
if [ "$status" -ne 0 ] || [ ! -s "$output" ]; then
  [ "$status" -ne 0 ] || echo "screenshot: no picture was written" >&2
  rm -f "$output" "$output.part"
  exit 1
fi
