#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#  1. the Release build's tests (engine, command line, desktop);
#  2. the engine and command-line tests again (all but the large real-photo
#     truth tables) in a build with AddressSanitizer and
#     UndefinedBehaviorSanitizer;
#  3. a bounded run of every libFuzzer target (about a minute in all).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
build="${KORVEL_BUILD_DIR:-$root/build}"

# Runs one stage and says how long it took.
stage() {
  local name="$1" start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

release_tests() {
  (cd "$build" && ctest --output-on-failure --parallel "$jobs" --timeout 1200)
}
sanitizer_build() {
  KORVEL_BUILD_DIR="$root/build-asan" bash "$root/scripts/build.sh" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_UI=OFF -DKORVEL_BUILD_BENCH=OFF
}
sanitizer_tests() {
  (cd "$root/build-asan" && \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure --parallel "$jobs" --timeout 2400 -L 'engine|cli' -LE truth)
}

stage "install missing packages" bash "$root/scripts/setup.sh"
stage "Release build" bash "$root/scripts/build.sh"
stage "Release tests" release_tests
stage "sanitizer build" sanitizer_build
stage "sanitizer tests" sanitizer_tests
stage "bounded fuzzing" bash "$root/scripts/fuzz.sh" "${KORVEL_FUZZ_SECONDS:-60}"
