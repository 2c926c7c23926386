#!/usr/bin/env bash
# Installs the Debian packages the build needs; a ready machine installs nothing.
#   scripts/deps.sh [--arm64] [PACKAGE...]
# --arm64 adds what running the tests on arm64 under qemu needs (scripts/test.sh --arm64): the arm64
# architecture beside the host's, its GoogleTest and Java runtime, and qemu-user-static.
set -euo pipefail
VEXO_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless junit5
  nginx libcurl4-openssl-dev python3 g++-aarch64-linux-gnu)
VEXO_ARM64_PACKAGES=(qemu-user-static libgtest-dev:arm64 libgmock-dev:arm64 openjdk-17-jre-headless:arm64)
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ "${1:-}" = --arm64 ]; then
  shift
  VEXO_PACKAGES+=("${VEXO_ARM64_PACKAGES[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "adding the arm64 architecture"
    $SUDO dpkg --add-architecture arm64
  fi
fi
VEXO_PACKAGES+=("$@")
missing=()
for pkg in "${VEXO_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
