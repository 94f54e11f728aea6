// Fuzz target for the entropy-data walks and excluded spans. Besides
// running every operation on hostile bytes (they must never crash or
// throw), it checks the invariants the searches rely on: span lists sorted
// and disjoint, precomputed and one-off answers identical, and walk results
// inside the buffer. A broken invariant aborts, so libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "jpeg_repair/validation.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_span_list(const SpanList& spans, std::int64_t n, bool may_end_past) {
  std::int64_t previous_end = 0;
  for (const Span& span : spans) {
    require(span.start >= previous_end);
    require(span.start < span.end);
    require(may_end_past || span.end <= n);
    previous_end = span.end;
  }
}

std::int64_t pick(const std::uint8_t* data, std::size_t size, std::size_t at, std::int64_t n) {
  if (size < at + 2 || n <= 0) return 0;
  return ((static_cast<std::int64_t>(data[at]) << 8) | data[at + 1]) % (n + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView buffer(data, size);
  const auto n = static_cast<std::int64_t>(size);
  const FfPositions ff = find_ff_positions(buffer);
  for (std::size_t k = 1; k < ff.size(); ++k) require(ff[k - 1] < ff[k]);

  const std::int64_t starts[] = {0, pick(data, size, 0, n), pick(data, size, 2, n), n};
  for (const std::int64_t start : starts) {
    for (const WalkMode mode : {WalkMode::sequential, WalkMode::progressive}) {
      const CleanRun own = scan_clean_run(buffer, start, nullptr, mode);
      const CleanRun shared = scan_clean_run(buffer, start, &ff, mode);
      require(own.length == shared.length && own.ends_at_eoi == shared.ends_at_eoi);
      require(own.length >= 0 && own.length <= n - start);
      const bool clean = scan_ends_cleanly(buffer, start, DEFAULT_MAX_TRAILING_SLACK, nullptr, mode);
      require(clean == scan_ends_cleanly(buffer, start, DEFAULT_MAX_TRAILING_SLACK, &ff, mode));
      // A clean end is reached exactly where the clean run stops at an EOI.
      if (clean) require(own.ends_at_eoi);
    }
  }

  const std::int64_t limit = pick(data, size, 4, n) + 1;
  const SpanList markers = find_marker_spans(buffer, limit);
  check_span_list(markers, n, false);
  const SpanList gaps = find_degenerate_gap_spans(buffer, ff, limit);
  check_span_list(gaps, n, false);
  // The one-off marker test costs time in proportion to the shift, so the
  // agreement is checked on the first shifts, around every span's edges and
  // on a spread of further shifts rather than on all of them.
  const auto agree = [&](std::int64_t shift) {
    if (shift < 0 || shift >= limit) return;
    require(marker_span_excludes(markers, shift) == shift_lands_in_marker(buffer, shift));
    require(gap_span_excludes(gaps, shift) == shift_in_degenerate_gap(buffer, shift, ff));
  };
  for (std::int64_t shift = 0; shift < 64; ++shift) agree(shift);
  for (const SpanList* list : {&markers, &gaps}) {
    for (std::size_t k = 0; k < list->size() && k < 32; ++k) {
      const Span& span = (*list)[k];
      for (const std::int64_t shift : {span.start - 1, span.start, span.start + 1, span.end - 1, span.end})
        agree(shift);
    }
  }
  std::uint64_t spread = 0x9E3779B97F4A7C15ull ^ size;
  for (int k = 0; k < 32; ++k) {
    spread = spread * 6364136223846793005ull + 1442695040888963407ull;
    agree(static_cast<std::int64_t>((spread >> 17) % static_cast<std::uint64_t>(limit)));
  }
  return 0;
}
