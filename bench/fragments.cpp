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
//    its first scan: every candidate after the damage walks to the EOI, and
//    none is a whole progressive stream, so nothing is recovered;
//  - progressive_first_scan_damage: the progressive photo with its header
//    and the first 2,000 bytes of its first scan overwritten, on the
//    --full-search road: the whole full search with its height sweep (25
//    heights of 262,144 candidates), then fragment recovery; nothing holds;
//  - zero_filled: a 4 MB file of which only the first megabyte is the
//    photo (its header damaged) and the last 3 MB zero bytes, as a cut-off
//    copy that was zero-filled to its size: no candidate in the zeros may
//    cost a decode. Its peer decodes a photo of the file's size (the
//    photo's picture stacked twice, encoded to about 4 MB).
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
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/image.hpp"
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

  // With `expect_nothing`, a file repaired in any way ends the benchmark;
  // with `expected_shift`, a file not repaired at that shift does.
  void repair(std::int64_t min_clean_run, bool full_search, bool expect_nothing,
              std::optional<std::int64_t> expected_shift) const {
    const BatchResults results = batch_repair_multi_fragment(
        header, {input}, output_dir, min_clean_run, {}, {}, {}, /*skip_full_search=*/!full_search);
    if (results.size() != 1) std::abort();
    if (expect_nothing && results[0].second.repaired) {
      std::fprintf(stderr, "a damaged progressive stream was repaired: %s\n",
                   results[0].second.notes.front().c_str());
      std::exit(1);
    }
    if (expected_shift && (!results[0].second.repaired || results[0].second.shift_used != expected_shift)) {
      std::fprintf(stderr, "the repair is not the splice at the true shift\n");
      std::exit(1);
    }
  }
};

korvel_bench::Prepared scenario(const std::string& photo, const std::function<void(Bytes&)>& damage,
                                std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN, bool full_search = false,
                                bool expect_nothing = false,
                                std::optional<std::int64_t> expected_shift = std::nullopt) {
  auto copy = std::make_shared<DamagedCopy>(photo, damage);
  return korvel_bench::Prepared{
      [copy, min_clean_run, full_search, expect_nothing, expected_shift] {
        copy->repair(min_clean_run, full_search, expect_nothing, expected_shift);
      },
      [copy] { korvel_bench::peer_decode_rgb(copy->original); }};
}

korvel_bench::Prepared fast_header_damage(const korvel_bench::Options& opt) {
  const std::size_t sos_end = load_reference_header(opt.photo).size();
  return scenario(opt.photo, [&](Bytes& data) { overwrite_random(data, 0, sos_end * 2 / 3, 1); },
                  DEFAULT_MIN_CLEAN_RUN, false, false, static_cast<std::int64_t>(sos_end));
}

korvel_bench::Prepared whole_header_damage(const korvel_bench::Options& opt) {
  const std::size_t sos_end = load_reference_header(opt.photo).size();
  return scenario(opt.photo, [&](Bytes& data) { overwrite_random(data, 0, sos_end, 4); },
                  DEFAULT_MIN_CLEAN_RUN, false, false, static_cast<std::int64_t>(sos_end));
}

korvel_bench::Prepared fragments_exhaustive(const korvel_bench::Options& opt) {
  return scenario(opt.photo, [](Bytes& data) {
    overwrite_random(data, 0, 153605, 2);
    Bytes key(334);
    overwrite_random(key, 0, key.size(), 3);
    data.insert(data.end(), key.begin(), key.end());
  });
}

std::string progressive_photo() { return std::string(KORVEL_TESTDATA_DIR) + "/photos/panasonic_lc70_progressive.jpg"; }
constexpr std::size_t PROGRESSIVE_SOS_END = 23964;

// The same bytes as the fragment test of the progressive photo with a chunk
// in its first scan: that scan is far shorter than the default clean run,
// hence 30,000.
korvel_bench::Prepared fragments_stitch(const korvel_bench::Options&) {
  return scenario(
      progressive_photo(),
      [](Bytes& data) {
        overwrite_random(data, 0, PROGRESSIVE_SOS_END * 2 / 3, 7);
        overwrite_random(data, 60000, 62000, 6);
      },
      30000, false, true);
}

korvel_bench::Prepared progressive_first_scan_damage(const korvel_bench::Options&) {
  return scenario(
      progressive_photo(), [](Bytes& data) { overwrite_random(data, 0, PROGRESSIVE_SOS_END + 2000, 8); },
      DEFAULT_MIN_CLEAN_RUN, true, true);
}

// A real photo of about 4 MB: the benchmark photo's picture stacked twice
// (twice its rows) and encoded at the quality that brings it closest to
// 4 MB.
std::vector<unsigned char> photo_of_four_megabytes(const std::string& photo) {
  const DecodeOutcome decoded = decode_jpeg(korvel_bench::load(photo), DecodeMode::strict);
  if (!decoded) std::abort();
  const Image& picture = *decoded.image;
  Image tall = make_canvas(picture.width, 2 * picture.height, Rgb{0, 0, 0});
  paste(tall, picture, 0, 0);
  paste(tall, picture, 0, picture.height);
  Bytes best;
  for (int quality = 80; quality <= 100; quality += 2) {
    Bytes encoded = encode_jpeg(tall, quality);
    const auto distance = [](const Bytes& b) {
      return std::llabs(static_cast<long long>(b.size()) - (4ll << 20));
    };
    if (best.empty() || distance(encoded) < distance(best)) best = std::move(encoded);
  }
  return std::vector<unsigned char>(best.begin(), best.end());
}

korvel_bench::Prepared zero_filled(const korvel_bench::Options& opt) {
  const std::size_t sos_end = load_reference_header(opt.photo).size();
  auto copy = std::make_shared<DamagedCopy>(opt.photo, [&](Bytes& data) {
    overwrite_random(data, 0, sos_end * 2 / 3, 8);
    data.resize(std::size_t{1} << 20);
    data.resize(std::size_t{4} << 20, 0);
  });
  auto peer_photo = std::make_shared<std::vector<unsigned char>>(photo_of_four_megabytes(opt.photo));
  return korvel_bench::Prepared{[copy] { copy->repair(DEFAULT_MIN_CLEAN_RUN, false, false, std::nullopt); },
                                [peer_photo] { korvel_bench::peer_decode_rgb(*peer_photo); }};
}

}  // namespace

KORVEL_SCENARIO("fast_header_damage", fast_header_damage);
KORVEL_SCENARIO("whole_header_damage", whole_header_damage);
KORVEL_SCENARIO("zero_filled", zero_filled);
KORVEL_SCENARIO("fragments_exhaustive", fragments_exhaustive);
KORVEL_SCENARIO("fragments_stitch", fragments_stitch);
KORVEL_SCENARIO("progressive_first_scan_damage", progressive_first_scan_damage);
