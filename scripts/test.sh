#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine, for each
# flavour this machine can run: i686 under Wine's 32-bit loader where the kernel
# runs 32-bit code, x86_64 under the 64-bit loader. A flavour that cannot run
# here is built and checked without Wine (its images, imports, exports and
# resources: CTest label "static"). ORVO_ARCH=i686 or ORVO_ARCH=x86_64 picks one.
# Usage: scripts/test.sh [extra ctest arguments]
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/build.sh"
. "$ROOT/scripts/flavours.sh"

bash "$ROOT/scripts/setup.sh" || exit 1
wanted=$(orvo_flavours_wanted) || exit 2

runs=()
for arch in $wanted; do
  if orvo_flavour_runs "$arch"; then
    runs+=("$arch")
    echo "Flavour $arch: built and tested under Wine's $(orvo_loader_name "$arch") ($(orvo_loader "$arch"))"
  else
    echo "Flavour $arch: built and checked without Wine only: $ORVO_WHY_NOT"
  fi
done

runs_here() { local a; for a in "${runs[@]}"; do [ "$a" = "$1" ] && return 0; done; return 1; }

# Build every flavour side by side. The templates every prefix of a flavour that
# runs is copied from boot (on first use) meanwhile, one after the other: two
# first boots at once have failed ("could not load kernel32.dll"), so a boot
# that fails is also tried once more.
templates() {
  local arch
  for arch in "${runs[@]}"; do
    (
      export BUILD_DIR
      BUILD_DIR=$(orvo_build_dir "$arch")
      mkdir -p "$BUILD_DIR"
      # The prefix's architecture comes from the build folder's flavour.
      echo "$arch" >"$BUILD_DIR/orvo-arch"
      . "$ROOT/scripts/wine-env.sh"
      wine_template_ensure 2>/dev/null || {
        echo "The $arch flavour's Wine prefix template did not boot; trying once more" >&2
        wine_template_ensure
      }
    ) || return 1
  done
}
templates &
template_pid=$!
pids=()
for arch in $wanted; do
  echo "Building the $arch flavour (log: $(orvo_build_dir "$arch")/build.log) ..."
  orvo_build "$arch" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
wait "$template_pid" || failed=1
[ "$failed" -eq 0 ] || exit 1

# Runs one flavour's tests: CTest with one job per core (four at least); each program that
# drives the SCM has a prefix of its own, the rest share the build's prefix.
run_tests() {
  local arch="$1"
  shift
  export BUILD_DIR
  BUILD_DIR=$(orvo_build_dir "$arch")
  if ! runs_here "$arch"; then
    (cd "$BUILD_DIR" && ctest --output-on-failure -L static)
    return
  fi
  (
    . "$ROOT/scripts/wine-env.sh"
    wine_prefix_ensure || exit 1
    # Servers of test prefixes that a killed run left behind.
    wine_test_prefixes_stop
    trap 'wine_server_stop; wine_test_prefixes_stop' EXIT
    wine_server_start || exit 1
    # Each run starts with empty installation folders.
    rm -rf "$BUILD_DIR/tests/work"/*/* "$BUILD_DIR/tests/results"/*.xml
    # Most long entries wait on the service's real-time bounds rather than
    # use a processor: a small machine still runs four of them at once.
    local jobs
    jobs=$(nproc)
    [ "$jobs" -ge 4 ] || jobs=4
    cd "$BUILD_DIR" && ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
  )
}

# The cases GoogleTest skipped in a flavour's run, one line each ("Suite.Case:
# reason"), from the entries' reports (build/<flavour>/tests/results/*.xml);
# a case that another entry ran (the rights case of service_verbs_test) is not.
skipped_cases() {
  local xmls=("$1"/*.xml)
  [ -f "${xmls[0]}" ] || return 0
  cat "${xmls[@]}" | tr -d '\r' | awk '
    /<testcase / {
      name = $0; sub(/.* name="/, "", name); sub(/".*/, "", name)
      suite = $0; sub(/.* classname="/, "", suite); sub(/".*/, "", suite)
      if ($0 ~ /result="skipped"/) { pending = suite "." name } else { ran[suite "." name] = 1 }
      next
    }
    pending != "" && /<skipped / {
      reason = $0; sub(/.*<skipped message="/, "", reason); sub(/".*/, "", reason)
      # The message is "file:line\nreason".
      n = index(reason, "&#x0A;"); if (n > 0) reason = substr(reason, n + 6)
      gsub(/&#x0A;/, " ", reason); gsub(/&quot;/, "\"", reason); gsub(/&apos;/, "\047", reason)
      gsub(/&lt;/, "<", reason); gsub(/&gt;/, ">", reason); gsub(/&amp;/, "\\&", reason)
      skipped[pending] = reason
      pending = ""
    }
    END { for (c in skipped) if (!(c in ran)) print c ": " skipped[c] }' | sort
}

# The figures of a CTest run's closing line: passed and failed.
ctest_counts() {
  sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\)$/\1 \2/p' "$1" | tail -n 1
}

status=0
passed=0
failed=0
if [ "$(printf '%s\n' $wanted | wc -l)" -eq 1 ]; then
  arch=$wanted
  log="$(orvo_build_dir "$arch")/test.log"
  run_tests "$arch" "$@" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  logs=("$arch:$log")
else
  # The flavours side by side, each into its log, shown when both have ended.
  logs=()
  pids=()
  for arch in $wanted; do
    log="$(orvo_build_dir "$arch")/test.log"
    echo "Running the $arch flavour's tests (log: $log) ..."
    run_tests "$arch" "$@" >"$log" 2>&1 &
    pids+=($!)
    logs+=("$arch:$log")
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  for entry in "${logs[@]}"; do
    echo
    echo "==== the ${entry%%:*} flavour: ${entry#*:}"
    cat "${entry#*:}"
  done
fi

echo
for entry in "${logs[@]}"; do
  arch=${entry%%:*}
  counts=$(ctest_counts "${entry#*:}")
  if [ -z "$counts" ]; then
    echo "The $arch flavour's tests did not run to their end: see ${entry#*:}" >&2
    status=1
    continue
  fi
  read -r f t <<<"$counts"
  passed=$((passed + t - f))
  failed=$((failed + f))
  how="under Wine"
  runs_here "$arch" || how="without Wine (static checks only)"
  echo "The $arch flavour, $how: $((t - f)) passed, $f failed"
  [ "$f" -eq 0 ] || status=1
done
for entry in "${logs[@]}"; do
  arch=${entry%%:*}
  skipped=$(skipped_cases "$(orvo_build_dir "$arch")/tests/results")
  if [ -n "$skipped" ]; then
    echo "Cases skipped in the $arch flavour ($(printf '%s\n' "$skipped" | wc -l)):"
    printf '%s\n' "$skipped" | sed 's/^/  /'
  fi
done
echo "tests: $passed passed, $failed failed"
exit "$status"
