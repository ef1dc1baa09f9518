#!/usr/bin/env bash
# The main job: builds, installs the agent server service in the build's Wine
# prefix, starts it, shows it working, then stops and removes it (also on Ctrl-C).
# Usage: scripts/run.sh [seconds to keep it running, default 10; 0 = until Ctrl-C]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
HOLD="${1:-10}"

. "$ROOT/scripts/build.sh"
orvo_build orvosrvc orvoprobe orvocore orvosrvc_ini

. "$ROOT/scripts/wine-env.sh"
wine_prefix_ensure
wine_server_start

# A fresh installation folder: the install directory as shipped, plus the probe.
DEMO="$BUILD_DIR/demo"
rm -rf "$DEMO"
cp -r "$BUILD_DIR/dist" "$DEMO"
cp "$BUILD_DIR/tools/orvoprobe.exe" "$DEMO/"
cd "$DEMO"

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# Windows processes print CRLF; exit codes arrive cut to their low byte.
win() { wine "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

cleanup() {
  trap - EXIT INT TERM
  say "orvosrvc -stop"
  win ./orvosrvc.exe -stop || echo "(exit code $?)"
  win ./orvoprobe.exe status || true
  say "orvosrvc -status of the stopped service (exit code 1062, seen as 38)"
  win ./orvosrvc.exe -status || echo "(exit code $?)"
  say "orvosrvc -uninstall"
  win ./orvosrvc.exe -uninstall || echo "(exit code $?)"
  win ./orvoprobe.exe status || true
  say "Trace of the run (logs/orvosrvc.log): the service process"
  if [ -f logs/orvosrvc.log ]; then
    pid=$(awk -F'\t' '$6=="COrvoSvc::Run" {print $2; exit}' logs/orvosrvc.log)
    if [ -n "$pid" ]; then awk -F'\t' -v p="$pid" '$2==p' logs/orvosrvc.log | cut -f1,4-8; fi
  fi
  wine_server_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "orvosrvc -install"
win ./orvosrvc.exe -install
say "orvosrvc -start"
win ./orvosrvc.exe -start
say "orvosrvc -status of the running service"
win ./orvosrvc.exe -status || echo "(exit code $?)"
say "The running service, seen from another process"
win ./orvoprobe.exe status
say "User control 128 (writes the status value to the registry)"
win ./orvoprobe.exe control 128
name=$(win ./orvoprobe.exe name)
wine reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\$name\\Status" 2>/dev/null | tr -d '\r' | grep -v '^$' || true
say "The core's trace records"
grep -P '\torvocore\.dll\t' logs/orvosrvc.log | cut -f1,4-8 || true

if [ "$HOLD" = "0" ]; then
  say "Running; Ctrl-C stops and removes it"
  while true; do sleep 1; done
else
  say "Running for $HOLD s (Ctrl-C to end sooner)"
  sleep "$HOLD"
fi
