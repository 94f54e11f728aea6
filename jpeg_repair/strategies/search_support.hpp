// What every shift search shares: the precomputation over the damaged data
// (0xFF positions, excluded spans and the answers of the walks, none of
// which depends on a header) and the rate limit of the progress lines.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair::detail {

// Everything a shift search derives from the damaged data alone: the 0xFF
// positions of the whole buffer and the span lists up to the search limit.
// It never depends on a header, so one instance serves every attempt of a
// height sweep. The walks are answered once per 0xFF byte: a walk looks at
// nothing but the 0xFF bytes from the first one at or after its start, so
// every start between two 0xFF bytes walks the same way.
// `data` must outlive the instance. Not thread-safe (the walk answers are
// filled in as they are asked for).
class SearchPrecomputation {
 public:
  SearchPrecomputation(ByteView data, std::int64_t limit, bool with_marker_spans = true);

  ByteView data() const { return data_; }
  std::int64_t limit() const { return limit_; }
  const FfPositions& ff_positions() const { return ff_positions_; }
  const SpanList& marker_spans() const { return marker_spans_; }
  const SpanList& gap_spans() const { return gap_spans_; }

  bool in_marker_span(std::int64_t shift) const noexcept;  // start < shift < end
  bool in_gap_span(std::int64_t shift) const noexcept;     // start <= shift < end

  // scan_ends_cleanly with the default trailing slack, and
  // scan_clean_run_length, from `shift`.
  bool scan_ends_cleanly(std::int64_t shift, WalkMode mode);
  std::int64_t clean_run_length(std::int64_t shift, WalkMode mode);

 private:
  std::size_t first_ff_at_or_after(std::int64_t shift) const noexcept;

  ByteView data_;
  std::int64_t limit_ = 0;
  FfPositions ff_positions_;
  SpanList marker_spans_;
  SpanList gap_spans_;
  // Per walk mode, indexed by the first 0xFF at or after the start (the
  // last index stands for "none"): 0 unknown, 1 clean to EOI, 2 not.
  std::array<std::vector<std::uint8_t>, 2> ends_cleanly_;
  // Per walk mode: absolute offset where the walk stops, -1 unknown.
  std::array<std::vector<std::int64_t>, 2> run_end_;
};

// Rate limit of a search's progress lines: the clock starts with the
// search, is read once per candidate and only when a log is given, and a
// line is due once PROGRESS_INTERVAL_SECONDS have passed since the last.
inline constexpr double PROGRESS_INTERVAL_SECONDS = 2.0;
class ProgressClock {
 public:
  explicit ProgressClock(const LogFn& log);
  // True when a line is due; the clock is then set to the time just read.
  bool line_due();

 private:
  bool active_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace jpeg_repair::detail
