#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine.
# Idempotent: packages already present are left alone. On a kernel that runs no
# 32-bit code the i386 packages still install (a few of their post-install
# steps fail to run, and apt goes on).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(wine wine32:i386 wine64 g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix cmake googletest)

missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

LOG="${BUILD_ROOT:-$ROOT/build}/setup.log"
mkdir -p "$(dirname "$LOG")"
echo "Installing ${missing[*]} (log: $LOG) ..."
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
if ! {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -q &&
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
} >"$LOG" 2>&1 </dev/null; then
  tail -n 20 "$LOG" >&2
  echo "setup.sh: installing the packages failed: see $LOG" >&2
  exit 1
fi
for p in "${pkgs[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    echo "setup.sh: the package $p is still not installed: see $LOG" >&2
    exit 1
  fi
done
