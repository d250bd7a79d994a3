#!/usr/bin/env bash
# Builds everything (dist/, the x86_64 test build, the native tests and fuzzers) and runs
# every test in one ctest run: native tests, fuzzers, and the Wine-run tests of the
# x86_64 build. Starts and stops its own Wine server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh test
jobs=$(nproc)

bash scripts/build.sh
cmake --build build/x86_64 -j "$jobs"
CC=clang CXX=clang++ cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQVEL_X64_BUILD_DIR="$root/build/x86_64" >/dev/null
cmake --build build/native -j "$jobs"

# One Wine prefix for the run, started before ctest so the tests do not each pay for
# Wine's start (and so its helper processes do not hold ctest's pipes).
export WINEPREFIX="$root/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export QVEL_WINE_TEMPLATE="$root/build/wine-template"
wineserver -k >/dev/null 2>&1 || true
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$QVEL_WINE_TEMPLATE" wineserver -k >/dev/null 2>&1 || true
}
trap stop_wine EXIT
bash tests/e2e/prepare-wine-prefix.sh "$QVEL_WINE_TEMPLATE" \
     "$root/build/x86_64/tests/e2e/windows/trust_ca.exe" "$root/build/native/pki/ca.der"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1

ctest --test-dir build/native -j "$jobs" --output-on-failure --timeout 600
