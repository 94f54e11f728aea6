// The decode plan of tail recovery, built from a header's layout; the
// decode of a stretch's MCUs and their placing in the coefficient picture.
#include "jpeg_repair/strategies/tail_plan.hpp"

#include <algorithm>
#include <cstring>

#include "jpeg_repair/validation/huffman_baseline.hpp"

namespace jpeg_repair::detail {

std::optional<TailPlan> make_tail_plan(const JpegLayout& layout) {
  if (!layout.scan_components || layout.total_mcus <= 0) return std::nullopt;
  const auto& scan = *layout.scan_components;
  // The writer holds one component (grey) or three (YCbCr), all in one
  // interleaved scan, as the frame lists them.
  if (layout.components.size() != 1 && layout.components.size() != 3) return std::nullopt;
  if (scan.size() != layout.components.size()) return std::nullopt;
  TailPlan plan;
  plan.total_mcus = layout.total_mcus;
  plan.mcus_per_line = layout.mcus_per_line;
  plan.mcu_lines = layout.mcu_lines;
  plan.restart_interval = layout.restart_interval;
  plan.image.width = layout.width;
  plan.image.height = layout.height;
  std::vector<bool> seen(layout.components.size(), false);
  for (const FrameComponent& fc : layout.components) {
    if (fc.h < 1 || fc.h > 4 || fc.v < 1 || fc.v > 4) return std::nullopt;
    const auto q = layout.dqt.find(fc.tq);
    if (q == layout.dqt.end() || q->second.size() < 64) return std::nullopt;
    CoefficientComponent comp;
    comp.h = fc.h;
    comp.v = fc.v;
    for (int z = 0; z < 64; ++z) {
      const std::uint16_t step = q->second[static_cast<std::size_t>(z)];
      if (step == 0) return std::nullopt;
      comp.quant[static_cast<std::size_t>(ZIGZAG[static_cast<std::size_t>(z)])] = step;
    }
    comp.blocks_wide = layout.mcus_per_line * fc.h;
    comp.blocks_high = layout.mcu_lines * fc.v;
    plan.image.components.push_back(std::move(comp));
  }
  for (const ScanComponent& sc : scan) {
    std::size_t index = layout.components.size();
    for (std::size_t i = 0; i < layout.components.size(); ++i)
      if (layout.components[i].id == sc.selector) index = i;
    if (index == layout.components.size() || seen[index]) return std::nullopt;
    seen[index] = true;
    const auto dc = layout.dc_lookup.find(sc.dc_table);
    const auto ac = layout.ac_lookup.find(sc.ac_table);
    if (dc == layout.dc_lookup.end() || ac == layout.ac_lookup.end()) return std::nullopt;
    const FrameComponent& fc = layout.components[index];
    plan.decoders.push_back(std::make_unique<BlockDecoder>(dc->second, ac->second));
    for (int by = 0; by < fc.v; ++by)
      for (int bx = 0; bx < fc.h; ++bx)
        plan.mcu_slots.push_back({index, bx, by, plan.decoders.back().get()});
  }
  // Blocks of the whole picture, computed in 64 bits before allocating.
  std::int64_t blocks = 0;
  for (const CoefficientComponent& comp : plan.image.components)
    blocks += comp.blocks_wide * comp.blocks_high;
  if (blocks * 64 * 2 > MAX_DECODE_BYTES) return std::nullopt;
  for (CoefficientComponent& comp : plan.image.components)
    comp.coefficients.assign(static_cast<std::size_t>(comp.blocks_wide * comp.blocks_high * 64), 0);
  return plan;
}

// A bit reader positioned `bit` bits into `clean`.
FastBitReader reader_at(ByteView clean, std::uint64_t bit) {
  FastBitReader reader(clean.subspan(static_cast<std::size_t>(bit / 8)));
  const int skip = static_cast<int>(bit % 8);
  if (skip != 0) {
    reader.peek(skip);
    reader.consume(skip);
  }
  return reader;
}

void decode_stretch(const TailPlan& plan, ByteView data, std::int64_t raw_begin, ByteView clean,
                    std::uint64_t bit, int first_block, std::int64_t max_mcus,
                    DecodedStretch& out) {
  const std::size_t per_mcu = plan.mcu_slots.size();
  std::vector<int> predictor(plan.image.components.size(), 0);
  std::vector<std::uint64_t> bits;
  const std::uint64_t base = bit - bit % 8;
  std::vector<std::int16_t> block(64);
  std::size_t slot = static_cast<std::size_t>(first_block);
  // Each MCU goes into `out.blocks` as it is decoded and comes out again
  // when it does not complete.
  {
    // Room for every MCU up front (a block takes at least four bits: a DC
    // code and an EOB), rather than growing by copies.
    const std::uint64_t most = 8 * static_cast<std::uint64_t>(clean.size()) / (4 * per_mcu) + 1;
    out.blocks.reserve(out.blocks.size() +
                       static_cast<std::size_t>(std::min<std::uint64_t>(
                           static_cast<std::uint64_t>(std::max<std::int64_t>(max_mcus, 0)), most)) *
                           per_mcu * 64);
  }
  try {
    FastBitReader reader = reader_at(clean, bit);
    const std::uint64_t nbits = 8 * static_cast<std::uint64_t>(clean.size());
    // The partial first MCU is decoded for its predictors only.
    for (; slot != 0 && slot < per_mcu; ++slot) {
      const TailSlot& s = plan.mcu_slots[slot];
      std::fill(block.begin(), block.end(), std::int16_t{0});
      predictor[s.component] += s.decoder->decode(reader, block.data());
    }
    while (static_cast<std::int64_t>(bits.size()) < max_mcus) {
      const std::uint64_t at = base + reader.bits_consumed();
      if (at >= nbits) break;
      const std::size_t used = out.blocks.size();
      out.blocks.resize(used + per_mcu * 64, 0);
      std::int16_t* mcu = out.blocks.data() + used;
      try {
        for (slot = 0; slot < per_mcu; ++slot) {
          const TailSlot& s = plan.mcu_slots[slot];
          std::int16_t* b = mcu + slot * 64;
          predictor[s.component] += s.decoder->decode(reader, b);
          b[0] = static_cast<std::int16_t>(predictor[s.component]);
        }
      } catch (const HuffmanDecodeError&) {
        out.blocks.resize(used);
        break;
      }
      // An MCU that needed bits past the data is the reader's zero fill.
      if (base + reader.bits_consumed() > nbits) {
        out.blocks.resize(used);
        break;
      }
      bits.push_back(at);
    }
    bits.push_back(base + reader.bits_consumed());
  } catch (const HuffmanDecodeError&) {
    // The partial first MCU did not decode: nothing.
  }
  if (bits.size() <= 1) {
    out.blocks.clear();
    out.offsets.clear();
    return;
  }
  // The end: the byte after the one holding the last MCU's last bit.
  bits.back() += 7;
  out.offsets = raw_offsets(data, raw_begin, bits);
  out.keep_begin = 0;
  out.keep_end = out.mcus();
}

std::vector<std::int64_t> raw_offsets(ByteView data, std::int64_t raw_begin,
                                      const std::vector<std::uint64_t>& bits) {
  std::vector<std::int64_t> out;
  out.reserve(bits.size());
  std::int64_t raw = raw_begin;
  std::uint64_t index = 0;  // destuffed byte at `raw`
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  for (const std::uint64_t bit : bits) {
    // Every 0xFF of destuffed data stood for FF 00.
    for (; index < bit / 8 && raw < n; ++index)
      raw += data[static_cast<std::size_t>(raw)] == 0xFF ? 2 : 1;
    out.push_back(std::min(raw, n));
  }
  return out;
}

void place_stretch(TailPlan& plan, const DecodedStretch& stretch, std::int64_t first_mcu,
                   std::int64_t from, std::int64_t to) {
  const std::size_t per_mcu = plan.mcu_slots.size();
  from = std::max<std::int64_t>(from, -first_mcu);
  to = std::min(to, plan.total_mcus - first_mcu);
  if (from >= to) return;
  // The MCU's row and column, stepped along rather than divided out for
  // each block.
  std::int64_t row = (first_mcu + from) / plan.mcus_per_line;
  std::int64_t col = (first_mcu + from) % plan.mcus_per_line;
  const std::int16_t* source =
      stretch.blocks.data() + (stretch.lead_blocks + static_cast<std::size_t>(from) * per_mcu) * 64;
  for (std::int64_t m = from; m < to; ++m) {
    for (std::size_t slot = 0; slot < per_mcu; ++slot, source += 64) {
      const TailSlot& s = plan.mcu_slots[slot];
      CoefficientComponent& comp = plan.image.components[s.component];
      std::memcpy(comp.block(row * comp.v + s.by, col * comp.h + s.bx), source,
                  64 * sizeof(std::int16_t));
    }
    if (++col == plan.mcus_per_line) {
      col = 0;
      ++row;
    }
  }
}

}  // namespace jpeg_repair::detail
