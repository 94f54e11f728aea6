// Test support: the Huffman scan verdict written literally, bit by bit for
// scans with restart markers (the engine's reference reader) and with the
// rolling 23-bit accumulator and its four zero fill bytes for scans
// without, to hold the validator's table-driven paths to. Header-only, so
// that the fuzz targets can use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"

namespace korvel_test {

namespace ref = jpeg_repair::detail;

// The restart path written as the bit-by-bit algorithm, over the raw bytes.
inline bool reference_restart(const jpeg_repair::Bytes& header, jpeg_repair::ByteView tail,
                              std::int64_t count) {
  const auto layout = ref::JpegLayout::try_build(header);
  if (!layout || !layout->scan_components) return false;
  // Keyed by table class and id: class 0 holds the DC tables and class 1 the AC tables, as the two
  // lookups in the loop use them.
  const auto tables = ref::parse_dht(header);
  ref::EntropyBitReader reader(tail);
  int expected = 0;
  try {
    for (std::int64_t i = 0; i < count; ++i) {
      // The remainder needs a non-zero interval, which reference_verdict ensures by choosing this
      // path only then. No marker is expected before the first MCU or after the last: with
      // interval 4 and 9 MCUs, D0 is due before MCU 4 and D1 before MCU 8.
      if (i != 0 && i % layout->restart_interval == 0) {
        reader.expect_restart(0xD0 + expected);
        expected = (expected + 1) % 8;
      }
      for (const auto& sc : *layout->scan_components) {
        const auto rec = layout->by_id.find(sc.selector);
        const auto dc = tables.find({0, sc.dc_table});
        const auto ac = tables.find({1, sc.ac_table});
        if (rec == layout->by_id.end() || dc == tables.end() || ac == tables.end()) return false;
        // An MCU holds h * v blocks of each component, so 2 x 2 sampling means four blocks in a
        // row.
        for (int b = 0; b < rec->second.h * rec->second.v; ++b)
          ref::decode_block(reader, dc->second, ac->second);
      }
    }
  } catch (const ref::HuffmanDecodeError&) {
    return false;
  }
  return true;
}

// The no-restart path written with the rolling 23-bit accumulator and the
// fill count of at most four zero bytes.
inline bool reference_no_restart(const jpeg_repair::Bytes& header, jpeg_repair::ByteView tail,
                                 std::int64_t count) {
  const auto layout = ref::JpegLayout::try_build(header);
  if (!layout || !layout->scan_components || layout->dc_lookup.empty() || layout->ac_lookup.empty()) return false;
  const jpeg_repair::Bytes clean = ref::destuff_no_restart(tail);
  std::size_t pos = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  // Counts over the whole scan and is never reset, so the fifth zero byte needed past the end
  // fails the scan.
  int fill = 0;
  auto fill_to = [&](int k) {
    while (bits < k) {
      std::uint32_t byte = 0;
      if (pos < clean.size()) {
        byte = clean[pos++];
      } else if (++fill > 4) {
        return false;
      }
      // A byte is added only while bits < k, and k is at most 16, so at most 15 + 8 = 23 bits are
      // pending and the mask drops only consumed ones.
      acc = (acc << 8 | byte) & 0x7FFFFF;
      bits += 8;
    }
    return true;
  };
  // Needs at least 16 pending bits, or the shift would be negative; hence fill_to(16) comes before
  // each call.
  auto peek16 = [&] { return (acc >> (bits - 16)) & 0xFFFF; };
  auto consume = [&](int l) { bits -= l; };
  for (std::int64_t m = 0; m < count; ++m) {
    for (const auto& sc : *layout->scan_components) {
      const auto rec = layout->by_id.find(sc.selector);
      const auto dc = layout->dc_lookup.find(sc.dc_table);
      const auto ac = layout->ac_lookup.find(sc.ac_table);
      if (rec == layout->by_id.end() || dc == layout->dc_lookup.end() || ac == layout->ac_lookup.end()) return false;
      for (int b = 0; b < rec->second.h * rec->second.v; ++b) {
        if (!fill_to(16)) return false;
        std::uint16_t e = dc->second[peek16()];
        // A zero entry means that no code matches these 16 bits.
        if (!e) return false;
        consume(ref::fast_lookup_length(e));
        const int s = ref::fast_lookup_symbol(e);
        if (s > 11) return false;
        if (s > 0) {
          if (!fill_to(s)) return false;
          // The value bits are skipped unread, since the verdict depends only on the code
          // structure.
          consume(s);
        }
        int k = 1;
        while (k < 64) {
          if (!fill_to(16)) return false;
          e = ac->second[peek16()];
          if (!e) return false;
          consume(ref::fast_lookup_length(e));
          const int rs = ref::fast_lookup_symbol(e);
          if (rs == 0x00) break;
          if (rs == 0xF0) {
            // Sixteen zeros may carry k past 63, which simply ends the block: 50 becomes 66.
            k += 16;
            continue;
          }
          const int size = rs & 0x0F;
          if (size > 10) return false;
          k += rs >> 4;
          // The run must leave room for its coefficient: at k = 60, rs 0x53 gives 65 and fails,
          // while 0x23 gives 62 and passes.
          if (k >= 64) return false;
          if (size > 0) {
            if (!fill_to(size)) return false;
            consume(size);
          }
          ++k;
        }
      }
    }
  }
  return true;
}

// Picks the restart or no-restart reader by the header's interval. Progressive headers are
// accepted without decoding anything, so true says nothing about their data.
inline bool reference_verdict(const jpeg_repair::Bytes& header, jpeg_repair::ByteView tail,
                              std::optional<std::int64_t> cap = std::nullopt) {
  if (ref::is_progressive_header(header)) return true;
  const auto layout = ref::JpegLayout::try_build(header);
  if (!layout || !layout->scan_components || layout->dc_lookup.empty() || layout->ac_lookup.empty()) return false;
  // The cap is clamped to 0..total_mcus: with 300 MCUs, 500 becomes 300 and -1 becomes 0, which
  // passes without reading a block.
  const std::int64_t count = cap ? std::max<std::int64_t>(0, std::min(*cap, layout->total_mcus)) : layout->total_mcus;
  return layout->restart_interval ? reference_restart(header, tail, count)
                                  : reference_no_restart(header, tail, count);
}

}  // namespace korvel_test
