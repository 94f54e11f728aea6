#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) into their own build folder and runs every target for an equal
# share of SECONDS, starting from seed corpora cut from the real test photos
# and RAW files and from damaged copies of them.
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

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_BUILD_FUZZ=ON -DKORVEL_BUILD_UI=OFF -DKORVEL_BUILD_CLI=OFF \
  -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF >/dev/null
if ! cmake --build "$build" --parallel "$(nproc)" >"$build/build.log" 2>&1; then
  tail -30 "$build/build.log"; echo "fuzz: build failed"; exit 1
fi

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
if [ "${#targets[@]}" -eq 0 ]; then echo "fuzz: no targets built"; exit 1; fi
share=$(( seconds / ${#targets[@]} ))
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

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  seed_corpus "$corpus"
  echo "fuzz: $target for ${share}s"
  log="$build/artifacts/$target.log"
  # Headers run to 65,535-byte segments and beyond; the walks need less.
  case "$target" in
    fuzz_walks) max_len=32768 ;;
    *) max_len=131072 ;;
  esac
  if "$build/fuzz/$target" "$corpus" -max_total_time="$share" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      >"$log" 2>&1; then
    grep -E 'stat::number_of_executed_units|stat::new_units_added' "$log" | sed "s/^/  /"
  else
    status=1
    echo "fuzz: $target FAILED (log $log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 | sed "s/^/  /"
  fi
done
exit "$status"
