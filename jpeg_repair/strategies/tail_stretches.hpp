// The intact stretches of a damaged scan: the file cut where the data
// cannot be scan data (markers a scan never holds, long runs of one byte
// value), each piece decoded from where a decode is in step with the
// encoder (the scan's start, a restart marker, or a resynchronised bit
// position), and the noise at its ends left out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jpeg_repair/strategies/tail_plan.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

// File offset of the scan's first byte: just past the file's own copy of
// the header's SOS segment, when it survived.
std::optional<std::int64_t> find_scan_start(ByteView header, ByteView data);

struct ScanStretches {
  std::vector<DecodedStretch> stretches;  // in file order
  std::optional<std::int64_t> scan_start;
  bool eoi_found = false;       // some stretch ran to an EOI
  std::int64_t longest_run = 0;  // bytes of the longest clean piece
  // Some piece holds far more MCUs than the picture: the header's frame is
  // too small for this photo.
  bool frame_too_small = false;
  bool stopped = false;
};

ScanStretches find_scan_stretches(const TailPlan& plan, ByteView header, ByteView data,
                                  const StopFlag& stop_flag);

}  // namespace jpeg_repair::detail
