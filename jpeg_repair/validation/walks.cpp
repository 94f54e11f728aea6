// The entropy-data walks: one walk over the listed 0xFF offsets serves the
// test for a clean end at EOI and the length of a clean stretch; marker
// segments and degenerate gaps are found once per buffer and looked up by
// binary search.
#include "jpeg_repair/validation/walks.hpp"

#include <algorithm>
#include <cstring>


namespace jpeg_repair::detail {
namespace {

constexpr std::uint8_t MARKER_PREFIX = 0xFF;
constexpr std::uint8_t CODE_EOI = 0xD9;
constexpr std::uint8_t CODE_SOS = 0xDA;

std::int64_t size_of(ByteView buffer) noexcept { return static_cast<std::int64_t>(buffer.size()); }

// Inside entropy-coded data an 0xFF may only be followed by a stuffed zero or
// a restart marker; restart numbering is not checked because damaged files
// and some encoders do not keep it.
bool continues_entropy_data(std::uint8_t code) noexcept {
  return code == 0x00 || (code >= 0xD0 && code <= 0xD7);
}

std::int64_t read_length(ByteView buffer, std::int64_t at) noexcept {
  return (static_cast<std::int64_t>(buffer[static_cast<std::size_t>(at)]) << 8) |
         static_cast<std::int64_t>(buffer[static_cast<std::size_t>(at) + 1]);
}

// End (exclusive) of the segment whose 0xFF is at `p`, when its length field
// is present, counts at least itself and the segment fits in the buffer.
std::optional<std::int64_t> segment_end_within(ByteView buffer, std::int64_t p) noexcept {
  const std::int64_t n = size_of(buffer);
  if (p + 4 > n) return std::nullopt;
  const std::int64_t length = read_length(buffer, p + 2);
  if (length < 2) return std::nullopt;
  const std::int64_t end = p + 2 + length;
  if (end > n) return std::nullopt;
  return end;
}

bool all_zero(ByteView bytes) noexcept {
  // OR-reduce in blocks: the inner loop vectorises, and non-zero content
  // (the common case for anything but padding) is noticed after one block.
  constexpr std::size_t block = 256;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t stop = std::min(bytes.size(), i + block);
    std::uint8_t acc = 0;
    for (std::size_t k = i; k < stop; ++k) acc = static_cast<std::uint8_t>(acc | bytes[k]);
    if (acc != 0) return false;
    i = stop;
  }
  return true;
}

// Where one walk over the FF-position list stopped.
struct WalkStop {
  enum Kind { ran_out, last_byte, eoi, other_marker } kind = ran_out;
  std::int64_t position = 0;  // offset of the 0xFF that stopped the walk
  std::size_t index = 0;      // its index in the FF-position list
};

// The single walk shared by every entropy-data test. It only visits listed
// 0xFF offsets, so bytes between them are never read, however far apart
// they lie; stepping over a segment costs one binary search.
WalkStop walk(ByteView buffer, std::int64_t start, const FfPositions& ff, WalkMode mode) noexcept {
  const std::int64_t n = size_of(buffer);
  std::size_t i = static_cast<std::size_t>(std::lower_bound(ff.begin(), ff.end(), start) - ff.begin());
  while (i < ff.size()) {
    const std::int64_t p = ff[i];
    if (p >= n - 1) return {WalkStop::last_byte, p, i};
    const std::uint8_t code = buffer[static_cast<std::size_t>(p) + 1];
    if (continues_entropy_data(code)) {
      ++i;
      continue;
    }
    if (code == CODE_EOI) return {WalkStop::eoi, p, i};
    if (mode == WalkMode::progressive && may_stand_between_scans(code)) {
      if (const auto end = segment_end_within(buffer, p)) {
        i = static_cast<std::size_t>(std::lower_bound(ff.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                      ff.end(), *end) -
                                     ff.begin());
        continue;
      }
    }
    return {WalkStop::other_marker, p, i};
  }
  return {WalkStop::ran_out, n, ff.size()};
}

// Runs `body` with the caller's FF-position list, or with one built here.
template <typename Body>
auto with_ff_positions(ByteView buffer, const FfPositions* ff_positions, Body&& body) noexcept {
  if (ff_positions != nullptr) return body(*ff_positions);
  const FfPositions own = find_ff_positions(buffer);
  return body(own);
}

// A marker segment is believed only when it could belong to a real header:
// an SOS whose length matches its component count, or a segment followed
// directly by the next marker. Random damage passes the bare length test
// about once in ten thousand bytes, and such a span would hide the genuine
// segments (and the true shift) it swallows.
bool plausible_segment(ByteView buffer, std::int64_t start, std::uint8_t code,
                       std::int64_t length, std::int64_t end) noexcept {
  if (code == CODE_SOS) {
    if (length < 3) return false;
    const int count = buffer[static_cast<std::size_t>(start) + 4];
    return count >= 1 && count <= 4 && length == 6 + 2 * static_cast<std::int64_t>(count);
  }
  return end < size_of(buffer) && buffer[static_cast<std::size_t>(end)] == MARKER_PREFIX;
}

// The last span whose start is at or before `shift`.
const Span* last_span_starting_at_or_before(const SpanList& spans, std::int64_t shift) noexcept {
  const auto it = std::upper_bound(spans.begin(), spans.end(), shift,
                                   [](std::int64_t s, const Span& span) { return s < span.start; });
  if (it == spans.begin()) return nullptr;
  return &*(it - 1);
}

}  // namespace

