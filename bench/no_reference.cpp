// Benchmarks of the repair without a reference, each against one complete
// libjpeg-turbo decode of the intact photo to RGB:
//  - no_reference_salvage: the first two thirds of the header random; the
//    photo's own header rebuilt from what survives, accepted, and the
//    splice written;
//  - no_reference_inferred: every byte in front of the scan random (the
//    benchmark photo is coded with the standard Huffman tables); the whole
//    header estimated from the data, accepted, and the splice written.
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
#include "jpeg_repair/strategies/own_header.hpp"
#include "jpeg_repair/validation.hpp"

namespace {

using jpeg_repair::Bytes;

korvel_bench::Prepared no_reference_salvage(const korvel_bench::Options& opt) {
  auto intact = std::make_shared<std::vector<unsigned char>>(korvel_bench::load(opt.photo));
  const std::size_t header_length = jpeg_repair::detail::extract_reference_header(*intact).size();
  auto damaged = std::make_shared<Bytes>(intact->begin(), intact->end());
  std::mt19937_64 rng(2027);
  for (std::size_t i = 0; i < header_length * 2 / 3; ++i) (*damaged)[i] = static_cast<std::uint8_t>(rng() >> 56);
  const std::filesystem::path out = std::filesystem::path(korvel_bench::scratch_dir()) / "repaired.jpg";
  korvel_bench::Prepared p;
  p.ours = [=] {
    const auto found = jpeg_repair::find_own_header(*damaged);
    if (!found || found->shift != static_cast<std::int64_t>(header_length)) {
      std::fprintf(stderr, "no_reference_salvage: the photo's own header was not found\n");
      std::exit(1);
    }
    jpeg_repair::write_file_atomic(out, jpeg_repair::detail::candidate_bytes(found->header, *damaged, found->shift));
  };
  p.peer = [intact] { korvel_bench::peer_decode_rgb(*intact); };
  return p;
}

korvel_bench::Prepared no_reference_inferred(const korvel_bench::Options& opt) {
  auto intact = std::make_shared<std::vector<unsigned char>>(korvel_bench::load(opt.photo));
  const std::size_t header_length = jpeg_repair::detail::extract_reference_header(*intact).size();
  auto damaged = std::make_shared<Bytes>(intact->begin(), intact->end());
  std::mt19937_64 rng(2028);
  for (std::size_t i = 0; i < header_length; ++i) (*damaged)[i] = static_cast<std::uint8_t>(rng() >> 56);
  const std::filesystem::path out = std::filesystem::path(korvel_bench::scratch_dir()) / "estimated.jpg";
  korvel_bench::Prepared p;
  p.ours = [=] {
    const auto found = jpeg_repair::find_own_header(*damaged);
    if (!found || found->shift != static_cast<std::int64_t>(header_length) || !found->estimated()) {
      std::fprintf(stderr, "no_reference_inferred: the header was not estimated at the true start\n");
      std::exit(1);
    }
    jpeg_repair::write_file_atomic(out, jpeg_repair::detail::candidate_bytes(found->header, *damaged, found->shift));
  };
  p.peer = [intact] { korvel_bench::peer_decode_rgb(*intact); };
  return p;
}

}  // namespace

KORVEL_SCENARIO("no_reference_salvage", no_reference_salvage);
KORVEL_SCENARIO("no_reference_inferred", no_reference_inferred);
