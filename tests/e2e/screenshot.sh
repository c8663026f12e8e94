#!/bin/sh
# Starts a program on a private X server, waits until it shows a window and has had time to paint,
# saves a screenshot of the whole screen, then ends the program with SIGTERM.
#   tests/e2e/screenshot.sh OUTPUT.png PROGRAM [ARGS...]
# SCREENSHOT_SETTLE (seconds after the first window appears, default 3) and E2E_SCREEN
# (default 1600x1000x24) adjust it. Exits with the program's own exit code.
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 OUTPUT.png PROGRAM [ARGS...]" >&2
  exit 2
fi
output=$1
shift
case "$output" in /*) ;; *) output="$(pwd)/$output" ;; esac
here=$(cd "$(dirname "$0")" && pwd)
export SCREENSHOT_OUTPUT="$output" SCREENSHOT_SETTLE="${SCREENSHOT_SETTLE:-3}"
exec "$here/with-display.sh" sh -c '
  "$@" &
  program=$!
  tries=0
  until xdotool search --onlyvisible --name ".+" >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ] || ! kill -0 $program 2>/dev/null; then
      echo "screenshot: no window appeared" >&2
      kill -TERM $program 2>/dev/null || true
      wait $program || true
      exit 1
    fi
    sleep 0.1
  done
  sleep "$SCREENSHOT_SETTLE"
  import -window root "$SCREENSHOT_OUTPUT"
  echo "screenshot: $SCREENSHOT_OUTPUT" >&2
  kill -TERM $program
  wait $program
' screenshot "$@"
