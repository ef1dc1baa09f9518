# Sourced by the scripts: the product's two flavours and the Wine loader of each.
#   i686    the shipped 32-bit installation, run by Wine's 32-bit loader
#   x86_64  the host of a 64-bit core, run by Wine's 64-bit loader
# Debian's wine wrapper always picks the 32-bit loader when it is installed,
# whatever the program, so the scripts call each loader by its path.
# ORVO_WINE32_LOADER / ORVO_WINE64_LOADER name another loader (a path that does
# not exist makes that flavour one that cannot run here).

# Plain sh: scripts/wine-run sources this through wine-env.sh.
ORVO_FLAVOURS="i686 x86_64"

# The Wine loader of a flavour.
orvo_loader() {
  case "$1" in
    i686) printf '%s' "${ORVO_WINE32_LOADER:-/usr/lib/wine/wine}" ;;
    x86_64) printf '%s' "${ORVO_WINE64_LOADER:-/usr/lib/wine/wine64}" ;;
    *) return 1 ;;
  esac
}

# The loader's name as a line of output says it.
orvo_loader_name() {
  case "$1" in
    i686) printf '32-bit loader' ;;
    *) printf '64-bit loader' ;;
  esac
}

# Whether this machine runs the flavour's programs; when not, ORVO_WHY_NOT says why.
orvo_flavour_runs() {
  local arch="$1" loader out rc
  loader=$(orvo_loader "$arch") || { ORVO_WHY_NOT="no such flavour: $arch"; return 1; }
  if [ ! -x "$loader" ]; then
    ORVO_WHY_NOT="Wine's $(orvo_loader_name "$arch") $loader is not installed"
    return 1
  fi
  out=$("$loader" --version </dev/null 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] && return 0
  if [ "$arch" = i686 ]; then
    ORVO_WHY_NOT="this kernel runs no 32-bit code: $loader --version failed (exit $rc: ${out:-no output})"
  else
    ORVO_WHY_NOT="$loader --version failed (exit $rc: ${out:-no output})"
  fi
  return 1
}

# The flavours a script works on: ORVO_ARCH's one, or both.
orvo_flavours_wanted() {
  if [ -n "${ORVO_ARCH:-}" ]; then
    case "$ORVO_ARCH" in
      i686 | x86_64) printf '%s\n' "$ORVO_ARCH" ;;
      *) echo "ORVO_ARCH must be i686 or x86_64, not \"$ORVO_ARCH\"" >&2; return 1 ;;
    esac
  else
    printf '%s\n' $ORVO_FLAVOURS
  fi
}

# For the scripts that run one flavour (run.sh, bench.sh): ORVO_ARCH's one, else
# i686 where it runs, else x86_64. Prints the choice; says why on standard error.
orvo_flavour_to_run() {
  local arch
  if [ -n "${ORVO_ARCH:-}" ]; then
    arch=$(orvo_flavours_wanted) || return 1
    if ! orvo_flavour_runs "$arch"; then
      echo "The $arch flavour cannot run here: $ORVO_WHY_NOT" >&2
      return 1
    fi
    printf '%s' "$arch"
    return 0
  fi
  if orvo_flavour_runs i686; then
    printf 'i686'
    return 0
  fi
  echo "The i686 flavour cannot run here ($ORVO_WHY_NOT); running the x86_64 flavour" >&2
  if orvo_flavour_runs x86_64; then
    printf 'x86_64'
    return 0
  fi
  echo "The x86_64 flavour cannot run here either: $ORVO_WHY_NOT" >&2
  return 1
}
