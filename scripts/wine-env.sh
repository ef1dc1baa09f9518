# Sourced by the scripts: the build's Wine prefixes and their servers.
# BUILD_DIR must be set by the caller (and ROOT or ORVO_SCRIPTS): a build folder of one flavour, whose
# orvo-arch file (written by CMake) names it; the flavour picks the Wine loader
# and the prefix's architecture.
#
# Every prefix is a copy of one template, booted once and then stopped: a
# stopped prefix copies in under a second, a new one boots in 10 to 15 s.
# build/wineprefix is the shared prefix (the tests that need no SCM of their
# own, scripts/run.sh, the benchmark); the tests that drive the SCM or listen
# to debugger output get one each under build/tests/prefixes/.

# ORVO_SCRIPTS: this folder (scripts/wine-run, which runs under sh, sets it).
. "${ORVO_SCRIPTS:-$ROOT/scripts}/flavours.sh"

ORVO_BUILD_ARCH=$(tr -dc a-z0-9_ <"$BUILD_DIR/orvo-arch" 2>/dev/null || true)
[ -n "$ORVO_BUILD_ARCH" ] || ORVO_BUILD_ARCH=i686
if [ "$ORVO_BUILD_ARCH" = x86_64 ]; then
  export WINEARCH=win64
else
  export WINEARCH=win32
fi
# The programs the scripts call as wine and wineboot, through the flavour's
# loader: shims first on PATH.
export WINELOADER
WINELOADER=$(orvo_loader "$ORVO_BUILD_ARCH")
ORVO_WINE_SHIMS="$BUILD_DIR/wine-bin"
if [ ! -x "$ORVO_WINE_SHIMS/wine" ] || ! grep -qF "$WINELOADER" "$ORVO_WINE_SHIMS/wine" 2>/dev/null; then
  mkdir -p "$ORVO_WINE_SHIMS"
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$WINELOADER" >"$ORVO_WINE_SHIMS/wine.new"
  printf '#!/bin/sh\nexec "%s" wineboot.exe "$@"\n' "$WINELOADER" >"$ORVO_WINE_SHIMS/wineboot.new"
  chmod +x "$ORVO_WINE_SHIMS/wine.new" "$ORVO_WINE_SHIMS/wineboot.new"
  mv -f "$ORVO_WINE_SHIMS/wine.new" "$ORVO_WINE_SHIMS/wine"
  mv -f "$ORVO_WINE_SHIMS/wineboot.new" "$ORVO_WINE_SHIMS/wineboot"
fi
case ":$PATH:" in
  *":$ORVO_WINE_SHIMS:"*) ;;
  *) export PATH="$ORVO_WINE_SHIMS:$PATH" ;;
esac
export WINEPREFIX="$BUILD_DIR/wineprefix"
# Wine names Unix files in the locale's character set: under a locale that is
# not UTF-8 (C, or none at all) it cannot make a file whose name has a letter
# outside ASCII, which installations in such folders need.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
  export LC_ALL=C.UTF-8
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

WINE_TEMPLATE="$BUILD_DIR/wine-template"
WINE_TEST_PREFIXES="$BUILD_DIR/tests/prefixes"

