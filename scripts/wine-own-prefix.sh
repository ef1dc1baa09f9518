#!/usr/bin/env bash
# Runs one test program in a Wine prefix of its own: a fresh copy of the build's
# template with its own server, so that its SCM, kernel object names and
# debugger-output channel meet no other test's and such tests run side by side.
# At the end it removes the services the program left behind, ends the server
# and removes the prefix, whatever the program did.
# Usage: wine-own-prefix.sh <build dir> <prefix name> <program> [arguments]
set -uo pipefail
BUILD_DIR="$1"
name="$2"
shift 2
ORVO_SCRIPTS=$(cd "$(dirname "$0")" && pwd)
. "$ORVO_SCRIPTS/wine-env.sh"

if [ ! -f "$WINE_TEMPLATE/system.reg" ]; then
  echo "wine-own-prefix: no Wine prefix template in $WINE_TEMPLATE (scripts/test.sh makes it)" >&2
  exit 1
fi
export WINEPREFIX="$WINE_TEST_PREFIXES/$name"
boot_log="$WINE_TEST_PREFIXES/$name.boot.log"

# The services of the prefix, one name a line.
services() {
  wine reg query 'HKLM\System\CurrentControlSet\Services' </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/^HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\//p' | sort
}

finish() {
  trap - EXIT INT TERM
  if [ -n "${before:-}" ]; then
    local left
    left=$(comm -13 <(printf '%s\n' "$before") <(services))
    if [ -n "$left" ]; then
      while IFS= read -r service; do
        echo "wine-own-prefix: the test left the service \"$service\" behind; removing it" >&2
        wine sc stop "$service" </dev/null >/dev/null 2>&1
        wine sc delete "$service" </dev/null >/dev/null 2>&1
      done <<<"$left"
    fi
  fi
  wineserver -k </dev/null >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
}

wine_prefix_copy "$WINEPREFIX"
trap finish EXIT
trap 'exit 130' INT TERM
# Never to exit on its own: a -p0 server would end the running services a
# second after the last ordinary process.
wineserver -p </dev/null >/dev/null 2>&1
# The boot (services.exe, the SCM) with its output in a file, out of CTest's pipe.
wine cmd /c exit </dev/null >/dev/null 2>"$boot_log"
before=$(services)

wine_test_run "$@"
