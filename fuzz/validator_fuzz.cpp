// Fuzz target for the Huffman scan validator. The input is read as the
// start of a JPEG file: its header (when one can be cut out of it) and the
// scan bytes behind it; inputs without a usable header are judged against a
// few fixed headers instead. Nothing may crash or throw, and the answers
// must agree: both table-driven paths with the literal bit-by-bit
// references, and ScanJudge with the plain functions for shifts around the
// scan start, caps and cut tails. A disagreement aborts, so libFuzzer keeps
// the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "../tests/support/jpeg_segments.hpp"
#include "../tests/support/scan_reference.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;

void require(bool condition) {
  if (!condition) std::abort();
}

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
  // The bit-by-bit reader is slow on long scans; cap it.
  for (const std::int64_t cap : {std::int64_t{1}, std::int64_t{7}, std::int64_t{200}}) {
    require(huffman_scan_is_valid(header, tail, cap) == korvel_test::reference_verdict(header, tail, cap));
  }
}

void check_judge(const Bytes& header, const JpegLayout* layout, ByteView data, std::int64_t start,
                 const std::uint8_t* seed, std::size_t seed_size) {
  ScanJudge judge(header, layout, data);
  const auto n = static_cast<std::int64_t>(data.size());
  const std::int64_t total = layout ? layout->total_mcus : 0;
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed_size;
  for (std::size_t i = 0; i < seed_size && i < 16; ++i) state = state * 31 + seed[i];
  auto next = [&state](std::int64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return bound <= 0 ? std::int64_t{0} : static_cast<std::int64_t>((state >> 17) % static_cast<std::uint64_t>(bound));
  };
  for (int k = 0; k < 48; ++k) {
    const std::int64_t shift = k < 16 ? std::clamp<std::int64_t>(start + k - 4, 0, n) : next(n + 1);
    std::optional<std::int64_t> cap;
    std::optional<std::int64_t> end;
    if (k % 3 == 1) cap = next(total + 3);
    if (k % 4 == 2) end = shift + next(n - shift + 1);
    const std::int64_t e = end ? *end : n;
    const ByteView tail = data.subspan(static_cast<std::size_t>(shift), static_cast<std::size_t>(e - shift));
    const ScanVerdict got = judge.judge(shift, cap, end);
    const bool complete = !cap || *cap >= total;
    if (complete) {
      const ScanVerdict want = judge_scan(header, tail, layout);
      require(got.valid == want.valid && got.exact_fit == want.exact_fit);
    } else {
      require(got.valid == huffman_scan_is_valid(header, tail, cap, layout));
      require(!got.exact_fit);
    }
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
  check_judge(header, lp, input, start, data, size);
  return 0;
}
