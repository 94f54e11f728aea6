// The decode plan of tail recovery, built from a header's layout, and the
// decode of MCUs into the coefficient picture.
#include "jpeg_repair/strategies/tail_plan.hpp"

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

// Decodes MCUs from `reader` into the picture, the first at `mcu` beginning
// with block `first_block`, until `count` MCUs are done. The DC predictors
// start at 0. With `mcu_bits`, the reader's position at the start of each
// MCU is appended. Throws HuffmanDecodeError.
void decode_into(TailPlan& plan, FastBitReader& reader, std::int64_t mcu, int first_block,
                 std::int64_t count, std::vector<std::uint64_t>* mcu_bits) {
  std::vector<int> predictor(plan.image.components.size(), 0);
  std::size_t slot = static_cast<std::size_t>(first_block);
  for (std::int64_t done = 0; done < count; ++mcu, ++done, slot = 0) {
    const std::int64_t row = mcu / plan.mcus_per_line;
    const std::int64_t col = mcu % plan.mcus_per_line;
    if (mcu_bits) mcu_bits->push_back(reader.bits_consumed());
    for (; slot < plan.mcu_slots.size(); ++slot) {
      const TailSlot& s = plan.mcu_slots[slot];
      CoefficientComponent& comp = plan.image.components[s.component];
      const std::int64_t block_row = row * comp.v + s.by;
      const std::int64_t block_col = col * comp.h + s.bx;
      std::int16_t* out = comp.block(block_row, block_col);
      predictor[s.component] += s.decoder->decode(reader, out);
      out[0] = static_cast<std::int16_t>(predictor[s.component]);
    }
  }
}

}  // namespace jpeg_repair::detail
