# Sourced by the scripts: the build's private Wine prefix and its one server.
# BUILD_DIR must be set by the caller.

export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# Creates the prefix on first use. Boot output goes to a file: the first Wine
# process hands its stderr to services.exe and friends for the server's life.
wine_prefix_ensure() {
  mkdir -p "$BUILD_DIR"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating Wine prefix $WINEPREFIX ..."
    wineboot -i </dev/null >/dev/null 2>>"$BUILD_DIR/wineboot.log"
    wineserver -w 2>/dev/null || true
  fi
}

# One server for the whole run: Debian's wrapper would otherwise end it (and every
# running service with it) a second after the last ordinary process.
wine_server_start() {
  wineserver -p </dev/null >/dev/null 2>&1 || true
  # Boot the prefix (services.exe, the SCM) with its output out of any pipe.
  wine cmd /c exit </dev/null >/dev/null 2>>"$BUILD_DIR/wineboot.log"
}

# Ends this prefix's server only, never any other Wine.
wine_server_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
