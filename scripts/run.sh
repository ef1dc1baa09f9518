#!/usr/bin/env bash
# The main job: builds, installs the agent server service in the build's Wine
# prefix, starts it, shows it working, then stops and removes it (also on Ctrl-C).
# Usage: scripts/run.sh [seconds to keep it running, default 10; 0 = until Ctrl-C]
# It runs the i686 flavour (as shipped) where this machine runs 32-bit code, else
# the x86_64 one; ORVO_ARCH=i686 or ORVO_ARCH=x86_64 picks one.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOLD="${1:-10}"

. "$ROOT/scripts/build.sh"
. "$ROOT/scripts/flavours.sh"
bash "$ROOT/scripts/setup.sh"
ARCH=$(orvo_flavour_to_run)
BUILD_DIR=$(orvo_build_dir "$ARCH")
echo "Running the $ARCH flavour under Wine's $(orvo_loader_name "$ARCH") ($(orvo_loader "$ARCH")); building it (log: $BUILD_DIR/build.log) ..."
orvo_build "$ARCH" orvosrvc orvoprobe orvocore orvosrvc_ini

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

# A verb that fails ends the demonstration with a line that names the trace log.
verb() {
  local rc=0
  win ./orvosrvc.exe "$1" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "run.sh: orvosrvc $1 failed (exit code $rc, its low byte): see $DEMO/logs/orvosrvc.log" >&2
    exit "$rc"
  fi
}
say "orvosrvc -install ($ARCH)"
verb -install
say "orvosrvc -start"
verb -start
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
