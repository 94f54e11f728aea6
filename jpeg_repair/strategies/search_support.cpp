// The shift searches' shared precomputation and progress clock: the walk
// answers are memoised per 0xFF byte, the spans found once per buffer.
#include "jpeg_repair/strategies/search_support.hpp"

#include <algorithm>

namespace jpeg_repair::detail {

SearchPrecomputation::SearchPrecomputation(ByteView data, std::int64_t limit,
                                           bool with_marker_spans)
    : data_(data), limit_(std::max<std::int64_t>(0, limit)) {
  ff_positions_ = find_ff_positions(data_);
  if (with_marker_spans) marker_spans_ = find_marker_spans(data_, limit_);
  gap_spans_ = find_degenerate_gap_spans(data_, ff_positions_, limit_);
}

bool SearchPrecomputation::in_marker_span(std::int64_t shift) const noexcept {
  return marker_span_excludes(marker_spans_, shift);
}

bool SearchPrecomputation::in_gap_span(std::int64_t shift) const noexcept {
  return gap_span_excludes(gap_spans_, shift);
}

std::size_t SearchPrecomputation::first_ff_at_or_after(std::int64_t shift) const noexcept {
  return static_cast<std::size_t>(
      std::lower_bound(ff_positions_.begin(), ff_positions_.end(), shift) -
      ff_positions_.begin());
}

bool SearchPrecomputation::scan_ends_cleanly(std::int64_t shift, WalkMode mode) {
  const auto n = static_cast<std::int64_t>(data_.size());
  if (shift < 0 || shift > n) {
    return detail::scan_ends_cleanly(data_, shift, DEFAULT_MAX_TRAILING_SLACK, &ff_positions_,
                                     mode);
  }
  auto& memo = ends_cleanly_[mode == WalkMode::progressive ? 1 : 0];
  if (memo.empty()) memo.assign(ff_positions_.size() + 1, 0);
  std::uint8_t& answer = memo[first_ff_at_or_after(shift)];
  if (answer == 0) {
    answer = detail::scan_ends_cleanly(data_, shift, DEFAULT_MAX_TRAILING_SLACK,
                                       &ff_positions_, mode)
                 ? 1
                 : 2;
  }
  return answer == 1;
}

std::int64_t SearchPrecomputation::clean_run_length(std::int64_t shift, WalkMode mode) {
  const auto n = static_cast<std::int64_t>(data_.size());
  if (shift < 0 || shift > n) return scan_clean_run_length(data_, shift, &ff_positions_, mode);
  auto& memo = run_end_[mode == WalkMode::progressive ? 1 : 0];
  if (memo.empty()) memo.assign(ff_positions_.size() + 1, -1);
  std::int64_t& end = memo[first_ff_at_or_after(shift)];
  if (end < 0) end = shift + scan_clean_run_length(data_, shift, &ff_positions_, mode);
  return end - shift;
}

ProgressClock::ProgressClock(const LogFn& log) : active_(static_cast<bool>(log)) {
  if (active_) last_ = std::chrono::steady_clock::now();
}

bool ProgressClock::line_due() {
  if (!active_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - last_).count() < PROGRESS_INTERVAL_SECONDS) return false;
  last_ = now;
  return true;
}

}  // namespace jpeg_repair::detail
