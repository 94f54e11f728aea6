// Fuzz target for the acceptance test of one shift: fuzzed data judged by
// shift_is_valid against a fixed, genuine header (see reference_headers.hpp).
// It must never crash, throw or leak, and an accepted shift must hold up
// under the checks the acceptance chain is made of: not inside a marker
// segment, a clean walk to an EOI, a strict decode and a complete Huffman
// decode of the data from that shift.
//
// Input: one byte choosing the header and a shift, then the data.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "reference_headers.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Seeds: each reference photo's scan data from its first byte (the true
  // shift 0), and the same after a few junk bytes (a later true shift),
  // ended by an EOI where the photo's own data is cut short.
  korvel_fuzz::init_reference_target([](int k, ByteView photo_scan) {
    std::vector<Bytes> seeds;
    Bytes scan(photo_scan.begin(), photo_scan.end());
    if (scan.size() < 2 || scan[scan.size() - 2] != 0xFF || scan.back() != 0xD9) {
      scan.push_back(0xFF);
      scan.push_back(0xD9);
    }
    for (const int junk : {0, 3, 17}) {
      Bytes seed{static_cast<std::uint8_t>(k | (junk << 2))};
      for (int j = 0; j < junk; ++j) seed.push_back(static_cast<std::uint8_t>(0x5A + 13 * j));
      seed.insert(seed.end(), scan.begin(), scan.end());
      seeds.push_back(std::move(seed));
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Bytes& header = korvel_fuzz::reference_header_for(data[0]);
  const HeaderInfo& info = korvel_fuzz::reference_info_for(data[0]);
  const ByteView corrupted(data + 1, size - 1);
  const auto n = static_cast<std::int64_t>(corrupted.size());
  const std::int64_t chosen = data[0] >> 2;

  require(!shift_is_valid(info, corrupted, std::nullopt));
  require(!shift_is_valid(info, corrupted, -1));
  require(!shift_is_valid(info, corrupted, n));  // no EOI after the end
  for (const std::int64_t shift : {std::int64_t{0}, chosen, chosen + 1}) {
    if (shift > n || !shift_is_valid(info, corrupted, shift)) continue;
    require(!shift_lands_in_marker(corrupted, shift));
    require(scan_ends_cleanly(corrupted, shift, DEFAULT_MAX_TRAILING_SLACK, nullptr, walk_mode_for(header)));
    require(try_decode(candidate_bytes(header, corrupted, shift), true));
    require(huffman_scan_is_valid(header, corrupted.subspan(static_cast<std::size_t>(shift))));
  }
  return 0;
}
