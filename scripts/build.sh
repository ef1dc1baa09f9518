# Sourced by the scripts: the one configure-and-build step.
# ROOT and BUILD_DIR must be set by the caller.

# Installs what is missing, configures the Release cross build and builds the
# given targets (every target when none is given).
orvo_build() {
  bash "$ROOT/scripts/setup.sh"
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}"
}
