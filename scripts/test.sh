#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#  1. the Release build's tests (engine, command line, desktop);
#  2. the engine and command-line tests again in a build with
#     AddressSanitizer and UndefinedBehaviorSanitizer;
#  3. a bounded run of every libFuzzer target (about a minute in all).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
stage_start=$SECONDS
stage() {
  echo "== $1 (previous stage took $((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
}

stage "install missing packages"
bash "$root/scripts/setup.sh"

stage "Release build"
bash "$root/scripts/build.sh"
stage "Release tests"
(cd "${KORVEL_BUILD_DIR:-$root/build}" && ctest --output-on-failure --parallel "$jobs" --timeout 1200)

stage "sanitizer build"
KORVEL_BUILD_DIR="$root/build-asan" bash "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_UI=OFF -DKORVEL_BUILD_BENCH=OFF
stage "sanitizer tests"
(cd "$root/build-asan" && \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --parallel "$jobs" --timeout 2400 -L 'engine|cli')

stage "bounded fuzzing"
bash "$root/scripts/fuzz.sh" "${KORVEL_FUZZ_SECONDS:-60}"
stage "done"
