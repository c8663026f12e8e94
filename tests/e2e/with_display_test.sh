#!/bin/sh
# The display helper: helpers started at once each get a display of their own that answers only
# clients with its cookie, and a session of their own (home, XDG folders, bus, /dev/shm) that goes
# with them; the command's exit status is passed on; the server is gone once the helper ends,
# whether its command ended or the helper was sent TERM.
#   tests/e2e/with_display_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/with-display-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
failures=0
check() {
  if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# What a command sees on its display: the display, its server's pid, whether a client with the
# cookie and one without it may connect; and its session: its home, runtime folder and session bus,
# whether all its folders are in the run's own folder, the runtime folder's mode, the
# accessibility switches, and whether a file put in /dev/shm is seen outside.
probe='
  server=$(pgrep -f -- "$(dirname "$XAUTHORITY")/server-auth")
  with=no; without=no
  xdotool getdisplaygeometry >/dev/null 2>&1 && with=yes
  XAUTHORITY=/dev/null xdotool getdisplaygeometry >/dev/null 2>&1 && without=yes
  own=yes
  for folder in "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"; do
    case "$folder" in "$(dirname "$XAUTHORITY")"/*) [ -d "$folder" ] || own=no ;; *) own=no ;; esac
  done
  mark=$(basename "$1")
  touch "/dev/shm/with-display-test-$mark"
  echo "$DISPLAY $server $with $without $HOME $XDG_RUNTIME_DIR $DBUS_SESSION_BUS_ADDRESS $own" \
    "$(stat -c %a "$XDG_RUNTIME_DIR") $NO_AT_BRIDGE,$GTK_A11Y,$GSETTINGS_BACKEND $TAVRELIN_PRIVATE_SHM" >"$1"
  sleep 1
  exit 3'

for i in 1 2 3 4; do
  "$here/with-display.sh" sh -c "$probe" probe "$out/seen-$i" 2>/dev/null &
  eval "helper_$i=\$!"
done
for i in 1 2 3 4; do
  eval "wait \$helper_$i"
  echo $? >"$out/status-$i"
done
check "each helper told what its command saw" 'test "$(cat "$out"/seen-* 2>/dev/null | wc -l)" -eq 4'
check "each command found its own server" 'test "$(cut -d" " -f2 "$out"/seen-* | grep -c "^[0-9][0-9]*$")" -eq 4'
check "four helpers at once got four different displays" \
  'test "$(cut -d" " -f1 "$out"/seen-* | sort -u | wc -l)" -eq 4'
check "a client with the cookie connects, one without is refused" \
  'test "$(cut -d" " -f3,4 "$out"/seen-* | sort -u)" = "yes no"'
check "the command's exit status is the helper's" 'test "$(cat "$out"/status-* | sort -u)" = "3"'
check "four helpers at once got four homes, runtime folders and session buses" \
  'test "$(cut -d" " -f5 "$out"/seen-* | sort -u | wc -l)" -eq 4 &&
   test "$(cut -d" " -f6 "$out"/seen-* | sort -u | wc -l)" -eq 4 &&
   test "$(cut -d" " -f7 "$out"/seen-* | sort -u | wc -l)" -eq 4'
check "every folder of a session is in its run's folder; its runtime folder is private; settings in memory, no accessibility bridge" \
  'test "$(cut -d" " -f8- "$out"/seen-* | cut -d" " -f1-3 | sort -u)" = "yes 700 1,none,memory"'
for home in $(cut -d" " -f5 "$out"/seen-*); do
  check "the session's home $home is gone after its helper" '! test -e "$home"'
done
if [ "$(cut -d" " -f11 "$out"/seen-* | sort -u)" = 1 ]; then
  check "what the commands put in /dev/shm stayed with their runs" '! ls /dev/shm/with-display-test-seen-* 2>/dev/null'
else
  rm -f /dev/shm/with-display-test-seen-*
  echo "skip the private /dev/shm: no mount namespace here"
fi
for pid in $(cut -d" " -f2 "$out"/seen-*); do
  check "the server $pid is gone after its helper" '! kill -0 "$pid" 2>/dev/null'
done

# Sent TERM while its command runs, the helper still ends its server.
"$here/with-display.sh" sh -c '
  pgrep -f -- "$(dirname "$XAUTHORITY")/server-auth" >"$1.part"; mv "$1.part" "$1"; exec sleep 600' \
  probe "$out/running" 2>/dev/null &
helper=$!
tries=300
while [ ! -s "$out/running" ] && [ "$tries" -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
server=$(cat "$out/running" 2>/dev/null)
check "the long command runs on its display" 'test -n "$server" && kill -0 "$server" 2>/dev/null'
kill -TERM "$helper"
wait "$helper"
ended=$?
check "a helper sent TERM ends unsuccessfully ($ended)" 'test "$ended" -ne 0'
tries=100
while [ -n "$server" ] && kill -0 "$server" 2>/dev/null && [ "$tries" -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
check "and its server is gone" 'test -n "$server" && ! kill -0 "$server" 2>/dev/null'

# A server that ends before it listens (as when its keymap compiler fails) is started again; one
# that never starts is reported with its log.
real_xvfb=$(command -v Xvfb)
mkdir -p "$out/flaky-bin" "$out/broken-bin"
cat >"$out/flaky-bin/Xvfb" <<EOF2
#!/bin/sh
if mkdir "$out/failed-once" 2>/dev/null; then
  echo "XKB: Failed to compile keymap" >&2
  exit 1
fi
exec "$real_xvfb" "\$@"
EOF2
printf '#!/bin/sh\necho "XKB: Failed to compile keymap" >&2\nexit 1\n' >"$out/broken-bin/Xvfb"
chmod +x "$out/flaky-bin/Xvfb" "$out/broken-bin/Xvfb"
PATH="$out/flaky-bin:$PATH" "$here/with-display.sh" sh -c 'xdotool getdisplaygeometry >/dev/null' \
  2>"$out/flaky.err"
flaky=$?
check "a server that failed its first start is started again ($flaky)" \
  'test "$flaky" -eq 0 && test -d "$out/failed-once" && grep -q "starting it again" "$out/flaky.err"'
PATH="$out/broken-bin:$PATH" "$here/with-display.sh" true 2>"$out/broken.err"
broken=$?
check "a server that never starts fails the helper with its log ($broken)" \
  'test "$broken" -ne 0 && grep -q "did not start" "$out/broken.err" && grep -q "Failed to compile" "$out/broken.err"'

[ "$failures" -eq 0 ]
