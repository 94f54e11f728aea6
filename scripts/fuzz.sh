#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) into their own build folder and runs every target for SECONDS
# in all: side by side, one per core (in rounds that share the time when
# there are fewer cores than targets). The seed corpora are cut from the
# real test photos and RAW files and from damaged copies of them; targets
# with framed inputs (header + scan data, parameters + data) write their
# own seeds from the photos.
#
#   scripts/fuzz.sh 60      # about a minute in all
#   scripts/fuzz.sh 3600    # a longer run
#
# Corpora grow in build-fuzz/corpus/<target>/ and are reused by later runs;
# inputs that crash land in build-fuzz/artifacts/. Exits non-zero when a
# target finds a crash, leak, timeout or memory blow-up.
set -euo pipefail
seconds="${1:?usage: scripts/fuzz.sh SECONDS}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
testdata="${KORVEL_TESTDATA_DIR:-}"
if [ -z "$testdata" ]; then
  for candidate in "$root/../shared/testdata" "$root/../../shared/testdata"; do
    if [ -d "$candidate" ]; then testdata="$candidate"; break; fi
  done
fi

testdata_option=()
[ -z "$testdata" ] || testdata_option=(-DKORVEL_TESTDATA_DIR="$testdata")
# The build script's own limits on compile jobs (free memory,
# KORVEL_BUILD_JOBS) hold for this build too.
mkdir -p "$build"
if ! CC=clang CXX=clang++ KORVEL_BUILD_DIR="$build" bash "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${testdata_option[@]}" -DKORVEL_BUILD_FUZZ=ON -DKORVEL_BUILD_UI=OFF \
  -DKORVEL_BUILD_CLI=OFF -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF >"$build/build.log" 2>&1; then
  tail -30 "$build/build.log"; echo "fuzz: build failed"; exit 1
fi

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
if [ "${#targets[@]}" -eq 0 ]; then echo "fuzz: no targets built"; exit 1; fi
# The targets run side by side, as many at once as there are cores; each
# round of them gets an equal share of SECONDS.
jobs=$(nproc)
[ "$jobs" -le "${#targets[@]}" ] || jobs=${#targets[@]}
rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
share=$(( seconds / rounds ))
[ "$share" -ge 1 ] || share=1

# Seeds: the start of every photo (whole header and the first scan bytes),
# a stretch of scan data, the tail with its EOI, and the same stretches with
# the header overwritten by scan bytes of another photo (random-looking
# damage) or zeroed. RAW files give their first bytes.
seed_corpus() {
  local dir="$1" photos=() i=0
  mkdir -p "$dir"
  [ -n "$testdata" ] || return 0
  [ -z "$(ls -A "$dir")" ] || return 0
  mapfile -t photos < <(find "$testdata/photos" -maxdepth 1 -name '*.jpg' | sort)
  local count=${#photos[@]}
  for photo in "${photos[@]}"; do
    local base noise
    base="$dir/$(basename "$photo" .jpg)"
    noise="${photos[$(( (i + 1) % count ))]}"
    head -c 65536 "$photo" >"$base.head"
    head -c 4096 "$photo" >"$base.start"
    tail -c 32768 "$photo" >"$base.tail"
    dd if="$photo" of="$base.middle" bs=4096 skip=8 count=8 status=none
    cp "$base.head" "$base.noise"
    dd if="$noise" of="$base.noise" bs=4096 skip=16 count=3 conv=notrunc status=none
    cp "$base.head" "$base.zeroed"
    dd if=/dev/zero of="$base.zeroed" bs=4096 count=3 conv=notrunc status=none
    i=$((i + 1))
  done
  for raw in "$testdata"/raw/*; do
    [ -f "$raw" ] && head -c 65536 "$raw" >"$dir/$(basename "$raw").head"
  done
}

# Targets whose inputs have a structure of their own (a header and scan
# data, parameters and data) write their seeds themselves from the photos.
writes_own_seeds() { grep -q -a KORVEL_FUZZ_WRITE_SEEDS "$build/fuzz/$1"; }

max_len_of() {
  case "$1" in
    fuzz_walks) echo 32768 ;;               # the walks need little data
    fuzz_scan) echo 32768 ;;                # a header and 12 KB of scan data
    fuzz_pixels) echo 32768 ;;              # pictures stay small and fast
    fuzz_acceptance|fuzz_partial) echo 8192 ;;  # a 16-row picture's data and more
    fuzz_search|fuzz_fragments|fuzz_tail|fuzz_batch) echo 8192 ;;  # whole files of 16-row pictures
    fuzz_naming) echo 2048 ;;               # a few file names
    fuzz_args) echo 512 ;;                  # a command line
    *) echo 131072 ;;                       # headers run to 65,535-byte segments and beyond
  esac
}

run_target() {
  local target="$1" corpus="$build/corpus/$1" log="$build/artifacts/$1.log"
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    if writes_own_seeds "$target"; then
      mkdir -p "$corpus"
      [ -z "$testdata" ] || KORVEL_TESTDATA_DIR="$testdata" KORVEL_FUZZ_WRITE_SEEDS="$corpus" \
        "$build/fuzz/$target" -runs=0 >/dev/null 2>&1 || true  # -runs=0: never fuzz here
    else
      seed_corpus "$corpus"
    fi
  fi
  "$build/fuzz/$target" "$corpus" -max_total_time="$share" -max_len="$(max_len_of "$target")" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    >"$log" 2>&1
}

mkdir -p "$build/artifacts" "$build/corpus"
echo "fuzz: ${#targets[@]} targets, $jobs at a time, ${share}s each"
status=0
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  pids=()
  for target in "${targets[@]:first:jobs}"; do
    run_target "$target" &
    pids+=("$!")
  done
  k=0
  for target in "${targets[@]:first:jobs}"; do
    log="$build/artifacts/$target.log"
    if wait "${pids[$k]}"; then
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
      added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
      echo "fuzz: $target: ${execs:-?} executions, ${added:-?} new inputs, no findings"
    else
      status=1
      echo "fuzz: $target FAILED (log $log)"
      grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 | sed "s/^/  /"
    fi
    k=$((k + 1))
  done
done
exit "$status"