# Boots the template on first use, and anew when Wine changed (Wine would
# update a copy in place, over programs it shares with the template: see
# wine_prefix_copy). It boots in a folder of its own that becomes the template
# only once its server has ended and written the registry. Boot output goes to
# a file: the first Wine process hands its stderr to services.exe and friends
# for the server's life.
wine_template_ensure() {
  # Wine keeps the time of its wine.inf in .update-timestamp.
  local stamp
  stamp=$(stat -c %Y /usr/share/wine/wine.inf 2>/dev/null || true)
  if [ -f "$WINE_TEMPLATE/system.reg" ] &&
    [ "$(tr -dc 0-9 <"$WINE_TEMPLATE/.update-timestamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  echo "Creating the Wine prefix template $WINE_TEMPLATE ($WINEARCH) ..."
  mkdir -p "$BUILD_DIR"
  local new="$WINE_TEMPLATE.new" rc=0
  rm -rf "$new"
  WINEPREFIX="$new" wineboot -i </dev/null >/dev/null 2>>"$BUILD_DIR/wineboot.log" || rc=$?
  # Debian's wrapper started that server with -p0: it ends a second after wineboot.
  WINEPREFIX="$new" wineserver -w </dev/null >/dev/null 2>&1 || true
  if [ "$rc" -ne 0 ] || [ ! -f "$new/system.reg" ]; then
    tail -n 20 "$BUILD_DIR/wineboot.log" >&2
    echo "Booting the Wine prefix template $new failed (wineboot exit $rc): see $BUILD_DIR/wineboot.log" >&2
    return 1
  fi
  rm -rf "$WINE_TEMPLATE"
  mv "$new" "$WINE_TEMPLATE"
}

# Makes dir a fresh copy of the template, first ending the server of an old
# copy left there (a run that was killed), so that no process of it survives.
# The programs and libraries (585 of the prefix's 590 MB) are hard links into
# the template: Wine only maps them, and a dozen full copies at once would
# write 7 GB, stalling every other writer on the disk for seconds. Everything
# else, the registry first, is copied.
wine_prefix_copy() {
  local dir="$1"
  if [ -d "$dir" ]; then
    WINEPREFIX="$dir" wineserver -k </dev/null >/dev/null 2>&1 || true
    rm -rf "$dir"
  fi
  mkdir -p "$(dirname "$dir")"
  if cp -a --link "$WINE_TEMPLATE" "$dir" 2>/dev/null; then
    (cd "$WINE_TEMPLATE" &&
      find . ! -type d ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' -o -iname '*.sys' \) -print0 |
      xargs -0 cp -a --parents --remove-destination -t "$dir")
  else
    rm -rf "$dir"
    cp -a "$WINE_TEMPLATE" "$dir"
  fi
}

# The shared prefix, copied from the template on first use.
wine_prefix_ensure() {
  wine_template_ensure || return 1
  [ -f "$WINEPREFIX/system.reg" ] || wine_prefix_copy "$WINEPREFIX"
}

# One server for the whole run: Debian's wrapper would otherwise end it (and every
# running service with it) a second after the last ordinary process.
wine_server_start() {
  local rc=0
  wineserver -p </dev/null >/dev/null 2>>"$BUILD_DIR/wineboot.log" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "Starting the Wine server of $WINEPREFIX failed (exit $rc): see $BUILD_DIR/wineboot.log" >&2
    return 1
  fi
  # Boot the prefix (services.exe, the SCM) with its output out of any pipe.
  wine cmd /c exit </dev/null >/dev/null 2>>"$BUILD_DIR/wineboot.log" || rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 20 "$BUILD_DIR/wineboot.log" >&2
    echo "Booting the Wine prefix $WINEPREFIX failed (exit $rc): see $BUILD_DIR/wineboot.log" >&2
    return 1
  fi
}

# Ends this prefix's server only, never any other Wine.
wine_server_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}

# Ends the servers of test prefixes that a killed test left behind, and
# removes those prefixes.
wine_test_prefixes_stop() {
  local dir
  for dir in "$WINE_TEST_PREFIXES"/*/; do
    [ -d "$dir" ] || continue
    WINEPREFIX="${dir%/}" wineserver -k </dev/null >/dev/null 2>&1 || true
    rm -rf "${dir%/}"
  done
}

# Runs a test program. A crash under winedbg can leave the Unix side of wine
# with exit status 0, so GoogleTest's marker tells instead: it creates the file
# when its run starts and removes it only when the run has finished.
wine_test_run() {
  local marker
  marker=$(mktemp "${TMPDIR:-/tmp}/orvo-test-running.XXXXXX") || return 1
  rm -f "$marker"
  # wine-run runs under sh: no bash substitutions here.
  TEST_PREMATURE_EXIT_FILE="Z:$(printf '%s' "$marker" | tr / '\\')" wine "$@"
  local rc=$?
  if [ -e "$marker" ]; then
    rm -f "$marker"
    echo "wine_test_run: $1 ended before its test run had finished (a crash?); exit status $rc" >&2
    [ "$rc" -ne 0 ] || rc=1
  elif [ "$rc" -ne 0 ]; then
    # A program that failed before it wrote anything (a DLL not found, which
    # WINEDEBUG=-all keeps quiet) is then at least told by its status.
    echo "wine_test_run: $1 exited with status $rc" >&2
  fi
  return "$rc"
}
