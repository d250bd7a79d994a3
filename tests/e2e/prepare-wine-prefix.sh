#!/usr/bin/env bash
# Makes the template Wine prefix of the end-to-end tests: booted, and with the test CA among
# the current user's trusted roots. Each test runs in a copy of it (in-namespace.sh).
# Usage: prepare-wine-prefix.sh PREFIX_DIR TRUST_CA_EXE CA_DER
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 PREFIX_DIR TRUST_CA_EXE CA_DER" >&2
  exit 2
fi
prefix=$(realpath -m "$1")
trust_ca=$(realpath "$2")
ca_der=$(realpath "$3")
loader=/usr/lib/wine/wine64

# Only a Wine prefix is ever reused: anything else in the way is left alone.
if [ -e "$prefix" ] && [ ! -f "$prefix/system.reg" ] && [ -n "$(ls -A "$prefix")" ]; then
  echo "$prefix exists and is not a Wine prefix" >&2
  exit 1
fi
mkdir -p "$prefix"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
# A server started first, with every stream redirected, keeps Wine's helpers off our pipes.
wineserver -p </dev/null >/dev/null 2>&1
stop_server() { wineserver -k </dev/null >/dev/null 2>&1 || true; wineserver -w </dev/null >/dev/null 2>&1 || true; }
trap stop_server EXIT

"$loader" wineboot </dev/null >/dev/null 2>&1
ca_windows_path="Z:${ca_der//\//\\}"
if ! output=$("$loader" "$trust_ca" "$ca_windows_path" </dev/null 2>&1); then
  echo "trust_ca failed: $output" >&2
  exit 1
fi
# The registry reaches the disk when the server stops.
stop_server
trap - EXIT

# The store keeps each certificate under its SHA-1 thumbprint.
thumbprint=$(sha1sum "$ca_der" | cut -c1-40 | tr a-f A-F)
if ! grep -q "SystemCertificates\\\\\\\\Root\\\\\\\\Certificates\\\\\\\\$thumbprint" "$prefix/user.reg"; then
  echo "the test CA ($thumbprint) is not in the current user's Root store of $prefix" >&2
  exit 1
fi
echo "Wine prefix $prefix trusts the test CA $thumbprint"
