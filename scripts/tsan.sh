#!/usr/bin/env bash
# Builds the engine and the command line with ThreadSanitizer into
# build-tsan/ and runs the tests of everything that runs on several threads:
# the batch scheduler, the batch drivers and the RAW batch on real photos
# (the truth tables included), the command line's parallel runs, and the
# searches that work ahead on several threads. Not part of scripts/test.sh
# (it is a build of its own); run it after changing anything threaded. The
# real-photo memory test is left out: it measures the process's peak, which
# ThreadSanitizer's shadow memory multiplies.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-tsan"
KORVEL_BUILD_DIR="$build" bash "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=thread -DKORVEL_BUILD_UI=OFF -DKORVEL_BUILD_BENCH=OFF
cd "$build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure --parallel "$(nproc)" --timeout 2400 \
  -R 'ParallelBatch|ParallelRealBatch|BatchRun|BatchRemembered|BatchRealPhotos|RawBatch|Cli\.|LargeJobs|PartialSearch|Fragment|TailRecovery' \
  -E 'ParallelRealBatch.FilesInFlightStayWithinTheMemoryBudget'
