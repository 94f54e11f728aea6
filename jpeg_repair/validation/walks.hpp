// Entropy-data walks and excluded spans: the byte-stuffing walk from a
// candidate start to a genuine EOI, how far a clean stretch reaches, the
// marker segments and degenerate zero-fill gaps in which no scan can start,
// and the lookups over those spans. These tests read nothing but the 0xFF
// bytes of the data, so they are the cheap first filters of every search.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

inline constexpr std::int64_t MAX_PLAUSIBLE_MARKER_SPAN = 8192;
inline constexpr std::int64_t DEGENERATE_GAP_MIN_LEN = 4096;
inline constexpr double DEGENERATE_GAP_DOMINANT_FRACTION = 0.5;
inline constexpr std::int64_t DEFAULT_MAX_TRAILING_SLACK = 1024;

// A progressive file holds several scans with table and scan segments between
// them; in progressive mode the walks step over those segments (DHT, SOS,
// DRI, DQT, COM, DNL) by their declared length instead of stopping there.
enum class WalkMode { sequential, progressive };
WalkMode walk_mode_for(const HeaderInfo& header);  // progressive exactly when the header is
WalkMode walk_mode_for(ByteView header);

// Segments that a progressive file may place between its scans: new Huffman
// or quantisation tables, a restart interval, a comment, the next scan's
// header, or a DNL after a scan.
bool may_stand_between_scans(std::uint8_t code) noexcept;

using FfPositions = std::vector<std::int64_t>;

struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  friend bool operator==(const Span&, const Span&) = default;
};
using SpanList = std::vector<Span>;

FfPositions find_ff_positions(ByteView buffer);

// Walk from `start` to a genuine EOI with at most `max_trailing_slack` bytes
// after it; trailing bytes that are all zero (camera padding) do not count.
bool scan_ends_cleanly(ByteView buffer, std::int64_t start = 0,
                       std::int64_t max_trailing_slack = DEFAULT_MAX_TRAILING_SLACK,
                       const FfPositions* ff_positions = nullptr,
                       WalkMode mode = WalkMode::sequential) noexcept;

// How far the walk gets, and whether it stopped at an EOI marker.
struct CleanRun {
  std::int64_t length = 0;
  bool ends_at_eoi = false;
};
CleanRun scan_clean_run(ByteView buffer, std::int64_t start,
                        const FfPositions* ff_positions = nullptr,
                        WalkMode mode = WalkMode::sequential) noexcept;
std::int64_t scan_clean_run_length(ByteView buffer, std::int64_t start,
                                   const FfPositions* ff_positions = nullptr,
                                   WalkMode mode = WalkMode::sequential) noexcept;

// Plausible marker segments that begin before `limit`: a well-formed SOS, or
// any other segment whose end is followed by an 0xFF byte.
SpanList find_marker_spans(ByteView buffer, std::int64_t limit) noexcept;
bool shift_lands_in_marker(ByteView buffer, std::int64_t shift,
                           const SpanList* spans = nullptr) noexcept;

bool is_degenerate_run(ByteView region) noexcept;
SpanList find_degenerate_gap_spans(ByteView buffer, const FfPositions& ff_positions,
                                   std::int64_t limit) noexcept;
bool shift_in_degenerate_gap(ByteView buffer, std::int64_t shift,
                             const FfPositions& ff_positions,
                             const SpanList* spans = nullptr,
                             std::optional<std::int64_t> limit = std::nullopt) noexcept;

// Repeating runs: a stretch of at least REPEATING_RUN_MIN_LEN bytes that
// repeats with a period of at most REPEATING_RUN_MAX_PERIOD bytes (zero
// fill, a wiped or unwritten stretch, padding, a fill pattern such as
// DE AD BE EF). A start inside such a run differs from the start one period
// earlier only by one more period of the same bytes in front, so the run's
// first period stands for all of its starts; its last
// REPEATING_RUN_KEPT_TAIL bytes stay candidates too, for a scan whose first
// bytes happen to continue the fill before it. A genuine scan start never
// lies deeper inside such a run: entropy-coded data repeats only over a
// flat area of the picture, and a scan starts with its first MCU. The spans
// returned cover the rest of every run that begins before `limit`, sorted
// and merged.
inline constexpr std::int64_t REPEATING_RUN_MIN_LEN = 128;
inline constexpr std::int64_t REPEATING_RUN_MAX_PERIOD = 8;
inline constexpr std::int64_t REPEATING_RUN_KEPT_TAIL = 8;
SpanList find_repeating_run_spans(ByteView buffer, std::int64_t limit);

// Entropy-coded data never begins with a marker: an 0xFF at the candidate
// followed by anything but a stuffed zero or a restart code opens a segment.
// The sequential walk fails such a candidate at once; the progressive walk
// steps over the segments that stand between scans, so a candidate on the
// 0xFF of a surviving DHT, DQT or SOS of the damaged header would walk to the
// EOI and decode the picture (the codec reads those segments again). Under a
// progressive header such a candidate is therefore never a scan start.
// Inline: the searches ask it for every candidate shift.
inline bool begins_with_segment_marker(ByteView data, std::int64_t shift) noexcept {
  if (shift < 0) return false;
  const auto at = static_cast<std::size_t>(shift);
  if (at + 1 >= data.size() || data[at] != 0xFF) return false;
  const std::uint8_t code = data[at + 1];
  return code != 0x00 && (code < 0xD0 || code > 0xD7);
}

// Span lookups by binary search over a sorted, non-overlapping list.
bool marker_span_excludes(const SpanList& spans, std::int64_t shift) noexcept;  // start < s < end
bool gap_span_excludes(const SpanList& spans, std::int64_t shift) noexcept;     // start <= s < end

}  // namespace jpeg_repair::detail
