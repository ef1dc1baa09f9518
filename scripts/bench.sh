#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark under Wine: a table of
# figures (median and spread), each goal met or missed. The figures are also
# appended, one JSON object a line, to $BUILD_DIR/bench/results.jsonl.
# Usage: scripts/bench.sh [--quick] [--results FILE]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) args+=(--quick) ;;
    --results)
      [ $# -ge 2 ] || { echo "usage: scripts/bench.sh [--quick] [--results FILE]" >&2; exit 2; }
      RESULTS=$(realpath -m "$2"); shift ;;
    *) echo "usage: scripts/bench.sh [--quick] [--results FILE]" >&2; exit 2 ;;
  esac
  shift
done
RESULTS="${RESULTS:-$BUILD_DIR/bench/results.jsonl}"

. "$ROOT/scripts/build.sh"
orvo_build orvosrvc lumkit pradel orvomisc orvocore orvosrvc_ini orvobench baresvc protosvc compsvc

# A Unix path as the Windows side sees it (Wine maps / to Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
DESCRIBE=$(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)
BENCH="$BUILD_DIR/bench/orvobench.exe"

. "$ROOT/scripts/wine-env.sh"
wine_prefix_ensure
finish() {
  # Services an interrupted run left behind would restart at every prefix boot.
  wine "$BENCH" --cleanup </dev/null >/dev/null 2>&1 || true
  wine_server_stop
}
trap finish EXIT
wine_server_start

# Windows processes print CRLF; exit codes arrive cut to their low byte.
wine "$BENCH" "${args[@]}" --describe "$DESCRIBE" --results "$(winpath "$RESULTS")" \
  --dist "$(winpath "$BUILD_DIR/dist")" --work "$(winpath "$BUILD_DIR/bench/work")" </dev/null 2>&1 | tr -d '\r'
exit "${PIPESTATUS[0]}"
