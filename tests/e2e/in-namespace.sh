#!/usr/bin/env bash
# Runs a command in network, mount and PID namespaces of its own, so a test may bind any port,
# name any host and drop any packet without touching the machine:
# - only the loopback interface, and blackhole routes (10.99.0.0/24, 100::/64) whose SYNs
#   are never answered;
# - a private /etc/hosts that maps the example hosts to 127.0.0.1; its path is in
#   QVEL_E2E_HOSTS for a test to rewrite;
# - a scratch folder in QVEL_E2E_WORK, removed at the end;
# - when QVEL_WINE_TEMPLATE names a Wine prefix, a private copy of it in WINEPREFIX with its
#   own wineserver, started here because Wine makes sockets in the server's namespace.
# Needs root (unshare, mount, ip). Usage: in-namespace.sh COMMAND [ARG...]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
  fi
  # A PID namespace too: should this script be killed (a ctest time-out), the kernel ends
  # every process in it, the wineserver included, instead of leaving them behind.
  exec unshare --net --mount --pid --fork --kill-child -- "$0" --inside "$@"
fi
shift

ip link set lo up
ip route add 10.99.0.0/24 dev lo
ip -6 route add 100::/64 dev lo

work=$(mktemp -d /tmp/qvel-e2e.XXXXXX)
cleanup() {
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k </dev/null >/dev/null 2>&1 || true
    timeout 20 wineserver -w </dev/null >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/hosts" <<'HOSTS'
127.0.0.1 localhost
::1 localhost
127.0.0.1 www.example.com app.example.com a.example.com b.example.com c.example.com
10.99.0.1 blackhole.example.com
HOSTS
# The mount namespace is private, so the bind mount is seen by this command alone.
mount --bind "$work/hosts" /etc/hosts
export QVEL_E2E_HOSTS="$work/hosts" QVEL_E2E_WORK="$work" QVEL_IN_NAMESPACE=1

# Listing a test program's cases needs no Wine.
needs_wine=1
for argument in "$@"; do
  [ "$argument" = "--gtest_list_tests" ] && needs_wine=0
done
if [ -n "${QVEL_WINE_TEMPLATE:-}" ] && [ "$needs_wine" = 1 ]; then
  if [ ! -f "$QVEL_WINE_TEMPLATE/system.reg" ]; then
    echo "QVEL_WINE_TEMPLATE=$QVEL_WINE_TEMPLATE is not a Wine prefix (see prepare-wine-prefix.sh)" >&2
    exit 1
  fi
  cp -a "$QVEL_WINE_TEMPLATE" "$work/prefix"
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  # Started first, with every stream redirected, so Wine's helpers never hold the
  # command's pipes.
  wineserver -p </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
fi

status=0
"$@" || status=$?
exit "$status"
