#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git lld
  clang libclang-rt-dev
  libssl-dev openssl libtirpc-dev liblz4-dev zlib1g-dev libbz2-dev libpcre3-dev
  libcuckoo-dev libinih-dev libcrypt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-numpy lz4 zstd procps
  cpio pax
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
