// Benchmarks of the full-repair shift search, each against one complete
// libjpeg-turbo decode of the intact photo to RGB:
//  - full_header_damage: the first two thirds of the header overwritten by
//    random bytes; the search with the photo's own header, and writing the
//    splice;
//  - full_exhaustive: what the commonest photo ransomware does (153,605
//    leading bytes encrypted in place, 334 bytes appended), so no shift is
//    valid although every candidate after the damage walks cleanly to the
//    EOI; the search over all 262,144 candidates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"

namespace {

using jpeg_repair::Bytes;

void overwrite_random(Bytes& data, std::size_t begin, std::size_t end, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t i = begin; i < end && i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(rng() >> 56);
}

korvel_bench::Prepared full_header_damage(const korvel_bench::Options& opt) {
  auto intact = std::make_shared<std::vector<unsigned char>>(korvel_bench::load(opt.photo));
  auto header = std::make_shared<Bytes>(jpeg_repair::detail::extract_reference_header(*intact));
  auto damaged = std::make_shared<Bytes>(intact->begin(), intact->end());
  overwrite_random(*damaged, 0, header->size() * 2 / 3, 2024);
  const std::int64_t expected = static_cast<std::int64_t>(header->size());
  const std::filesystem::path out = std::filesystem::path(korvel_bench::scratch_dir()) / "repaired.jpg";
  korvel_bench::Prepared p;
  p.ours = [=] {
    const auto shift = jpeg_repair::find_best_shift(*header, *damaged);
    if (shift != expected) {
      std::fprintf(stderr, "full_header_damage: wrong shift\n");
      std::exit(1);
    }
    jpeg_repair::write_file_atomic(out, jpeg_repair::detail::candidate_bytes(*header, *damaged, *shift));
  };
  p.peer = [intact] { korvel_bench::peer_decode_rgb(*intact); };
  return p;
}

korvel_bench::Prepared full_exhaustive(const korvel_bench::Options& opt) {
  auto intact = std::make_shared<std::vector<unsigned char>>(korvel_bench::load(opt.photo));
  auto header = std::make_shared<Bytes>(jpeg_repair::detail::extract_reference_header(*intact));
  auto damaged = std::make_shared<Bytes>(intact->begin(), intact->end());
  overwrite_random(*damaged, 0, 153605, 2025);
  Bytes key(334);
  std::mt19937_64 rng(2026);
  for (auto& b : key) b = static_cast<std::uint8_t>(rng() >> 56);
  damaged->insert(damaged->end(), key.begin(), key.end());
  korvel_bench::Prepared p;
  p.ours = [=] {
    if (jpeg_repair::find_best_shift(*header, *damaged)) {
      std::fprintf(stderr, "full_exhaustive: a shift was found where none is valid\n");
      std::exit(1);
    }
  };
  p.peer = [intact] { korvel_bench::peer_decode_rgb(*intact); };
  return p;
}

}  // namespace

KORVEL_SCENARIO("full_header_damage", full_header_damage);
KORVEL_SCENARIO("full_exhaustive", full_exhaustive);
