#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark under Wine: a table of
# figures (median and spread), each goal met or missed. The figures are also
# appended, one JSON object a line, to $BUILD_DIR/bench/results.jsonl.
# --readme: a full run whose tables then replace those of bench/README.md
# (between its two marker lines); the tables name the commit they ran at.
# --only start-stop, --only verbs or --only cycles: that figure group alone (not with --readme).
# Usage: scripts/bench.sh [--quick | --readme] [--only GROUP] [--results FILE]
# It runs the i686 flavour (as shipped) where this machine runs 32-bit code, else
# the x86_64 one; ORVO_ARCH=i686 or ORVO_ARCH=x86_64 picks one.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/bench.sh [--quick | --readme] [--only start-stop|verbs|cycles] [--results FILE]" >&2; exit 2; }
args=()
readme=
quick=
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) args+=(--quick); quick=1 ;;
    --readme) readme=1 ;;
    --only)
      [ $# -ge 2 ] || usage
      args+=(--only "$2"); only=1; shift ;;
    --results)
      [ $# -ge 2 ] || usage
      RESULTS=$(realpath -m "$2"); shift ;;
    *) usage ;;
  esac
  shift
done
[ -z "$readme" ] || [ -z "$quick" ] || usage
[ -z "$readme" ] || [ -z "$only" ] || usage
. "$ROOT/scripts/build.sh"
. "$ROOT/scripts/flavours.sh"
bash "$ROOT/scripts/setup.sh"
ARCH=$(orvo_flavour_to_run)
BUILD_DIR=$(orvo_build_dir "$ARCH")
RESULTS="${RESULTS:-$BUILD_DIR/bench/results.jsonl}"
echo "Benchmarking the $ARCH flavour under Wine's $(orvo_loader_name "$ARCH") ($(orvo_loader "$ARCH")); building it (log: $BUILD_DIR/build.log) ..."
orvo_build "$ARCH" orvosrvc lumkit pradel orvomisc orvocore orvosrvc_ini orvobench baresvc protosvc compsvc minclient

# A Unix path as the Windows side sees it (Wine maps / to Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
DESCRIBE="$(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown), $ARCH flavour"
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

TABLES="$BUILD_DIR/bench/readme-tables.md"
rm -f "$TABLES"
[ -z "$readme" ] || args+=(--markdown "$(winpath "$TABLES")")

# Windows processes print CRLF; exit codes arrive cut to their low byte.
set +e
wine "$BENCH" "${args[@]}" --describe "$DESCRIBE" --results "$(winpath "$RESULTS")" \
  --dist "$(winpath "$BUILD_DIR/dist")" --work "$(winpath "$BUILD_DIR/bench/work")" </dev/null 2>&1 | tr -d '\r'
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || exit "$status"

if [ -n "$readme" ]; then
  begin='<!-- benchmark tables: written by bash scripts/bench.sh --readme -->'
  end='<!-- end of benchmark tables -->'
  README="$ROOT/bench/README.md"
  grep -qxF "$begin" "$README" && grep -qxF "$end" "$README" || {
    echo "bench.sh: $README has no benchmark table markers" >&2; exit 1; }
  awk -v begin="$begin" -v end="$end" -v tables="$TABLES" '
    $0 == begin { print; while ((getline line < tables) > 0) print line; skip = 1; next }
    $0 == end { skip = 0 }
    !skip { print }' "$README" >"$README.new"
  mv "$README.new" "$README"
  echo "bench/README.md: benchmark tables of $DESCRIBE written"
fi
