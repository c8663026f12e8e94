#!/bin/sh
# Runs a command on a private X server (Xvfb) with a private session bus, under a reaper so that
# the web engine's helper processes cannot be left behind as zombies.
#   tests/e2e/with-display.sh COMMAND [ARGS...]
set -eu
screen="${E2E_SCREEN:-1600x1000x24}"
reaper=""
if command -v tini >/dev/null 2>&1; then reaper="tini -s -g --"; fi
exec $reaper xvfb-run -a -s "-screen 0 ${screen} -nolisten tcp" dbus-run-session -- "$@"
