// Progressive scan validator: decodes, scan by scan, the whole entropy-coded
// stream of a progressive JPEG (ITU-T T.81 Annex G) from a candidate shift
// and says whether it is that photo's stream: every scan decodes its whole
// block range with codes of its tables, ends exactly where its data ends,
// keeps its restart markers in sequence, and the scans together form a
// legal progression that brings every coefficient of every component down
// to its last bit before the EOI.
//
// The first scan is described by the header (its last SOS, its tables and
// restart interval); every later scan takes its scan header, its tables and
// its restart interval from the segments found in the data. Coefficient
// values are not kept: only which coefficients are already nonzero, since
// that decides how many correction bits an AC refinement scan reads.
// Nothing here throws out of a check: a failure is the answer false.
#pragma once

#include <cstdint>
#include <memory>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

struct ProgressiveVerdict {
  bool valid = false;            // the whole stream, as above
  bool first_scan_fits = false;  // the first scan's decode ends exactly at its data's end
  // Offsets into the judged tail: the marker (its 0xFF) that ends the first
  // scan when that scan fits, and the EOI when the stream is valid.
  std::int64_t first_scan_end = -1;
  std::int64_t eoi = -1;
  friend bool operator==(const ProgressiveVerdict&, const ProgressiveVerdict&) = default;
};

// Judges tails against one progressive header, parsed once. Each call keeps
// its decoding state to itself, so one validator may serve several threads.
class ProgressiveValidator {
 public:
  // Absent when the header is not a progressive header whose first scan
  // could begin a legal progression (no frame, no such scan, no tables).
  // The validator keeps the header's layout (it reads its tables); a layout
  // the header only borrows must outlive the validator.
  static std::shared_ptr<const ProgressiveValidator> for_header(const HeaderInfo& header) noexcept;
  ~ProgressiveValidator();

  // The whole stream from the first scan's first byte (`tail[0]`).
  ProgressiveVerdict judge(ByteView tail) const noexcept;
  // Only the first scan: its decode ends exactly where its data does. On
  // success `first_scan_end` holds the offset of the marker that ends it.
  ProgressiveVerdict judge_first_scan(ByteView tail) const noexcept;
  // The stream after the first scan: `data[marker]` is the 0xFF of the
  // marker that ends the first scan, as judge_first_scan reports it. Every
  // tail whose first scan fits and ends there gets the same answer, with
  // first_scan_fits taken as given.
  ProgressiveVerdict judge_after_first_scan(ByteView data, std::int64_t marker) const noexcept;
  // A necessary condition of that verdict at a fraction of its cost: the
  // structure and progression of the whole rest, and the decode of the
  // scan that follows the first.
  bool next_scan_holds(ByteView data, std::int64_t marker) const noexcept;

  struct Impl;

 private:
  explicit ProgressiveValidator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One-off form: judges `tail` against the header. A header that is not
// progressive, or cannot begin a progression, gives the verdict false.
ProgressiveVerdict judge_progressive_stream(const HeaderInfo& header, ByteView tail) noexcept;
ProgressiveVerdict judge_progressive_stream(ByteView header, ByteView tail) noexcept;

}  // namespace jpeg_repair::detail
