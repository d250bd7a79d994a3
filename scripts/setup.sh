#!/usr/bin/env bash
# Installs the Debian packages that building (`build`) or testing (`test`) needs, those
# that are missing only.
set -euo pipefail

build_packages=(cmake ninja-build python3 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
                binutils-mingw-w64-i686 binutils-mingw-w64-x86-64)
test_packages=(clang libclang-rt-14-dev googletest wine wine64 libgnutls30 openssl libssl-dev libnghttp2-dev
               squid dante-server icoutils python3-pefile iproute2 util-linux curl)

wanted=("${build_packages[@]}")
[ "${1:-build}" = test ] && wanted+=("${test_packages[@]}")

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
# Recommended packages come too: Wine's TLS (GnuTLS) and Kerberos libraries are only
# recommended by Debian's Wine packages.
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
