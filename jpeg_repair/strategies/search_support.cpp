// The shift searches' shared precomputation and progress clock: the walk
// answers are memoised per 0xFF byte, the spans found once per buffer.
#include "jpeg_repair/strategies/search_support.hpp"

#include <time.h>

#include <algorithm>
#include <optional>
#include <limits>

namespace jpeg_repair::detail {

SearchPrecomputation::SearchPrecomputation(ByteView data, std::int64_t limit,
                                           bool with_marker_spans)
    : data_(data), limit_(std::max<std::int64_t>(0, limit)) {
  ff_positions_ = find_ff_positions(data_);
  if (with_marker_spans) marker_spans_ = find_marker_spans(data_, limit_);
  gap_spans_ = find_degenerate_gap_spans(data_, ff_positions_, limit_);
  repeating_runs_ = find_repeating_run_spans(data_, limit_);
}

bool SearchPrecomputation::in_marker_span(std::int64_t shift) const noexcept {
  return marker_span_excludes(marker_spans_, shift);
}

bool SearchPrecomputation::in_gap_span(std::int64_t shift) const noexcept {
  return gap_span_excludes(gap_spans_, shift);
}

std::string decode_budget_line() {
  return "Stopped searching this file: " + format_thousands(MAX_SEARCH_DECODES) +
         " candidate positions decoded without one that fits, the limit for one file.";
}

std::int64_t picture_budget(std::int64_t file_size) noexcept {
  const std::int64_t size = std::max<std::int64_t>(file_size, 0);
  if (size > (std::numeric_limits<std::int64_t>::max() - PICTURE_BYTES_FLOOR) / PICTURE_BYTES_PER_FILE_BYTE)
    return std::numeric_limits<std::int64_t>::max();
  return size * PICTURE_BYTES_PER_FILE_BYTE + PICTURE_BYTES_FLOOR;
}

std::int64_t declared_picture_bytes(const HeaderInfo& header) noexcept {
  const auto dims = header.dimensions();
  if (!dims) return 0;
  return std::int64_t{std::max(dims->first, 0)} * std::max(dims->second, 0) * 3;
}

bool picture_fits(const HeaderInfo& header, std::int64_t file_size, int copies) noexcept {
  return declared_picture_bytes(header) <= picture_budget(file_size) / std::max(copies, 1);
}

bool coefficients_fit(const HeaderInfo& header, std::int64_t file_size) noexcept {
  const JpegLayout* layout = header.layout();
  if (layout == nullptr) return true;  // nothing can be decoded into coefficients at all
  std::int64_t blocks_per_mcu = 0;
  for (const FrameComponent& c : layout->components) blocks_per_mcu += std::int64_t{c.h} * c.v;
  const std::int64_t budget = picture_budget(file_size);
  // 64 coefficients of 2 bytes per block, the picture and the encoder's copy.
  const std::int64_t per_mcu = blocks_per_mcu * 64 * 2 * 2;
  return layout->total_mcus <= budget / std::max<std::int64_t>(per_mcu, 1);
}

std::string picture_too_large_note(const HeaderInfo& header, std::int64_t file_size) {
  const auto dims = header.dimensions().value_or(std::pair{0, 0});
  return "The picture this header declares (" + format_thousands(dims.first) + " x " +
         format_thousands(dims.second) + " pixels) is far larger than a file of " +
         format_thousands(file_size) +
         " bytes could fill, and holding it would take more memory than any real photo of this "
         "size needs, so it was not decoded.";
}

bool SearchPrecomputation::take_decode() noexcept {
  if (decodes_left_ <= 0) {
    decode_refused_ = true;
    return false;
  }
  --decodes_left_;
  return true;
}

bool SearchPrecomputation::in_repeating_run(std::int64_t shift) const noexcept {
  return gap_span_excludes(repeating_runs_, shift);
}

std::int64_t SearchPrecomputation::next_outside_runs(std::int64_t shift) const noexcept {
  // The end of the span (sorted, disjoint) that holds the shift, if any.
  const auto end_of_holder = [](const SpanList& spans, std::int64_t at) -> std::optional<std::int64_t> {
    const auto after = std::upper_bound(spans.begin(), spans.end(), at,
                                        [](std::int64_t v, const Span& span) { return v < span.start; });
    if (after == spans.begin() || at >= (after - 1)->end) return std::nullopt;
    return (after - 1)->end;
  };
  // Each jump lands at a span's end; a span of the other list may hold
  // that shift, so look again until neither does.
  for (;;) {
    if (const auto end = end_of_holder(gap_spans_, shift)) {
      shift = *end;
    } else if (const auto run_end = end_of_holder(repeating_runs_, shift)) {
      shift = *run_end;
    } else {
      return shift;
    }
  }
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

bool SearchPrecomputation::passes_walk_filters(std::int64_t shift, WalkMode mode) {
  if (shift < 0 || shift >= limit_) return false;
  WalkFilters& f = walk_filters_[mode == WalkMode::progressive ? 1 : 0];
  if (shift >= f.filled) fill_walk_filters(f, std::min(limit_, shift + 4096), mode);
  return (f.bits[static_cast<std::size_t>(shift >> 6)] >> (shift & 63)) & 1;
}

// The shifts [f.filled, to) in ascending order, each span list and the
// 0xFF positions stepped through once.
void SearchPrecomputation::fill_walk_filters(WalkFilters& f, std::int64_t to, WalkMode mode) {
  if (f.bits.empty()) f.bits.assign(static_cast<std::size_t>(limit_ / 64 + 1), 0);
  auto& memo = ends_cleanly_[mode == WalkMode::progressive ? 1 : 0];
  if (memo.empty()) memo.assign(ff_positions_.size() + 1, 0);
  for (std::int64_t shift = f.filled; shift < to; ++shift) {
    while (f.marker < marker_spans_.size() && marker_spans_[f.marker].start <= shift) ++f.marker;
    while (f.gap < gap_spans_.size() && gap_spans_[f.gap].start <= shift) ++f.gap;
    while (f.repeat < repeating_runs_.size() && repeating_runs_[f.repeat].start <= shift) ++f.repeat;
    while (f.ff < ff_positions_.size() && ff_positions_[f.ff] < shift) ++f.ff;
    if (f.marker > 0) {
      const Span& span = marker_spans_[f.marker - 1];
      if (span.start < shift && shift < span.end) continue;
    }
    // A gap or a run is refused as a whole (the loop's step lands on its end).
    if (f.gap > 0 && shift < gap_spans_[f.gap - 1].end) {
      shift = std::min(to, gap_spans_[f.gap - 1].end) - 1;
      continue;
    }
    if (f.repeat > 0 && shift < repeating_runs_[f.repeat - 1].end) {
      shift = std::min(to, repeating_runs_[f.repeat - 1].end) - 1;
      continue;
    }
    if (mode == WalkMode::progressive && begins_with_segment_marker(data_, shift)) continue;
    std::uint8_t& answer = memo[f.ff];
    if (answer == 0) {
      answer = detail::scan_ends_cleanly(data_, shift, DEFAULT_MAX_TRAILING_SLACK, &ff_positions_, mode) ? 1 : 2;
    }
    if (answer == 1) f.bits[static_cast<std::size_t>(shift >> 6)] |= std::uint64_t{1} << (shift & 63);
  }
  f.filled = to;
}

namespace {

// The clock is read once per candidate, a few hundred thousand times in a
// long search: the coarse clock (the time of the last tick, a few
// milliseconds old) costs a memory read where the precise one reads the
// processor's counter, and a 2-second interval needs no better.
double coarse_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

ProgressClock::ProgressClock(const LogFn& log) : active_(static_cast<bool>(log)) {
  if (active_) last_ = coarse_seconds();
}

bool ProgressClock::line_due() {
  if (!active_) return false;
  const double now = coarse_seconds();
  if (now - last_ < PROGRESS_INTERVAL_SECONDS) return false;
  last_ = now;
  return true;
}

}  // namespace jpeg_repair::detail
