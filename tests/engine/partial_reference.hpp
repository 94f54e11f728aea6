// A plain partial-boundary search that follows the documented order of
// checks literally, one candidate at a time, with no shared work between
// candidates: the yardstick the engine's search must agree with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/image.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"

namespace korvel_test {

inline std::optional<std::int64_t> literal_find_partial_shift(
    jpeg_repair::ByteView header, jpeg_repair::ByteView data,
    std::optional<jpeg_repair::SearchRange> range = std::nullopt,
    std::int64_t min_clean_run = jpeg_repair::DEFAULT_MIN_CLEAN_RUN, int top_rows = 64,
    double min_top_std = 12.0) {
  using namespace jpeg_repair;
  using namespace jpeg_repair::detail;
  const auto n = static_cast<std::int64_t>(data.size());
  const std::int64_t lo = range ? range->lo : 0;
  const std::int64_t hi = std::min(range ? range->hi : n, n);
  const FfPositions ff = find_ff_positions(data);
  const SpanList gaps = find_degenerate_gap_spans(data, ff, hi);
  const SpanList markers = find_marker_spans(data, hi);
  const bool progressive = is_progressive_header(header);
  const WalkMode mode = walk_mode_for(header);
  std::optional<JpegLayout> layout;
  struct Tier {
    std::int64_t mcus, bytes;
  };
  std::vector<Tier> tiers;
  if (!progressive) {
    layout = JpegLayout::try_build(header);
    if (layout) {
      const std::int64_t rows = (top_rows + 8 * layout->v_max - 1) / (8 * layout->v_max);
      for (const int m : MCU_TIER_MULTIPLIERS)
        tiers.push_back({std::min(layout->mcus_per_line * rows * m, layout->total_mcus),
                         min_clean_run * m});
    }
  }
  const JpegLayout* layout_ptr = layout ? &*layout : nullptr;
  // The header ends with its SOS segment.
  Bytes own_sos;
  for (std::size_t i = header.size(); i-- > 0;) {
    if (i + 4 > header.size() || header[i] != 0xFF || header[i + 1] != 0xDA) continue;
    if (i + 2 + ((std::size_t{header[i + 2]} << 8) | header[i + 3]) == header.size()) {
      own_sos.assign(header.begin() + static_cast<std::ptrdiff_t>(i), header.end());
      break;
    }
  }
  auto contains = [](ByteView haystack, const Bytes& needle) {
    return !needle.empty() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
               haystack.end();
  };
  auto concat = [&](std::int64_t begin, std::int64_t end) {
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), data.begin() + begin, data.begin() + end);
    return out;
  };
  for (std::int64_t shift = std::max<std::int64_t>(lo, 0); shift < hi; ++shift) {
    // 3. degenerate gap, and the marker span around a surviving SOS
    if (shift_in_degenerate_gap(data, shift, ff, &gaps)) continue;
    if (shift_lands_in_marker(data, shift, &markers)) continue;
    // entropy-coded data never begins with a marker
    if (shift + 1 < n && data[shift] == 0xFF && data[shift + 1] != 0x00 &&
        (data[shift + 1] < 0xD0 || data[shift + 1] > 0xD7))
      continue;
    // 4. clean run, or a whole short scan that walks to its EOI
    const CleanRun run = scan_clean_run(data, shift, &ff, mode);
    const bool short_to_eoi = run.ends_at_eoi && run.length < min_clean_run;
    if (run.length < min_clean_run && !short_to_eoi) continue;
    const std::int64_t stretch_end = short_to_eoi ? shift + run.length + 2 : n;
    // a progressive file never repeats its first scan's SOS
    if (progressive && contains(data.subspan(static_cast<std::size_t>(shift),
                                             static_cast<std::size_t>(run.length)),
                                own_sos))
      continue;
    const ByteView tail = data.subspan(static_cast<std::size_t>(shift));
    const bool exact = judge_scan(header, tail, layout_ptr).exact_fit;
    // a progressive header has no whole-scan verdict to prove a short stretch
    if (short_to_eoi && progressive && !exact) continue;
    // 5. preview decodes. Only its top rows are decoded: steps 6 to 8 measure
    // nothing else, and the codec gives them exactly as a whole decode does
    // (a whole decode per candidate would make the plain search take hours
    // on the thousands of candidates inside a surviving EXIF thumbnail).
    const std::int64_t preview_end =
        progressive ? stretch_end : std::min(shift + min_clean_run, stretch_end);
    const DecodeOutcome preview =
        decode_jpeg(concat(shift, preview_end), DecodeMode::lenient, std::max(top_rows, 1));
    if (!preview || preview.image->empty()) continue;
    // 6.-8. top-row statistics, vetoed only without an exact fit
    if (!exact) {
      const Image gray = to_gray(*preview.image);
      const int rows = std::min(top_rows, gray.height);
      const double sd = stats::image_std(gray, rows);
      if (sd < min_top_std) continue;
      const auto smooth = stats::smoothness(gray, rows);
      if (smooth && *smooth > 0.05) continue;
    }
    // 9. bounded tiers
    bool tiers_pass = true;
    for (const Tier& tier : tiers) {
      const std::int64_t end = std::min(shift + tier.bytes, stretch_end);
      const ByteView prefix = data.subspan(static_cast<std::size_t>(shift),
                                           static_cast<std::size_t>(end - shift));
      if (!huffman_scan_is_valid(header, prefix, tier.mcus, layout_ptr)) {
        tiers_pass = false;
        break;
      }
    }
    if (!tiers_pass) continue;
    // 10. the whole tail
    if (!huffman_scan_is_valid(header, tail, std::nullopt, layout_ptr)) continue;
    return shift;
  }
  return std::nullopt;
}

// find_all_fragments written out over the literal search.
inline std::vector<jpeg_repair::Fragment> literal_find_all_fragments(
    jpeg_repair::ByteView header, jpeg_repair::ByteView data,
    std::int64_t min_clean_run = jpeg_repair::DEFAULT_MIN_CLEAN_RUN) {
  using namespace jpeg_repair;
  std::vector<Fragment> fragments;
  const auto n = static_cast<std::int64_t>(data.size());
  const detail::WalkMode mode = detail::walk_mode_for(header);
  std::int64_t start = 0;
  while (start < n) {
    const auto shift = literal_find_partial_shift(header, data, SearchRange{start, n}, min_clean_run);
    if (!shift) break;
    const detail::CleanRun run = detail::scan_clean_run(data, *shift, nullptr, mode);
    fragments.push_back({*shift, run.length});
    if (run.ends_at_eoi) break;
    start = *shift + run.length + 1;
  }
  return fragments;
}

}  // namespace korvel_test
