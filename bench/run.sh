#!/usr/bin/env bash
# The performance benchmark: builds what it needs, then starts the x86_64 launcher, a WinHTTP
# reference, a trivial program and a program that only starts the interpreter many times under
# Wine against local peers, inside a network namespace of its own (tests/e2e/in-namespace.sh),
# and prints a Markdown table of medians and 95th percentiles, with the targets met or missed.
#
# Usage: bash bench/run.sh [RUNS]          RUNS of each program per case (default 25, at least 20
#                                          for the targets)
# Environment:
#   QVEL_BENCH_BUILD_ROOT  where the bench-* build folders go (default: build/ of the repo)
#   QVEL_BENCH_QVEL        another x86_64 qvel.exe to measure (default: the one built here)
#   QVEL_BENCH_CASES       only these cases, e.g. "h1-200 refused"
#   QVEL_BENCH_JOBS        build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-25}
build=$(realpath -m "${QVEL_BENCH_BUILD_ROOT:-$root/build}")
jobs=${QVEL_BENCH_JOBS:-$(nproc)}

bash scripts/setup.sh test

native=$build/bench-native
x64=$build/bench-x86_64
i686=$build/bench-i686
dist=$build/bench-dist
template=$build/bench-wine-template

# The servers and the driver, without sanitizers: they share the machine with what is timed.
CC=clang CXX=clang++ cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQVEL_SANITIZE=OFF -DQVEL_FUZZ=OFF >/dev/null
cmake --build "$native" -j "$jobs" --target bench_driver qvel_test_pki >/dev/null
# The launcher as shipped (i686, for its size) and as run here (x86_64), copied to bench-dist
# so that the repository's dist/ is left alone.
cmake -S . -B "$i686" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DQVEL_DIST_DIR="$dist" >/dev/null
cmake --build "$i686" -j "$jobs" --target qvel >/dev/null
cmake -S . -B "$x64" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" \
      -DQVEL_DIST_DIR="$dist/x64" >/dev/null
cmake --build "$x64" -j "$jobs" --target qvel bench_trivial bench_winhttp bench_start_only bench_runner \
      standin_cmd trust_ca >/dev/null

qvel=$(realpath "${QVEL_BENCH_QVEL:-$dist/x64/qvel.exe}")
bash tests/e2e/prepare-wine-prefix.sh "$template" "$x64/tests/e2e/windows/trust_ca.exe" "$native/pki/ca.der" >/dev/null

cases=()
for name in ${QVEL_BENCH_CASES:-}; do
  cases+=(--case "$name")
done
echo "measuring $qvel: $runs runs of each program per case" >&2
QVEL_WINE_TEMPLATE="$template" tests/e2e/in-namespace.sh "$native/bench/bench_driver" \
  --runs "$runs" --runner "$x64/bench/bench_runner.exe" --qvel "$qvel" \
  --reference "$x64/bench/bench_winhttp.exe" --trivial "$x64/bench/bench_trivial.exe" \
  --start-only "$x64/bench/bench_start_only.exe" \
  --standin "$x64/tests/wine/support/standin_cmd.exe" --shipped "$dist/qvel.exe" "${cases[@]}"
