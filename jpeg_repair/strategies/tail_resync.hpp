// Resynchronising on scan data without restart markers: where, behind
// damage, a decode in step with the encoder begins.
#pragma once

#include <cstdint>
#include <optional>

#include "jpeg_repair/strategies/tail_plan.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

// What a start must reach to count.
struct ResyncGoal {
  // True: decode MCU after MCU exactly to the end of the data (the scan's
  // EOI, but for the padding of the last byte), at most the picture's MCUs.
  bool scan_end = false;
  // Otherwise: keep decoding at least up to this bit of the data (a stretch
  // that ends in damage stops decoding somewhere in it).
  std::uint64_t reach = 0;
};

struct ResyncOutcome {
  std::optional<DecodedStretch> stretch;
  // The data before the start decodes to far more MCUs than the picture
  // holds: the header's frame is too small for this photo (no stretch then).
  bool frame_too_small = false;
};

// The earliest start in `clean` (a clean stretch of the file destuffed
// from file offset `raw_begin`; `data` is the file) from which the header's
// tables decode to the goal, and the stretch decoded from it (whole MCUs
// only: the partial first one is left out). With the scan-end goal its
// anchor is StretchAnchor::scan_end. No stretch when no start reaches the
// goal, on a stop request, or when the frame is too small for the data.
ResyncOutcome resync_stretch(const TailPlan& plan, ByteView data, std::int64_t raw_begin,
                             ByteView clean, const ResyncGoal& goal, const StopFlag& stop_flag);

}  // namespace jpeg_repair::detail
