#!/usr/bin/env bash
# Configures and builds the project (Release, Ninja) into build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
# One compile job per core, but no more than the free memory holds: a
# compile job of the larger test files takes up to a gigabyte (more under
# the sanitizers), and a machine shared with other builds runs out long
# before it runs out of cores.
jobs="$(nproc)"
avail_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
if [ -n "$avail_kb" ]; then
  by_memory=$(( avail_kb / 1048576 ))
  [ "$by_memory" -ge 1 ] || by_memory=1
  [ "$by_memory" -ge "$jobs" ] || jobs="$by_memory"
fi
# KORVEL_BUILD_JOBS caps it further (several builds sharing one machine).
if [ -n "${KORVEL_BUILD_JOBS:-}" ] && [ "$KORVEL_BUILD_JOBS" -lt "$jobs" ]; then
  jobs="$KORVEL_BUILD_JOBS"
fi
cmake --build "$build" --parallel "$jobs"
