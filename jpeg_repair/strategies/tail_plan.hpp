// What every room of tail recovery works on: the decode plan of a header
// (the blocks of an MCU in scan order with their decoders, and the
// coefficient picture they fill), the MCUs decoded from one clean stretch
// of the file before they are placed, the stretches once placed, and the
// decode of MCUs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair::detail {

// One block of an MCU in scan order.
struct TailSlot {
  std::size_t component = 0;  // index into the frame's components
  int bx = 0;
  int by = 0;
  const BlockDecoder* decoder = nullptr;
};

struct TailPlan {
  std::vector<TailSlot> mcu_slots;  // the blocks of one MCU in scan order
  std::vector<std::unique_ptr<BlockDecoder>> decoders;  // one per scan component
  std::int64_t total_mcus = 0;
  std::int64_t mcus_per_line = 0;
  std::int64_t mcu_lines = 0;
  int restart_interval = 0;
  CoefficientImage image;  // sized, all zero
};

// Absent when the header's layout is not one the writer supports (one or
// three components in one interleaved scan, every table present) or the
// picture would be too large.
std::optional<TailPlan> make_tail_plan(const JpegLayout& layout);

// A bit reader positioned `bit` bits into `clean`.
FastBitReader reader_at(ByteView clean, std::uint64_t bit);

// What the data of a stretch tells about where its MCUs belong.
enum class StretchAnchor {
  none,        // only its order in the file
  scan_start,  // it begins at the scan's first byte: its first MCU is MCU 0
  scan_end,    // it runs to the scan's EOI: its last MCU is the picture's last
  restart,     // it begins after a restart marker: `first_interval` modulo 8 is known
};

// The longest stretch of the file that the byte-stuffing walk crosses to an
// EOI: the intact rest of the scan, behind damage. [begin, eoi).
struct CleanStretch {
  std::int64_t begin = 0;
  std::int64_t eoi = 0;
};
std::optional<CleanStretch> find_clean_stretch(ByteView data, const FfPositions& ff,
                                               const StopFlag& stop_flag = {});

// The whole MCUs decoded from one clean stretch of the file, before they
// are placed: MCU after MCU, each MCU's blocks in scan order, 64 values
// each in natural order. DC values are summed from a predictor of 0 where
// the decode began (after a restart marker: from each interval's start),
// so they are right up to one constant per component, or exactly when the
// predictors were known there.
struct DecodedStretch {
  std::vector<std::int16_t> blocks;
  // Blocks at the front of `blocks` that belong to no MCU of the stretch
  // (the rest of an MCU a decode began inside): kept rather than moved out.
  std::size_t lead_blocks = 0;
  // File offset of the byte holding the first bit of each MCU, and past
  // the end the offset of the byte after the last one: mcus() + 1 entries.
  std::vector<std::int64_t> offsets;
  // The genuine MCUs [keep_begin, keep_end) of those decoded; the others,
  // at either end, were decoded from damaged bytes or out of step.
  std::int64_t keep_begin = 0;
  std::int64_t keep_end = 0;
  StretchAnchor anchor = StretchAnchor::none;
  // With restart markers: the index of the interval its first MCU begins
  // (modulo 8 only, unless `interval_known`).
  std::int64_t first_interval = 0;
  bool interval_known = false;
  bool dc_exact = false;  // predictors known: at the scan start or after restart markers

  std::int64_t mcus() const {
    return offsets.empty() ? 0 : static_cast<std::int64_t>(offsets.size()) - 1;
  }
  std::int64_t kept() const { return keep_end - keep_begin; }
};

// A stretch in its place: decoded MCU 0 is the picture's MCU `first_mcu`,
// so its genuine MCUs are [first_mcu + keep_begin, first_mcu + keep_end).
struct PlacedStretch {
  std::int64_t first_mcu = 0;
  std::int64_t begin_mcu = 0;    // first genuine MCU in the picture
  std::int64_t end_mcu = 0;      // one past the last
  std::int64_t byte_offset = 0;  // file offset of its first genuine MCU's data
  bool place_exact = false;      // from the scan start, the EOI or restart markers
  bool dc_exact = false;         // its DC levels were in the data
};

struct TailRecovery {
  std::vector<PlacedStretch> stretches;  // in picture order
  // Per stretch: where the bytes alone put it, before the seams chose.
  std::vector<std::int64_t> byte_estimates;
  // The whole picture, frame component order; lost blocks all zero.
  CoefficientImage image;
};

// Decodes whole MCUs from `reader`, which stands at block `first_block` of
// an MCU, into `out` until `max_mcus` are done, the data ends or it stops
// decoding; the partial MCU there is left out, and so is the first one when
// `first_block` is not 0. DC predictors start at 0. `raw_begin` is the file
// offset of the destuffed data's first byte and `data` the file, for the
// offsets. Leaves out.anchor and the rest alone.
void decode_stretch(const TailPlan& plan, ByteView data, std::int64_t raw_begin, ByteView clean,
                    std::uint64_t bit, int first_block, std::int64_t max_mcus,
                    DecodedStretch& out);

// File offsets of the bytes holding the destuffed bits `bits` (ascending)
// of data destuffed from file offset `raw_begin`.
std::vector<std::int64_t> raw_offsets(ByteView data, std::int64_t raw_begin,
                                      const std::vector<std::uint64_t>& bits);

// Writes the stretch's MCUs [from, to) (decoded indices) into the picture,
// decoded MCU 0 at picture MCU `first_mcu`.
void place_stretch(TailPlan& plan, const DecodedStretch& stretch, std::int64_t first_mcu,
                   std::int64_t from, std::int64_t to);

// The block of the stretch's decoded MCU `mcu` for plan slot `slot`.
inline const std::int16_t* stretch_block(const TailPlan& plan, const DecodedStretch& stretch,
                                         std::int64_t mcu, std::size_t slot) {
  return stretch.blocks.data() +
         (stretch.lead_blocks + static_cast<std::size_t>(mcu) * plan.mcu_slots.size() + slot) * 64;
}

}  // namespace jpeg_repair::detail
