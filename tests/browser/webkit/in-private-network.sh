#!/bin/sh
# Runs a command in a private network and mount namespace: only the loopback interface, up, and a
# private /etc/hosts naming the test hosts, so pages of outside platforms can be served locally
# on their real ports. Needs root (or user namespaces); without them it exits 77 (skipped).
#   tests/browser/webkit/in-private-network.sh COMMAND [ARGS...]
set -eu
if [ "${TAVRELIN_IN_PRIVATE_NETWORK:-}" != 1 ]; then
  export TAVRELIN_IN_PRIVATE_NETWORK=1
  if ! unshare --net --mount true 2>/dev/null; then
    # Listing the test cases needs no network: the build's test discovery still works.
    for arg in "$@"; do
      case "$arg" in --gtest_list_tests) exec "$@" ;; esac
    done
    echo "in-private-network: no network namespace here; skipped" >&2
    exit 77
  fi
  exec unshare --net --mount "$0" "$@"
fi
ip link set lo up
# getaddrinfo with AI_ADDRCONFIG (as the web engine resolves names) finds nothing while the only
# addresses are loopback ones: one more, private and unroutable, on lo.
ip addr add 10.255.255.1/32 dev lo
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
chmod 644 "$hosts"
cat > "$hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.1 shop.test a.shop.test login.shop.test evil.test
HOSTS
mount --make-rprivate / 2>/dev/null || true
mount --bind "$hosts" /etc/hosts
# The mount holds the file: its name in the shared /tmp goes now, so no run leaves one behind.
rm -f "$hosts"
# An X server started here sees none of the abstract sockets of the servers outside, so it would
# take a display number in use there and replace that server's socket file: its socket folder is
# private too.
mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix 2>/dev/null || true
exec "$@"
