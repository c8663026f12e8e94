#!/bin/sh
# Runs a command on a private X server (Xvfb) with a private session bus, under a reaper so that
# the web engine's helper processes cannot be left behind as zombies.
#   tests/e2e/with-display.sh COMMAND [ARGS...]
# The server picks a free display number itself and reports it (-displayfd), so a server that
# something else starts meanwhile can never take that number; only clients with this run's cookie
# (XAUTHORITY) may connect. The server is ended when the command ends, whatever its status, and on
# TERM, INT or HUP. E2E_SCREEN (default 1600x1000x24) sets the screen.
# Each run is a desktop session of its own, removed with it: its own home, XDG configuration,
# cache, data, state and runtime folders (so GTK's recent files and bookmarks and the web engine's
# files stay in it, and runs side by side share nothing), its own /dev/shm where namespaces are
# permitted (tests/support/private-shm.sh), settings kept in memory (GSETTINGS_BACKEND: no settings
# service outlives the run), and no accessibility bridge in GTK (NO_AT_BRIDGE, GTK_A11Y): no test
# reads one. (The web engine still asks the session bus for an accessibility bus: the session's own.)
set -eu
if [ -z "${WITH_DISPLAY_REAPED:-}" ] && command -v tini >/dev/null 2>&1; then
  WITH_DISPLAY_REAPED=1 exec tini -s -g -- "$0" "$@"
fi
unset WITH_DISPLAY_REAPED
# A /dev/shm of the run's own where namespaces are permitted (the JACK probe of PortAudio leaves a
# folder there).
if [ -z "${TAVRELIN_PRIVATE_SHM:-}" ]; then
  exec "$(cd "$(dirname "$0")/../support" && pwd)/private-shm.sh" "$0" "$@"
fi
screen="${E2E_SCREEN:-1600x1000x24}"

work=$(mktemp -d "${TMPDIR:-/tmp}/with-display.XXXXXX")
server=""
finish() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The server takes every cookie of its file, whatever display the entry names; the clients' file
# gets the same cookie under the display's number once the server has said which one it is.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
: >"$work/server-auth"
: >"$work/Xauthority"
xauth -q -f "$work/server-auth" add :0 . "$cookie"
# A server can end before it listens for reasons of the moment (its keymap compiler, run as a
# child, fails when the machine is short of processes or memory): such a start is tried again.
start_server() {
  : >"$work/display"
  Xvfb -displayfd 3 -auth "$work/server-auth" -screen 0 "$screen" -nolisten tcp \
    3>"$work/display" </dev/null >"$work/server.log" 2>&1 &
  server=$!
}

# The number is written, with a newline, once the server accepts connections.
attempts=4
start_server
tries=300
until grep -q '^[0-9][0-9]*$' "$work/display"; do
  if ! kill -0 "$server" 2>/dev/null; then
    wait "$server" 2>/dev/null || true
    server=""
    attempts=$((attempts - 1))
    if [ "$attempts" -le 0 ]; then
      echo "with-display: the X server did not start:" >&2
      cat "$work/server.log" >&2
      exit 1
    fi
    echo "with-display: the X server ended before it listened; starting it again" >&2
    sleep 1
    start_server
    tries=300
    continue
  fi
  tries=$((tries - 1))
  if [ "$tries" -le 0 ]; then
    echo "with-display: the X server did not report its display within 30 s" >&2
    exit 1
  fi
  sleep 0.1
done
display=":$(cat "$work/display")"
export XAUTHORITY="$work/Xauthority"
xauth -q -f "$XAUTHORITY" add "$display" . "$cookie"
export DISPLAY="$display"

session="$work/session"
mkdir -p "$session/home" "$session/config" "$session/cache" "$session/data" "$session/state" "$session/runtime"
chmod 0700 "$session/runtime"
export HOME="$session/home" XDG_CONFIG_HOME="$session/config" XDG_CACHE_HOME="$session/cache" \
  XDG_DATA_HOME="$session/data" XDG_STATE_HOME="$session/state" XDG_RUNTIME_DIR="$session/runtime"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GTK_A11Y=none

status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
