// What both roads of tail recovery work on: where recovered data begins,
// the decode plan of a header (the blocks of an MCU in scan order with
// their decoders, and the coefficient picture they fill), the clean stretch
// behind the damage, and the decode of MCUs into the picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

// Where recovered data begins.
struct TailStart {
  std::int64_t byte_offset = 0;  // file offset of the byte holding its first bit
  std::int64_t first_mcu = 0;    // index of its MCU in the picture
  int first_block = 0;           // block of that MCU it begins with (scan order)
  bool dc_exact = false;         // begins after a restart marker: nothing estimated
};

struct TailRecovery {
  TailStart start;
  // The whole picture, frame component order; lost blocks all zero.
  CoefficientImage image;
};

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

// Decodes MCUs from `reader` into the picture, the first at `mcu` beginning
// with block `first_block`, until `count` MCUs are done. The DC predictors
// start at 0. With `mcu_bits`, the reader's position at the start of each
// MCU is appended. Throws HuffmanDecodeError.
void decode_into(TailPlan& plan, FastBitReader& reader, std::int64_t mcu, int first_block,
                 std::int64_t count, std::vector<std::uint64_t>* mcu_bits = nullptr);

// The longest stretch of the file that the byte-stuffing walk crosses to an
// EOI: the intact rest of the scan, behind the damage. [begin, eoi).
struct CleanStretch {
  std::int64_t begin = 0;
  std::int64_t eoi = 0;
};

}  // namespace jpeg_repair::detail
