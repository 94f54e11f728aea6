// Benchmarks of fragment recovery in fast mode (the panel's default), each
// against one complete libjpeg-turbo decode of the intact photo:
//  - fast_header_damage: the header's first two thirds overwritten; the
//    search ends in the byte-for-byte splice;
//  - whole_header_damage: every byte before the scan overwritten, so that
//    starts in front of the true one resynchronise into its decode and must
//    be told from it; the search ends in the splice at the true start;
//  - fragments_exhaustive: the first 153,605 bytes encrypted in place and
//    334 bytes appended, so that no fragment exists while every candidate
//    after the damage walks to the EOI and decodes after resynchronising;
//  - fragments_stitch: the progressive photo damaged in its header and in
//    its first scan, which recovers two fragments that are stitched.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "harness.hpp"
#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/types.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;

void overwrite_random(Bytes& data, std::size_t begin, std::size_t end, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t i = begin; i < end && i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(rng() >> 56);
}

// A damaged copy in a temporary folder, removed when the scenario ends.
struct DamagedCopy {
  std::vector<unsigned char> original;
  Bytes header;
  fs::path dir;
  fs::path input;
  fs::path output_dir;

  DamagedCopy(const std::string& photo, const std::function<void(Bytes&)>& damage)
      : original(korvel_bench::load(photo)), header(load_reference_header(photo)) {
    std::string pattern = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    input = dir / "damaged.jpg.locked";
    output_dir = dir / "out";
    Bytes data(original.begin(), original.end());
    damage(data);
    write_file_atomic(input, data);
  }
  ~DamagedCopy() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // With `expected`, the repair must be the splice at that shift.
  void repair_fast(std::int64_t min_clean_run, std::optional<std::int64_t> expected) const {
    const BatchResults results = batch_repair_multi_fragment(
        header, {input}, output_dir, min_clean_run, {}, {}, {}, /*skip_full_search=*/true);
    if (results.size() != 1) std::abort();
    if (expected && results[0].second.shift_used != expected) {
      std::fprintf(stderr, "the repair is not the splice at the true shift\n");
      std::exit(1);
    }
  }
};

korvel_bench::Prepared scenario(const std::string& photo, const std::function<void(Bytes&)>& damage,
                                std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                std::optional<std::int64_t> expected = std::nullopt) {
  auto copy = std::make_shared<DamagedCopy>(photo, damage);
  return korvel_bench::Prepared{[copy, min_clean_run, expected] { copy->repair_fast(min_clean_run, expected); },
                                [copy] { korvel_bench::peer_decode_rgb(copy->original); }};
}

korvel_bench::Prepared fast_header_damage(const korvel_bench::Options& opt) {
  const std::size_t sos_end = load_reference_header(opt.photo).size();
  return scenario(opt.photo, [&](Bytes& data) { overwrite_random(data, 0, sos_end * 2 / 3, 1); },
                  DEFAULT_MIN_CLEAN_RUN, static_cast<std::int64_t>(sos_end));
}

korvel_bench::Prepared whole_header_damage(const korvel_bench::Options& opt) {
  const std::size_t sos_end = load_reference_header(opt.photo).size();
  return scenario(opt.photo, [&](Bytes& data) { overwrite_random(data, 0, sos_end, 4); },
                  DEFAULT_MIN_CLEAN_RUN, static_cast<std::int64_t>(sos_end));
}

korvel_bench::Prepared fragments_exhaustive(const korvel_bench::Options& opt) {
  return scenario(opt.photo, [](Bytes& data) {
    overwrite_random(data, 0, 153605, 2);
    Bytes key(334);
    overwrite_random(key, 0, key.size(), 3);
    data.insert(data.end(), key.begin(), key.end());
  });
}

// The same bytes as the two-fragment test of the progressive photo: its
// first scan is far shorter than the default clean run, hence 30,000.
korvel_bench::Prepared fragments_stitch(const korvel_bench::Options&) {
  const std::string photo = std::string(KORVEL_TESTDATA_DIR) + "/photos/panasonic_lc70_progressive.jpg";
  return scenario(
      photo,
      [](Bytes& data) {
        overwrite_random(data, 0, 23964 * 2 / 3, 7);
        overwrite_random(data, 60000, 62000, 6);
      },
      30000);
}

}  // namespace

KORVEL_SCENARIO("fast_header_damage", fast_header_damage);
KORVEL_SCENARIO("whole_header_damage", whole_header_damage);
KORVEL_SCENARIO("fragments_exhaustive", fragments_exhaustive);
KORVEL_SCENARIO("fragments_stitch", fragments_stitch);
