#!/bin/sh
# Runs a command with a /dev/shm of its own: a fresh tmpfs in a private mount namespace, gone with
# the command. PortAudio probes JACK on every start, and the JACK client library then makes
# /dev/shm/jack_db-UID, which nothing removes; the web engine's and the sound server's shared memory
# stay with the run too. Needs root (CAP_SYS_ADMIN); without it the command runs as it is.
# TAVRELIN_PRIVATE_SHM tells the command's own children that this was tried (1: private, 0: not).
#   tests/support/private-shm.sh COMMAND [ARGS...]
set -eu
if [ -z "${TAVRELIN_PRIVATE_SHM:-}" ] && unshare --mount true 2>/dev/null; then
  export TAVRELIN_PRIVATE_SHM=1
  exec unshare --mount sh -c '
    { mount --make-rprivate / && mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm; } 2>/dev/null ||
      echo "private-shm: no private /dev/shm here; the shared one is used" >&2
    exec "$@"' private-shm "$@"
fi
export TAVRELIN_PRIVATE_SHM="${TAVRELIN_PRIVATE_SHM:-0}"
exec "$@"
