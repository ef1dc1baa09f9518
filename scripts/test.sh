#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine.
# Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

. "$ROOT/scripts/build.sh"
. "$ROOT/scripts/wine-env.sh"
bash "$ROOT/scripts/setup.sh"
# The template every prefix is copied from boots (on first use) while the build runs.
wine_template_ensure &
template=$!
orvo_build
wait "$template"

# The shared prefix and its server.
wine_prefix_ensure
# Servers of test prefixes that a killed run left behind.
wine_test_prefixes_stop
trap 'wine_server_stop; wine_test_prefixes_stop' EXIT
wine_server_start

# Each run starts with empty installation folders.
rm -rf "$BUILD_DIR/tests/work"/*/*

cd "$BUILD_DIR"
ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"
