#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need; quiet and quick when all are there.
# scripts/deps.sh --armhf: also the cross toolchain, the armhf libraries and qemu-user.
# scripts/deps.sh --fuzz: also clang and its libFuzzer runtime.
set -euo pipefail
packages=(
  build-essential cmake pkg-config ccache git
  libboost1.74-dev libboost-system1.74-dev libboost-filesystem1.74-dev
  libjson-c-dev libssl-dev libcurl4-openssl-dev libmodbus-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl socat util-linux python3 python3-websockets python3-pymodbus python3-serial python3-serial-asyncio
)
if [ "${1:-}" = --fuzz ]; then
  packages+=(clang libclang-rt-dev)
fi
if [ "${1:-}" = --armhf ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo dpkg --add-architecture armhf
  fi
  packages+=(crossbuild-essential-armhf qemu-user-static)
  for p in libboost1.74-dev libboost-system1.74-dev libboost-filesystem1.74-dev libjson-c-dev \
    libssl-dev libcurl4-openssl-dev libmodbus-dev libgtest-dev libgmock-dev; do
    packages+=("$p:armhf")
  done
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
