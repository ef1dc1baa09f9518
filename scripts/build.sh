# Sourced by the scripts: the one configure-and-build step.
# ROOT must be set by the caller. Each flavour builds in a folder of its own,
# $BUILD_ROOT/<flavour> (build/i686, build/x86_64).

BUILD_ROOT="${BUILD_ROOT:-$ROOT/build}"

# The build folder of a flavour.
orvo_build_dir() { printf '%s/%s' "$BUILD_ROOT" "$1"; }

# Installs what is missing (once per script), configures the flavour's Release
# cross build and builds the given targets (every target when none is given).
# The output goes to <build folder>/build.log; on failure its end is shown and a
# line names it.
orvo_build() {
  local arch="$1"
  shift
  local dir log
  dir=$(orvo_build_dir "$arch")
  log="$dir/build.log"
  mkdir -p "$dir"
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  if ! {
    cmake -S "$ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release &&
      cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
  } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "The build of the $arch flavour failed: see $log" >&2
    return 1
  fi
}
