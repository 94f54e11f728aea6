// Fuzz target holding the validator's table-driven paths to the literal
// references: the bit-by-bit reader for scans with restart markers and the
// rolling 23-bit accumulator with its four zero fill bytes for scans
// without. The input is read as the start of a JPEG file, its header (when
// one can be cut out of it) and the scan bytes behind it; inputs without a
// usable header are judged against a few fixed headers with the Annex K
// tables, with and without restart markers. (ScanJudge against the plain
// functions is the scan target's part.) A disagreement aborts, so
// libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../tests/support/jpeg_segments.hpp"
#include "fuzz_support.hpp"
#include "../tests/support/scan_reference.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;

using korvel_fuzz::require;

Bytes be16(int v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }

// A grey or three-component header with the Annex K luminance tables.
Bytes fixed_header(int variant) {
  using korvel_test::segment;
  const bool colour = variant & 1;
  const int restart = (variant >> 1) & 3;
  Bytes dqt{0};
  dqt.insert(dqt.end(), 64, 1);
  Bytes sof = korvel_test::cat({{8}, be16(16), be16(24), {static_cast<std::uint8_t>(colour ? 3 : 1)}});
  sof.insert(sof.end(), {1, static_cast<std::uint8_t>(colour ? 0x21 : 0x11), 0});
  if (colour) sof.insert(sof.end(), {2, 0x11, 0, 3, 0x11, 0});
  Bytes sos{static_cast<std::uint8_t>(colour ? 3 : 1), 1, 0x00};
  if (colour) sos.insert(sos.end(), {2, 0x00, 3, 0x00});
  sos.insert(sos.end(), {0, 63, 0});
  Bytes h = korvel_test::cat(
      {{0xFF, 0xD8}, segment(0xDB, dqt), segment(0xC0, sof),
       segment(0xC4, korvel_test::dht_table(0, 0, korvel_test::kLumDcCounts, korvel_test::kLumDcSymbols)),
       segment(0xC4, korvel_test::dht_table(1, 0, korvel_test::kLumAcCounts, korvel_test::kLumAcSymbols))});
  if (restart) h = korvel_test::cat({h, segment(0xDD, be16(restart))});
  return korvel_test::cat({h, segment(0xDA, sos)});
}

void check_plain(const Bytes& header, ByteView tail, const JpegLayout* layout) {
  const bool valid = huffman_scan_is_valid(header, tail);
  require(valid == huffman_scan_is_valid(header, tail, std::nullopt, layout));
  const ScanVerdict v = judge_scan(header, tail, layout);
  require(v.valid == valid);
  require(!v.exact_fit || v.valid);
  // The literal references read sequential scans only; a progressive
  // header's verdict is the progressive validator's (its own target).
  if (is_progressive_header(header)) return;
  // The bit-by-bit reader is slow on long scans; cap it.
  for (const std::int64_t cap : {std::int64_t{1}, std::int64_t{7}, std::int64_t{200}}) {
    require(huffman_scan_is_valid(header, tail, cap) == korvel_test::reference_verdict(header, tail, cap));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  Bytes header;
  try {
    header = extract_reference_header(input);
  } catch (...) {
    header.clear();
  }
  std::int64_t start = static_cast<std::int64_t>(header.size());
  if (header.empty()) {
    header = fixed_header(size ? data[0] : 0);
    start = size ? 1 : 0;
  }
  const auto layout = JpegLayout::try_build(header);
  const JpegLayout* lp = layout ? &*layout : nullptr;
  check_plain(header, input.subspan(static_cast<std::size_t>(start)), lp);
  // A byte off the start, where decodes fall into step again.
  for (std::int64_t off = 1; off <= 1 && start + off <= static_cast<std::int64_t>(size); ++off) {
    check_plain(header, input.subspan(static_cast<std::size_t>(start + off)), lp);
  }
  return 0;
}