bool may_stand_between_scans(std::uint8_t code) noexcept {
  switch (code) {
    case 0xC4:  // DHT
    case 0xDA:  // SOS
    case 0xDB:  // DQT
    case 0xDC:  // DNL
    case 0xDD:  // DRI
    case 0xFE:  // COM
      return true;
    default:
      return false;
  }
}

WalkMode walk_mode_for(const HeaderInfo& header) {
  return header.progressive() ? WalkMode::progressive : WalkMode::sequential;
}

WalkMode walk_mode_for(ByteView header) {
  try {
    return walk_mode_for(HeaderInfo(header));
  } catch (...) {
    return WalkMode::sequential;
  }
}

FfPositions find_ff_positions(ByteView buffer) {
  FfPositions positions;
  const std::uint8_t* const begin = buffer.data();
  const std::uint8_t* const end = begin + buffer.size();
  const std::uint8_t* at = begin;
  while (at < end) {
    const void* hit = std::memchr(at, MARKER_PREFIX, static_cast<std::size_t>(end - at));
    if (hit == nullptr) break;
    const auto* ff = static_cast<const std::uint8_t*>(hit);
    positions.push_back(static_cast<std::int64_t>(ff - begin));
    at = ff + 1;
  }
  return positions;
}

bool scan_ends_cleanly(ByteView buffer, std::int64_t start, std::int64_t max_trailing_slack,
                       const FfPositions* ff_positions, WalkMode mode) noexcept {
  const std::int64_t n = size_of(buffer);
  if (start < 0 || start > n) return false;
  return with_ff_positions(buffer, ff_positions, [&](const FfPositions& ff) {
    const WalkStop stop = walk(buffer, start, ff, mode);
    if (stop.kind != WalkStop::eoi) return false;
    const std::int64_t trailing = n - stop.position - 2;
    if (trailing <= max_trailing_slack) return true;
    // Cameras pad some files with zeros after the EOI up to a block size;
    // such padding says nothing against the scan. Any other trailing byte
    // counts, and a listed 0xFF after the EOI settles that without a scan.
    if (stop.index + 1 < ff.size() && ff[stop.index + 1] < n) return false;
    const bool padding_only =
        all_zero(buffer.subspan(static_cast<std::size_t>(stop.position) + 2));
    return padding_only && 0 <= max_trailing_slack;
  });
}

