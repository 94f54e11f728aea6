// Placing the decoded stretches of a damaged scan at their MCUs.
//  - exactly where the data tells: the stretch from the scan's start at
//    MCU 0, the one that runs to the EOI counted back from the picture's
//    last MCU, restart intervals at their index (known from the scan's
//    start or end, or modulo 8 from the marker numbers);
//  - otherwise from the bytes between a stretch and a placed neighbour:
//    they held the lost MCUs, whose sizes the MCUs above (or below) them
//    predict; then the seams with the placed rows above and below decide
//    among the nearby places (restart intervals: among those their marker
//    numbers allow).
#pragma once

#include <cstdint>
#include <vector>

#include "jpeg_repair/strategies/tail_plan.hpp"

namespace jpeg_repair::detail {

struct Placement {
  std::vector<PlacedStretch> stretches;  // in picture order
  std::vector<std::uint8_t> recovered;   // per picture MCU: holds recovered data
  // Per placed stretch (same order): where the bytes alone put it, before
  // the seams chose (equal to begin_mcu for exact places).
  std::vector<std::int64_t> byte_estimates;
};

// Places the stretches (file order) and writes their genuine MCUs into
// the plan's picture, DC values as decoded. A stretch with no room left
// between its placed neighbours is dropped.
Placement place_stretches(TailPlan& plan, const std::vector<DecodedStretch>& stretches);

}  // namespace jpeg_repair::detail
