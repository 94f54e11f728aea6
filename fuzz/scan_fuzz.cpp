// Fuzz target for the Huffman scan validator: a fuzzed header and fuzzed
// scan data, judged on the no-restart path and, through a DRI segment the
// input may ask for, on the restart path. Besides surviving any input, the
// answers must agree wherever they are defined to: with or without a
// prebuilt layout, the plain validator against judge_scan and
// scan_fits_exactly, and a ScanJudge (which shares decodes between
// candidates and caches what it learnt) against the plain functions on
// the same shift, MCU cap and data end, asked in an order the input picks.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_fuzz::require;

// Flag bit 0 inserts a DRI segment (interval from the other seven bits,
// 1..128) right after the SOI, so headers without restart markers reach
// the restart path too.
Bytes with_restart_request(ByteView header, std::uint8_t flags) {
  Bytes out(header.begin(), header.end());
  if ((flags & 1) == 0) return out;
  const int interval = (flags >> 1) + 1;
  const std::uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04, static_cast<std::uint8_t>(interval >> 8),
                              static_cast<std::uint8_t>(interval & 0xFF)};
  const std::size_t at = out.size() >= 2 && out[0] == 0xFF && out[1] == 0xD8 ? 2 : 0;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::begin(dri), std::end(dri));
  return out;
}

ByteView cut(ByteView data, std::int64_t from, std::int64_t to) {
  return data.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Seeds: each photo's own header (when small enough to fuzz quickly)
  // and a codec-made header of the photo's width and sampling, at the
  // declared height and at 16 rows, in front of the photo's first scan
  // bytes; at 16 rows those bytes hold the whole scan, so decodes run to
  // the end, exact fits included.
  korvel_fuzz::write_framed_seeds_if_asked(12288, [](const Bytes& header, ByteView scan, std::vector<Bytes>& seeds) {
    const auto dims = header_dimensions(header);
    std::vector<Bytes> headers;
    if (header.size() <= 16384) {
      headers.push_back(header);
      if (dims) headers.push_back(with_height(header, 16));
    }
    const auto frame = parse_sof(header);
    if (dims && frame && !frame->components.empty() && !is_progressive_header(header)) {
      const char* sampling = korvel_fuzz::sampling_name(frame->components.front());
      if (frame->components.size() == 3) {
        headers.push_back(build_generic_header(dims->first, 16, 90, sampling));
      }
    }
    for (const Bytes& h : headers) {
      seeds.push_back(korvel_fuzz::frame(0, h, scan));
      if (parse_dri(h) == 0) seeds.push_back(korvel_fuzz::frame(1 | (7 << 1), h, scan));
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvel_fuzz::Framed input = korvel_fuzz::split_framed(data, size);
  const Bytes header = with_restart_request(input.header, input.flags);
  const ByteView tail = input.tail;
  const auto n = static_cast<std::int64_t>(tail.size());
  const std::optional<JpegLayout> layout = JpegLayout::try_build(header);
  const JpegLayout* lay = layout ? &*layout : nullptr;
  const bool progressive = is_progressive_header(header);

  korvel_fuzz::Mix mix(ByteView(data, size < 64 ? size : 64));
  const std::int64_t total = layout ? layout->total_mcus : 0;
  const std::optional<std::int64_t> caps[] = {std::nullopt, std::int64_t{0}, 1 + mix.below(total + 1),
                                              total};

  // The plain validator: a prebuilt layout changes nothing, and without a
  // layout nothing but a progressive header is accepted.
  // Building the lookup tables dominates a call without a layout, so one
  // such call per input, of either function, is compared.
  const bool compare_validator = (mix.next() & 1) != 0;
  for (const auto& cap : caps) {
    const bool with_layout = huffman_scan_is_valid(header, tail, cap, lay);
    if (compare_validator && !cap) require(with_layout == huffman_scan_is_valid(header, tail, cap));
    if (!lay && !progressive) require(!with_layout);
    if (progressive) require(with_layout);
  }

  const ScanVerdict verdict = judge_scan(header, tail, lay);
  require(verdict.valid == huffman_scan_is_valid(header, tail, std::nullopt, lay));
  require(!verdict.exact_fit || verdict.valid);
  require(verdict.exact_fit == scan_fits_exactly(header, tail, lay));
  if (!compare_validator) require(verdict == judge_scan(header, tail));

  // The judge against the plain functions. Shifts cluster at the start
  // (where decodes from neighbouring bytes fall into step with each other)
  // and repeat with other caps and data ends, so cached paths are reused.
  ScanJudge judge(header, lay, tail);
  for (int q = 0; q < 16; ++q) {
    const std::int64_t shift = q < 8 ? std::min<std::int64_t>(q, n) : mix.below(n + 1);
    const std::int64_t end = (mix.next() & 3) == 0 ? shift + mix.below(n - shift + 1) : n;
    const std::optional<std::int64_t> cap = caps[mix.below(4)];
    const ScanVerdict got = end == n && (mix.next() & 1) ? judge.judge(shift, cap) : judge.judge(shift, cap, end);
    const ByteView part = cut(tail, shift, end);
    require(got.valid == huffman_scan_is_valid(header, part, cap, lay));
    const bool complete = !cap || *cap >= total;
    require(got.exact_fit == (complete && judge_scan(header, part, lay).exact_fit));
  }
  // Out of range: nothing is accepted.
  require(!judge.judge(-1).valid);
  require(!judge.judge(n + 1).valid);
  return 0;
}