CleanRun scan_clean_run(ByteView buffer, std::int64_t start, const FfPositions* ff_positions,
                        WalkMode mode) noexcept {
  const std::int64_t n = size_of(buffer);
  if (start < 0 || start > n) return {};
  return with_ff_positions(buffer, ff_positions, [&](const FfPositions& ff) {
    const WalkStop stop = walk(buffer, start, ff, mode);
    switch (stop.kind) {
      case WalkStop::eoi:
        return CleanRun{stop.position - start, true};
      case WalkStop::other_marker:
        return CleanRun{stop.position - start, false};
      case WalkStop::last_byte:  // a lone 0xFF as the last byte still counts as clean
      case WalkStop::ran_out:
        break;
    }
    return CleanRun{n - start, false};
  });
}

std::int64_t scan_clean_run_length(ByteView buffer, std::int64_t start,
                                   const FfPositions* ff_positions, WalkMode mode) noexcept {
  return scan_clean_run(buffer, start, ff_positions, mode).length;
}

SpanList find_marker_spans(ByteView buffer, std::int64_t limit) noexcept {
  SpanList spans;
  const std::int64_t n = size_of(buffer);
  const std::int64_t window = std::clamp<std::int64_t>(limit, 0, n);
  const std::uint8_t* const data = buffer.data();
  std::int64_t position = 0;
  while (position < window) {
    const void* hit = std::memchr(data + position, MARKER_PREFIX,
                                  static_cast<std::size_t>(window - position));
    if (hit == nullptr) break;
    const std::int64_t i = static_cast<const std::uint8_t*>(hit) - data;
    if (i + 1 >= window) break;  // the marker's code would lie outside the window
    const std::uint8_t code = data[i + 1];
    position = i + 2;
    // 0x00-0xBF: stuffing, TEM or no marker; 0xD0-0xD9: RSTn, SOI, EOI,
    // which carry no length. Everything else (0xFF included) may be a
    // length-prefixed segment.
    if (code <= 0xBF || (code >= 0xD0 && code <= 0xD9)) continue;
    if (i + 4 > n) continue;
    const std::int64_t length = read_length(buffer, i + 2);
    const std::int64_t end = i + 2 + length;
    if (end > n || length > MAX_PLAUSIBLE_MARKER_SPAN) continue;
    if (!plausible_segment(buffer, i, code, length, end)) continue;
    spans.push_back({i, end});
    position = end;  // bytes inside a recorded segment are never marker starts
  }
  return spans;
}

bool shift_lands_in_marker(ByteView buffer, std::int64_t shift, const SpanList* spans) noexcept {
  if (shift < 0) return false;
  if (spans != nullptr) return marker_span_excludes(*spans, shift);
  // A window ending just after the shift's byte finds every segment that
  // begins before the shift, including one whose 0xFF directly precedes it.
  const std::int64_t limit = std::min(shift, size_of(buffer)) + 1;
  return marker_span_excludes(find_marker_spans(buffer, limit), shift);
}

bool is_degenerate_run(ByteView region) noexcept {
  if (region.empty()) return false;
  const std::uint8_t first = region.front();
  const auto count = std::count(region.begin(), region.end(), first);
  return static_cast<double>(count) >
         DEGENERATE_GAP_DOMINANT_FRACTION * static_cast<double>(region.size());
}

SpanList find_degenerate_gap_spans(ByteView buffer, const FfPositions& ff_positions,
                                   std::int64_t limit) noexcept {
  SpanList spans;
  const std::int64_t n = size_of(buffer);
  std::int64_t gap_start = 0;
  for (const std::int64_t p : ff_positions) {
    if (gap_start >= limit) break;
    if (p > n || p < gap_start) break;  // a list that does not belong to this buffer
    const std::int64_t length = p - gap_start;
    if (length > DEGENERATE_GAP_MIN_LEN &&
        is_degenerate_run(buffer.subspan(static_cast<std::size_t>(gap_start),
                                         static_cast<std::size_t>(length)))) {
      spans.push_back({gap_start, p});
    }
    gap_start = p + 1;
  }
  return spans;
}

