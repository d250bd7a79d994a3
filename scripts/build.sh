#!/usr/bin/env bash
# Builds dist/qvel.exe (i686, shipped) and dist/x64/qvel.exe (x86_64, run by the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build

jobs=$(nproc)
for arch in i686 x86_64; do
  cmake -S . -B "build/$arch" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-$arch.cmake" >/dev/null
  cmake --build "build/$arch" --target qvel -j "$jobs"
done
ls -l dist/qvel.exe dist/x64/qvel.exe