SpanList find_repeating_run_spans(ByteView buffer, std::int64_t limit) {
  SpanList found;
  const std::int64_t n = size_of(buffer);
  const std::uint8_t* bytes = buffer.data();
  // A run of at least 128 bytes holds a whole 64-byte block at a multiple of
  // 64, so only blocks are tested (one word each, in data that does not
  // repeat), and a block that repeats throughout is grown into its run.
  static_assert(REPEATING_RUN_MIN_LEN >= 2 * 64);
  constexpr std::int64_t BLOCK = 64;
  auto word_repeats = [&](std::int64_t at, std::int64_t period) {
    std::uint64_t here = 0;
    std::uint64_t before = 0;
    std::memcpy(&here, bytes + at, 8);
    std::memcpy(&before, bytes + at - period, 8);
    return here == before;
  };
  for (std::int64_t period = 1; period <= REPEATING_RUN_MAX_PERIOD; ++period) {
    std::int64_t resume = 0;  // blocks before it lie in a run already found
    for (std::int64_t block = BLOCK; block + BLOCK <= n; block += BLOCK) {
      if (block < resume || !word_repeats(block, period)) continue;
      bool whole = true;
      for (std::int64_t w = 8; w < BLOCK && whole; w += 8) whole = word_repeats(block + w, period);
      if (!whole) continue;
      // bytes[j] == bytes[j - period] for every j in [lo, hi): the run is
      // [lo - period, hi).
      std::int64_t lo = block;
      while (lo - 1 >= period && bytes[lo - 1] == bytes[lo - 1 - period]) --lo;
      std::int64_t hi = block + BLOCK;
      while (hi + 8 <= n && word_repeats(hi, period)) hi += 8;
      while (hi < n && bytes[hi] == bytes[hi - period]) ++hi;
      const std::int64_t start = lo - period;
      if (hi - start >= REPEATING_RUN_MIN_LEN && start < limit)
        found.push_back({start + period, hi - REPEATING_RUN_KEPT_TAIL});
      resume = hi;
    }
  }
  std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  SpanList merged;
  for (const Span& span : found) {
    if (span.start >= span.end) continue;
    if (!merged.empty() && span.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

bool shift_in_degenerate_gap(ByteView buffer, std::int64_t shift, const FfPositions& ff_positions,
                             const SpanList* spans, std::optional<std::int64_t> limit) noexcept {
  if (shift < 0) return false;
  if (spans != nullptr) return gap_span_excludes(*spans, shift);
  const std::int64_t n = size_of(buffer);
  if (shift >= n) return false;  // every gap ends at an 0xFF inside the buffer
  // Only the gap around the shift can hold it; gaps are recorded exactly
  // when they start before the limit, which defaults to covering every gap
  // that starts at or before the shift.
  const std::int64_t effective_limit = limit.value_or(shift + 1);
  const auto next = std::upper_bound(ff_positions.begin(), ff_positions.end(), shift);
  if (next == ff_positions.end()) return false;  // bytes after the last 0xFF are never a gap
  const std::int64_t gap_end = *next;
  if (next != ff_positions.begin() && *(next - 1) == shift) return false;  // on an 0xFF
  const std::int64_t gap_start = next == ff_positions.begin() ? 0 : *(next - 1) + 1;
  if (gap_start >= effective_limit || gap_end > n) return false;
  const std::int64_t length = gap_end - gap_start;
  return length > DEGENERATE_GAP_MIN_LEN &&
         is_degenerate_run(buffer.subspan(static_cast<std::size_t>(gap_start),
                                          static_cast<std::size_t>(length)));
}

bool marker_span_excludes(const SpanList& spans, std::int64_t shift) noexcept {
  const Span* span = last_span_starting_at_or_before(spans, shift);
  return span != nullptr && span->start < shift && shift < span->end;
}

bool gap_span_excludes(const SpanList& spans, std::int64_t shift) noexcept {
  const Span* span = last_span_starting_at_or_before(spans, shift);
  return span != nullptr && span->start <= shift && shift < span->end;
}


}  // namespace jpeg_repair::detail
