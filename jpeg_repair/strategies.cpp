// Repair strategies: the full-repair search and height sweep, the partial-
// boundary search, fragment recovery, single-file repair and camera RAW
// preview recovery.
#include "jpeg_repair/strategies.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"

namespace jpeg_repair {

// ===== Full-repair shift search and height sweep ===========================
//
// Candidates are tried in ascending order and the first that passes every
// filter wins; the earliest is the genuine start, since a few bytes later a
// decode can fall into step with the true one. All filters are pure, so they
// run cheapest first: span lookups, the walk to EOI (answered once per 0xFF
// byte), the Huffman verdict with its exact fit (shared work between
// candidates in ScanJudge), and only then the strict decode and, when the
// scan does not fit exactly, the photo statistics over that decode's image.

namespace detail {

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

}  // namespace detail

namespace {

// The checks after the walk for one header: the Huffman verdict and exact
// fit first (a wrong candidate fails within a few hundred codes, or at the
// first MCU where its decode falls into step with one already decoded), then
// the strict decode, then the statistics, which an exact fit overrides. The
// layout and the judge are built on the first candidate that walks cleanly.
//
// That first candidate is, after damage confined to the header, the answer
// itself, and it pays both a whole-scan Huffman decode and a whole strict
// decode. Both are pure, so its strict decode runs on a second thread while
// the verdict is worked out here; should the verdict reject it, the decode is
// simply left to finish and is collected when the search ends. Later
// candidates decode only after a favourable verdict.
class CandidateChecks {
 public:
  CandidateChecks(ByteView header, ByteView data) : header_(header), data_(data) {}
  CandidateChecks(const CandidateChecks&) = delete;
  CandidateChecks& operator=(const CandidateChecks&) = delete;
  ~CandidateChecks() {
    if (abandoned_.valid()) abandoned_.wait();
  }

  bool accept(std::int64_t shift) noexcept {
    try {
      std::future<DecodeOutcome> early = decode_first_candidate_early(shift);
      const detail::ScanVerdict verdict = scan_verdict(shift);
      if (!verdict.valid) {
        if (early.valid()) abandoned_ = std::move(early);
        return false;
      }
      const DecodeOutcome decoded =
          early.valid() ? early.get() : strict_decode(detail::candidate_bytes(header_, data_, shift));
      if (!decoded.image || decoded.image->empty()) return false;
      return verdict.exact_fit || detail::image_looks_like_photo(*decoded.image);
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  static DecodeOutcome strict_decode(const Bytes& candidate) noexcept {
    return decode_jpeg(candidate, DecodeMode::strict);
  }

  std::future<DecodeOutcome> decode_first_candidate_early(std::int64_t shift) {
    if (decoded_early_) return {};
    decoded_early_ = true;
    try {
      return std::async(std::launch::async,
                        [candidate = detail::candidate_bytes(header_, data_, shift)] {
                          return strict_decode(candidate);
                        });
    } catch (const std::system_error&) {
      return {};  // no second thread: the decode runs after the verdict
    }
  }

  detail::ScanVerdict scan_verdict(std::int64_t shift) {
    if (!prepared_) {
      prepared_ = true;
      layout_ = detail::JpegLayout::try_build(header_);
      try {
        judge_ = std::make_unique<detail::ScanJudge>(header_, layout_ ? &*layout_ : nullptr,
                                                     data_);
      } catch (const std::exception&) {
        judge_.reset();
      }
    }
    if (judge_) return judge_->judge(shift);
    return detail::judge_scan(header_, data_.subspan(static_cast<std::size_t>(shift)),
                              layout_ ? &*layout_ : nullptr);
  }

  ByteView header_;
  ByteView data_;
  bool prepared_ = false;
  std::optional<detail::JpegLayout> layout_;
  std::unique_ptr<detail::ScanJudge> judge_;
  bool decoded_early_ = false;
  std::future<DecodeOutcome> abandoned_;
};

// Entropy-coded data never begins with a marker: an 0xFF at the candidate
// followed by anything but a stuffed zero or a restart code opens a segment.
// The sequential walk fails such a candidate at once; the progressive walk
// steps over the segments that stand between scans, so a candidate on the
// 0xFF of a surviving DHT, DQT or SOS of the damaged header would walk to the
// EOI and decode the picture (the codec reads those segments again), winning
// the ascending order ahead of the real first scan byte behind them.
bool begins_with_segment_marker(ByteView data, std::int64_t shift) noexcept {
  const auto at = static_cast<std::size_t>(shift);
  if (at + 1 >= data.size() || data[at] != 0xFF) return false;
  const std::uint8_t code = data[at + 1];
  return code != 0x00 && (code < 0xD0 || code > 0xD7);
}

detail::WalkMode walk_mode_of(ByteView header) noexcept {
  try {
    return detail::walk_mode_for(header);
  } catch (const std::exception&) {
    return detail::WalkMode::sequential;
  }
}

// Offset number `index` of the sweep: 0, +step, -step, +2 step, -2 step, ...
std::int64_t height_offset_at(std::int64_t index, int height_step) {
  if (index == 0) return 0;
  const std::int64_t k = (index + 1) / 2;
  return (index % 2 == 1 ? k : -k) * height_step;
}

std::string signed_decimal(std::int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%+lld", static_cast<long long>(value));
  return text;
}

}  // namespace

namespace detail {

std::optional<std::int64_t> find_best_shift_in(ByteView reference_header,
                                               SearchPrecomputation& pre, const LogFn& log,
                                               const StopFlag& stop_flag) {
  const std::int64_t limit = pre.limit();
  if (limit <= 0) return std::nullopt;
  const WalkMode mode = walk_mode_of(reference_header);
  CandidateChecks checks(reference_header, pre.data());
  ProgressClock clock(log);
  for (std::int64_t shift = 0; shift < limit; ++shift) {
    if (stop_flag && stop_flag()) return std::nullopt;
    if (clock.line_due()) {
      log("Still searching... checked " + format_thousands(shift) + " of " +
          format_thousands(limit) + " possible positions");
    }
    if (pre.in_marker_span(shift)) continue;
    if (pre.in_gap_span(shift)) continue;
    if (mode == WalkMode::progressive && begins_with_segment_marker(pre.data(), shift)) continue;
    if (!pre.scan_ends_cleanly(shift, mode)) continue;
    if (!checks.accept(shift)) continue;
    if (log) log("Found working shift: " + format_thousands(shift) + " byte(s)");
    return shift;
  }
  return std::nullopt;
}

std::vector<std::int64_t> height_offsets(int height_step, int max_height_attempts) {
  std::vector<std::int64_t> offsets;
  const std::int64_t count = std::max(1, max_height_attempts);
  for (std::int64_t i = 0; i < count; ++i) offsets.push_back(height_offset_at(i, height_step));
  return offsets;
}

SweepResult find_best_shift_with_height_sweep_in(ByteView reference_header,
                                                 SearchPrecomputation& pre, int height_step,
                                                 int max_height_attempts, const LogFn& log,
                                                 const StopFlag& stop_flag) {
  Bytes given(reference_header.begin(), reference_header.end());
  std::optional<std::pair<int, int>> dimensions;
  try {
    dimensions = header_dimensions(reference_header);
  } catch (const std::exception&) {
    dimensions.reset();
  }
  if (!dimensions) return {find_best_shift_in(reference_header, pre, log, stop_flag), given};

  const std::int64_t base_height = dimensions->second;
  // Offsets are produced one at a time: a huge attempt count must not
  // allocate, and the sweep ends anyway at the first height past 65535.
  const std::int64_t attempts = std::max(1, max_height_attempts);
  for (std::int64_t i = 0; i < attempts; ++i) {
    const std::int64_t offset = height_offset_at(i, height_step);
    const std::int64_t height = base_height + offset;
    if (height <= 0) continue;
    if (stop_flag && stop_flag()) return {std::nullopt, given};
    Bytes trial;
    if (offset != 0) {
      if (log) {
        log("No working shift at height " + std::to_string(base_height) + " -- trying " +
            std::to_string(height) + " (" + signed_decimal(offset) + "px) instead...");
      }
      try {
        trial = with_height(reference_header, height);
      } catch (const std::exception&) {
        return {std::nullopt, given};
      }
    }
    const ByteView trial_header = offset != 0 ? ByteView(trial) : reference_header;
    if (const auto shift = find_best_shift_in(trial_header, pre, log, stop_flag)) {
      return {shift, offset != 0 ? std::move(trial) : std::move(given)};
    }
  }
  return {std::nullopt, given};
}

}  // namespace detail

std::optional<std::int64_t> find_best_shift(ByteView reference_header, ByteView corrupted,
                                            std::int64_t max_shift, const LogFn& log,
                                            const StopFlag& stop_flag) {
  const std::int64_t limit =
      std::min<std::int64_t>(max_shift, static_cast<std::int64_t>(corrupted.size()));
  if (limit <= 0) return std::nullopt;
  detail::SearchPrecomputation pre(corrupted, limit);
  return detail::find_best_shift_in(reference_header, pre, log, stop_flag);
}

SweepResult find_best_shift_with_height_sweep(ByteView reference_header, ByteView corrupted,
                                              int height_step, int max_height_attempts,
                                              std::int64_t max_shift, const LogFn& log,
                                              const StopFlag& stop_flag) {
  const std::int64_t limit =
      std::min<std::int64_t>(max_shift, static_cast<std::int64_t>(corrupted.size()));
  detail::SearchPrecomputation pre(corrupted, limit <= 0 ? 0 : limit);
  return detail::find_best_shift_with_height_sweep_in(reference_header, pre, height_step,
                                                      max_height_attempts, log, stop_flag);
}

// ===== Partial-boundary search and partial save ============================

namespace {

// A real photograph's top rows change brightness gradually; a decode out of
// step with the data, or made with the wrong width, jumps about.
constexpr double PARTIAL_MAX_ROW_SMOOTHNESS = 0.05;

// a * b for a >= 0, b >= 0, clamped instead of overflowing.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  if (a > std::numeric_limits<std::int64_t>::max() / b) return std::numeric_limits<std::int64_t>::max();
  return a * b;
}

// The header followed by data[begin, end).
Bytes header_plus(ByteView header, ByteView data, std::int64_t begin, std::int64_t end) {
  Bytes out;
  out.reserve(header.size() + static_cast<std::size_t>(end - begin));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin() + begin, data.begin() + end);
  return out;
}

struct McuTier {
  std::int64_t mcu_cap = 0;
  std::int64_t byte_cap = 0;
};

// Everything the partial-boundary search derives from the header and the
// data alone. One instance answers any number of windows of the same data
// with the answers a fresh search of each window would give, because none
// of it depends on the window (the span lists are built up to the data's
// end, which agrees with a shorter limit for every shift below it).
class PartialSearch {
 public:
  PartialSearch(ByteView header, ByteView data, std::int64_t limit, std::int64_t min_clean_run,
                int top_rows)
      : header_(header),
        data_(data),
        min_clean_run_(min_clean_run),
        top_rows_(top_rows),
        progressive_(detail::is_progressive_header(header)),
        mode_(progressive_ ? detail::WalkMode::progressive : detail::WalkMode::sequential),
        pre_(data, limit) {
    if (!progressive_) {
      layout_ = detail::JpegLayout::try_build(header);
      if (layout_ && layout_->v_max > 0) {
        const std::int64_t rows_per_mcu = 8 * std::int64_t{layout_->v_max};
        const std::int64_t mcu_rows = top_rows > 0 ? (top_rows + rows_per_mcu - 1) / rows_per_mcu : 0;
        const std::int64_t base = saturating_mul(layout_->mcus_per_line, mcu_rows);
        for (const int m : detail::MCU_TIER_MULTIPLIERS)
          tiers_.push_back({std::min(saturating_mul(base, m), layout_->total_mcus),
                            saturating_mul(min_clean_run, m)});
      }
    }
  }

  // How far the walk from `shift` gets, and whether it stopped at an EOI
  // marker (the only stop whose 0xFF is followed by 0xD9).
  detail::CleanRun walk(std::int64_t shift) {
    const std::int64_t length = pre_.clean_run_length(shift, mode_);
    const std::int64_t stop = shift + length;
    const bool eoi = stop + 1 < static_cast<std::int64_t>(data_.size()) &&
                     data_[static_cast<std::size_t>(stop)] == 0xFF &&
                     data_[static_cast<std::size_t>(stop) + 1] == 0xD9;
    return {length, eoi};
  }

  std::optional<std::int64_t> search(std::int64_t lo, std::int64_t hi, double min_top_std,
                                     const LogFn& log, const StopFlag& stop_flag) {
    // A sequential header whose layout cannot be built fails the whole-scan
    // check for every candidate: the validator cannot build it either.
    if (!progressive_ && !layout_) return std::nullopt;
    detail::ProgressClock clock(log);
    for (std::int64_t shift = std::max<std::int64_t>(lo, 0); shift < hi; ++shift) {
      if (stop_flag && stop_flag()) return std::nullopt;
      if (clock.line_due()) {
        log("Still searching for a partial-recovery boundary... checked " +
            format_thousands(shift - lo) + " of " + format_thousands(hi - lo) +
            " possible positions");
      }
      if (accepts(shift, min_top_std)) {
        if (log) log("Found a partial-recovery boundary at " + format_thousands(shift) + " byte(s)");
        return shift;
      }
    }
    return std::nullopt;
  }

 private:
  // Every test of a candidate is a pure function of it, so they run from the
  // cheapest to the dearest whatever order they are described in: lookups,
  // the walk, the Huffman verdicts (which share decoded paths between
  // candidates), and only then a pixel decode of the top rows.
  bool accepts(std::int64_t shift, double min_top_std) {
    const auto n = static_cast<std::int64_t>(data_.size());
    if (pre_.in_gap_span(shift)) return false;
    // The surviving SOS segment in front of the scan: shifts inside it walk
    // and decode cleanly after resynchronising, but splice scan parameters
    // in as picture data.
    if (pre_.in_marker_span(shift)) return false;
    // Entropy-coded data never begins with a marker. In progressive mode the
    // walk steps over table and scan segments, so a shift on the 0xFF of the
    // header's own last DHT or SOS would otherwise walk cleanly and decode
    // (the decoder simply reads the segments twice) and win the ascending
    // order with those segments spliced in front of the scan.
    if (starts_with_marker(shift)) return false;
    const detail::CleanRun run = walk(shift);
    // A whole scan shorter than min_clean_run still proves itself by walking
    // to its EOI; it is then judged on the data through that EOI marker.
    const bool short_to_eoi = run.ends_at_eoi && run.length < min_clean_run_;
    if (run.length < min_clean_run_ && !short_to_eoi) return false;
    const std::int64_t stretch_end = short_to_eoi ? shift + run.length + 2 : n;

    detail::ScanJudge& judge = scan_judge();
    const detail::ScanVerdict whole = judge.judge(shift);
    if (!whole.valid) return false;
    // For a sequential header the whole-scan verdict proves a short stretch
    // to be the rest of the scan. A progressive one has no such verdict, and
    // the scan of an embedded thumbnail walks to its own EOI just as well;
    // only an exact fit of the first scan speaks for such a stretch.
    if (short_to_eoi && progressive_ && !whole.exact_fit) return false;
    for (const McuTier& tier : tiers_) {
      const std::int64_t end = shift + std::min(tier.byte_cap, stretch_end - shift);
      if (!judge.judge(shift, tier.mcu_cap, end).valid) return false;
    }

    const std::int64_t preview_end =
        progressive_ ? stretch_end : shift + std::min(min_clean_run_ > 0 ? min_clean_run_ : 0,
                                                       stretch_end - shift);
    const DecodeOutcome preview = decode_jpeg(header_plus(header_, data_, shift, preview_end),
                                              DecodeMode::lenient, std::max(top_rows_, 1));
    if (!preview || preview.image->empty()) return false;
    // A scan that the header's tables account for MCU for MCU is the photo,
    // even when its top is a flat sky or a dark chart edge.
    if (whole.exact_fit) return true;
    if (top_rows_ <= 0) return true;  // nothing measured, nothing to veto
    try {
      const Image gray = to_gray(*preview.image);
      const int rows = std::min(top_rows_, gray.height);
      if (stats::image_std(gray, rows) < min_top_std) return false;
      const std::optional<double> smooth = stats::smoothness(gray, rows);
      if (smooth && *smooth > PARTIAL_MAX_ROW_SMOOTHNESS) return false;
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  bool starts_with_marker(std::int64_t shift) const {
    if (shift + 1 >= static_cast<std::int64_t>(data_.size())) return false;
    const auto at = static_cast<std::size_t>(shift);
    const std::uint8_t code = data_[at + 1];
    return data_[at] == 0xFF && code != 0x00 && (code < 0xD0 || code > 0xD7);
  }

  detail::ScanJudge& scan_judge() {
    if (!judge_)
      judge_ = std::make_unique<detail::ScanJudge>(header_, layout_ ? &*layout_ : nullptr, data_);
    return *judge_;
  }

  ByteView header_;
  ByteView data_;
  std::int64_t min_clean_run_;
  int top_rows_;
  bool progressive_;
  detail::WalkMode mode_;
  detail::SearchPrecomputation pre_;
  std::optional<detail::JpegLayout> layout_;
  std::vector<McuTier> tiers_;
  std::unique_ptr<detail::ScanJudge> judge_;
};

// An output that is the input itself would destroy the only copy of the data.
void refuse_to_overwrite_input(const std::filesystem::path& input,
                               const std::filesystem::path& output) {
  if (same_file(input, output))
    throw FileError("The output file would replace the input file: '" + output.string() + "'");
}

}  // namespace

std::optional<std::int64_t> find_partial_shift(ByteView reference_header, ByteView corrupt_data,
                                               std::optional<SearchRange> search_range,
                                               std::int64_t min_clean_run, int top_rows,
                                               double min_top_std, const LogFn& log,
                                               const StopFlag& stop_flag) {
  const auto n = static_cast<std::int64_t>(corrupt_data.size());
  const std::int64_t lo = search_range ? search_range->lo : 0;
  const std::int64_t hi = std::min(search_range ? search_range->hi : n, n);
  if (std::max<std::int64_t>(lo, 0) >= hi) return std::nullopt;
  PartialSearch search(reference_header, corrupt_data, hi, min_clean_run, top_rows);
  return search.search(lo, hi, min_top_std, log, stop_flag);
}

RepairResult repair_partial_intermittent(ByteView header,
                                         const std::filesystem::path& corrupted_path,
                                         const std::filesystem::path& output_path,
                                         std::optional<SearchRange> search_range,
                                         std::optional<std::int64_t> shift, const LogFn& log,
                                         const StopFlag& stop_flag) {
  const Bytes data = read_file(corrupted_path);
  if (!shift) {
    shift = find_partial_shift(header, data, search_range, DEFAULT_MIN_CLEAN_RUN, 64, 12.0, log,
                               stop_flag);
    if (!shift) {
      RepairResult failed;
      failed.notes.push_back(
          "Could not find a partial-recovery boundary for this file. This only works when the "
          "ransomware corrupts scattered chunks rather than the whole file, and needs a reference "
          "header from a photo that matches closely (same camera/settings) -- try a different "
          "reference, or widen the search range.");
      return failed;
    }
  }
  if (*shift < 0) throw RepairError("A shift cannot be negative.");
  refuse_to_overwrite_input(corrupted_path, output_path);
  const auto n = static_cast<std::int64_t>(data.size());
  detail::save_partial_as_valid_jpeg(header_plus(header, data, std::min(*shift, n), n),
                                     output_path, 95);
  RepairResult result;
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = *shift;
  result.notes.push_back(
      "Partially recovered using a " + format_thousands(*shift) +
      "-byte boundary -- only the TOP portion of this photo (before the next corrupted region) is "
      "genuine. The rest will look wrong, blank, or glitched -- that part is genuinely "
      "unrecoverable from this file alone, since this ransomware corrupts multiple scattered "
      "regions, not just the header.");
  return result;
}

namespace detail {

void save_partial_as_valid_jpeg(ByteView candidate_bytes, const std::filesystem::path& output_path,
                                int quality) {
  // Decode first: when the data cannot be decoded nothing is created.
  DecodeOutcome decoded = decode_jpeg(candidate_bytes, DecodeMode::lenient);
  if (!decoded) throw CodecError(decoded.error);
  const Bytes jpeg = encode_jpeg(to_rgb(*decoded.image), quality);
  write_file_atomic(output_path, jpeg);
}

}  // namespace detail

// ===== Fragment recovery and stitching =====================================

std::vector<Fragment> find_all_fragments(ByteView header, ByteView corrupt_data,
                                         std::int64_t min_clean_run, int top_rows,
                                         double min_top_std, const LogFn& log,
                                         const StopFlag& stop_flag) {
  std::vector<Fragment> fragments;
  const auto n = static_cast<std::int64_t>(corrupt_data.size());
  if (n == 0) return fragments;
  // One precomputation serves every window: each search starts where the
  // previous fragment's clean stretch broke, and the decoded Huffman paths
  // stay valid across windows.
  PartialSearch search(header, corrupt_data, n, min_clean_run, top_rows);
  std::int64_t start = 0;
  while (start < n) {
    if (stop_flag && stop_flag()) break;
    const std::optional<std::int64_t> shift = search.search(start, n, min_top_std, log, stop_flag);
    if (!shift) break;
    const detail::CleanRun run = search.walk(*shift);
    fragments.push_back({*shift, run.length});
    // A walk that stops at an EOI marker holds the whole rest of the scan,
    // whatever follows it (maker notes, an appended preview, a trailer).
    if (run.ends_at_eoi) break;
    start = *shift + run.length + 1;
  }
  return fragments;
}

namespace detail {

Image decode_fragment(ByteView header, ByteView corrupt_data, std::int64_t shift,
                      std::int64_t run_length) {
  const auto n = static_cast<std::int64_t>(corrupt_data.size());
  const std::int64_t begin = std::clamp<std::int64_t>(shift, 0, n);
  const std::int64_t end = begin + std::clamp<std::int64_t>(run_length, 0, n - begin);
  DecodeOutcome decoded = decode_jpeg(header_plus(header, corrupt_data, begin, end),
                                      DecodeMode::lenient);
  if (!decoded) throw CodecError(decoded.error);
  return to_rgb(*decoded.image);
}

Image trim_to_real_rows(const Image& image) {
  const Image gray = to_gray(image);
  int flat_run = 0;
  for (int y = 0; y < gray.height; ++y) {
    flat_run = stats::row_std(gray, y) < FLAT_ROW_STD ? flat_run + 1 : 0;
    if (flat_run == FLAT_RUN_ROWS) return crop_top_rows(image, std::max(y - FLAT_RUN_ROWS + 1, 1));
  }
  return image;
}

std::optional<Image> stitch_pictures(const std::vector<Image>& pictures,
                                     std::optional<int> declared_height, Rgb gap_color) {
  if (pictures.empty()) return std::nullopt;
  std::int64_t real_total = 0;
  std::int64_t width = 0;
  for (const Image& picture : pictures) {
    real_total += picture.height;
    width = std::max<std::int64_t>(width, picture.width);
  }
  const auto n_gaps = static_cast<std::int64_t>(pictures.size()) - 1;
  const std::int64_t missing =
      declared_height ? std::max<std::int64_t>(*declared_height - real_total, 0) : 0;
  const std::int64_t gap_each = n_gaps > 0 ? missing / n_gaps : 0;
  const std::int64_t height = real_total + gap_each * n_gaps;
  if (height > std::numeric_limits<int>::max() || width * height * 3 > MAX_DECODE_BYTES)
    throw CodecError("The stitched picture would be too large to hold in memory.");
  Image canvas = make_canvas(static_cast<int>(width), static_cast<int>(height), gap_color);
  std::int64_t y = 0;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Image& picture = pictures[i];
    paste(canvas, picture.channels == 3 ? picture : to_rgb(picture),
          static_cast<int>((width - picture.width) / 2), static_cast<int>(y));
    y += picture.height;
    if (i + 1 < pictures.size()) y += gap_each;
  }
  return canvas;
}

}  // namespace detail

std::optional<Image> merge_fragments(ByteView header, ByteView corrupt_data,
                                     const std::vector<Fragment>& fragments, Rgb gap_color) {
  std::vector<Image> pictures;
  for (const Fragment& fragment : fragments) {
    Image picture = detail::trim_to_real_rows(
        detail::decode_fragment(header, corrupt_data, fragment.shift, fragment.run_length));
    if (!picture.empty()) pictures.push_back(std::move(picture));
  }
  std::optional<int> declared;
  if (const auto dims = detail::header_dimensions(header); dims && dims->second > 0)
    declared = dims->second;
  return detail::stitch_pictures(pictures, declared, gap_color);
}

RepairResult repair_multi_fragment(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::int64_t min_clean_run, const LogFn& log,
                                   const StopFlag& stop_flag) {
  const Bytes data = read_file(corrupted_path);
  const std::vector<Fragment> fragments =
      find_all_fragments(header, data, min_clean_run, 64, 12.0, log, stop_flag);
  RepairResult result;
  if (fragments.empty()) {
    result.notes.push_back(
        "No recoverable fragment found anywhere in this file, including partial recovery.");
    return result;
  }
  const std::int64_t first = fragments.front().shift;
  if (fragments.size() == 1 &&
      detail::scan_clean_run(data, first, nullptr, detail::walk_mode_for(header)).ends_at_eoi) {
    // The whole rest of the scan survived: splice it byte for byte, with
    // whatever follows the EOI, exactly as a full repair would.
    refuse_to_overwrite_input(corrupted_path, output_path);
    write_file_atomic(output_path, detail::candidate_bytes(header, data, first));
    result.repaired = true;
    result.output_path = output_path;
    result.shift_used = first;
    result.notes.push_back("Repaired using a " + format_thousands(first) +
                           "-byte shift (byte-for-byte splice, no recompression).");
    return result;
  }
  const std::optional<Image> canvas = merge_fragments(header, data, fragments);
  if (!canvas) {
    result.notes.push_back("Found fragment boundaries but none decoded to a usable image.");
    return result;
  }
  refuse_to_overwrite_input(corrupted_path, output_path);
  write_file_atomic(output_path, encode_jpeg(*canvas, 95));
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = first;
  if (fragments.size() == 1) {
    result.notes.push_back(
        "Only one recoverable fragment (top portion, " + format_thousands(first) +
        "-byte boundary) was found -- everything below it is genuinely unrecoverable from this "
        "file alone. This portion was re-encoded and will look slightly softer than the original.");
  } else {
    std::string offsets;
    for (const Fragment& fragment : fragments) {
      if (!offsets.empty()) offsets += ", ";
      offsets += format_thousands(fragment.shift);
    }
    result.notes.push_back(
        "Reconstructed from " + std::to_string(fragments.size()) +
        " recovered fragments at byte offsets " + offsets +
        ", stacked with a gray gap sized to the photo's real height. Fragments after the first "
        "are NOT verified for exact vertical position -- only their file order is known, and the "
        "whole image was re-encoded to stitch them together, so it will look slightly softer "
        "than the original. Please open and check this result before trusting it.");
  }
  return result;
}

// ===== Single-file repair with a header ====================================

namespace {

const char* const SEARCH_FAILURE_NOTE =
    "Could not find a byte offset that decodes as a valid JPEG using this header. If using a "
    "reference photo, try a different one from the same camera/app -- ideally the same "
    "resolution and settings. If using the no-reference option, double check the "
    "width/height, or the original encoder may have used custom Huffman tables this can't "
    "reproduce.";

const char* const PROGRESSIVE_CAUTION =
    "This is a progressive JPEG -- automatic matching is less reliable for these (common for "
    "photos re-saved by messaging apps). Please open the repaired photo and check it actually "
    "looks right before trusting it.";

bool header_is_progressive(ByteView header) noexcept {
  try {
    return detail::is_progressive_header(header);
  } catch (const std::exception&) {
    return false;
  }
}

// The damaged file is only ever read: when the output path names the input
// itself (the same path, or a link to the same file), the repaired copy goes
// beside it under another name and a note says so.
OutputNamer::Choice output_choice_for(const std::filesystem::path& corrupted_path,
                                      const std::filesystem::path& output_path) {
  if (!same_file(output_path, corrupted_path)) return {output_path, std::nullopt};
  OutputNamer namer(output_path.parent_path(), {corrupted_path});
  OutputNamer::Choice choice = namer.choose(output_path);
  if (!choice.note) {
    choice.note = "Saved as " + choice.path.filename().string() + " because " +
                  output_path.filename().string() +
                  " is the damaged input file, which is never overwritten.";
  }
  return choice;
}

}  // namespace

RepairResult repair_with_reference(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::optional<std::int64_t> shift, const LogFn& log,
                                   const StopFlag& stop_flag, bool height_sweep) {
  const Bytes data = read_file(corrupted_path);
  Bytes header_in_use(header.begin(), header.end());

  if (!shift) {
    const std::int64_t limit =
        std::min<std::int64_t>(DEFAULT_MAX_SHIFT, static_cast<std::int64_t>(data.size()));
    // One precomputation serves the search and every attempt of the sweep.
    detail::SearchPrecomputation pre(data, limit);
    shift = detail::find_best_shift_in(header, pre, log, stop_flag);
    if (!shift && height_sweep) {
      SweepResult swept = detail::find_best_shift_with_height_sweep_in(header, pre, 16, 25, log,
                                                                      stop_flag);
      shift = swept.shift;
      header_in_use = std::move(swept.header);
    }
    if (!shift) {
      RepairResult result;
      result.notes.push_back(SEARCH_FAILURE_NOTE);
      return result;
    }
  }

  if (!detail::shift_is_valid(header_in_use, data, shift)) {
    RepairResult result;
    result.shift_used = shift;
    result.notes.push_back("Shift " + format_thousands(*shift) + " did not produce a valid image.");
    return result;
  }

  const Bytes repaired = detail::candidate_bytes(header_in_use, data, *shift);
  const OutputNamer::Choice choice = output_choice_for(corrupted_path, output_path);
  write_file_atomic(choice.path, repaired);

  RepairResult result;
  result.repaired = true;
  result.output_path = choice.path;
  result.shift_used = shift;
  result.notes.push_back("Repaired using a " + format_thousands(*shift) + "-byte shift.");
  if (header_is_progressive(header_in_use)) result.notes.push_back(PROGRESSIVE_CAUTION);
  add_output_note(result, choice);
  return result;
}

// ===== Camera RAW preview recovery =========================================

namespace {

RepairResult raw_result(bool repaired, std::optional<std::filesystem::path> output_path,
                        std::optional<std::int64_t> shift, std::string note) {
  RepairResult result;
  result.repaired = repaired;
  result.output_path = std::move(output_path);
  result.shift_used = shift;
  result.notes.push_back(std::move(note));
  return result;
}

}  // namespace

RepairResult repair_raw_container(const std::filesystem::path& container_path,
                                  const std::filesystem::path& output_path,
                                  std::optional<ByteView> header,
                                  std::optional<std::int64_t> shift, const LogFn& log,
                                  const StopFlag& stop_flag) {
  // Writing over the container would destroy the only copy of the photo.
  if (same_file(output_path, container_path)) {
    throw FileError("The output file would replace the input file: '" + output_path.string() + "'");
  }
  const Bytes data = read_file(container_path);
  const std::optional<EmbeddedSpan> span = find_largest_embedded_jpeg(data);
  if (!span) {
    return raw_result(false, std::nullopt, std::nullopt,
                      "No embedded JPEG preview found in this file.");
  }
  const ByteView file(data);
  const ByteView preview = file.subspan(static_cast<std::size_t>(span->start),
                                        static_cast<std::size_t>(span->length()));
  // The free path first: most previews sit far enough into the file to
  // survive an attack on its start, and then they are copied unchanged.
  if (detail::try_decode(preview, true)) {
    write_file_atomic(output_path, preview);
    return raw_result(true, output_path, 0,
                      "The embedded preview photo was already intact -- extracted directly, no "
                      "repair needed.");
  }
  if (!header) {
    return raw_result(false, std::nullopt, std::nullopt,
                      "The embedded preview itself is damaged and needs repairing, which requires "
                      "a reference RAW file (same camera) or the no-reference option -- provide "
                      "one and try again.");
  }
  // Shifts count from the preview's SOI, so one batch's shift fits every
  // file of a camera wherever its preview lies.
  const ByteView damaged = file.subspan(static_cast<std::size_t>(span->start));
  if (!shift) {
    // A searched shift has passed every acceptance check on the way.
    const auto found = find_best_shift(*header, damaged, DEFAULT_MAX_SHIFT, log, stop_flag);
    if (!found) {
      return raw_result(false, std::nullopt, std::nullopt,
                        "Could not find a byte offset that repairs the embedded preview using "
                        "this header.");
    }
    shift = found;
  } else if (!detail::shift_is_valid(*header, damaged, shift)) {
    return raw_result(false, std::nullopt, shift,
                      "Shift " + format_thousands(*shift) + " did not produce a valid image.");
  }
  write_file_atomic(output_path, [&] { return detail::candidate_bytes(*header, damaged, *shift); });
  return raw_result(true, output_path, shift,
                    "Repaired the embedded preview using a " + format_thousands(*shift) +
                        "-byte shift.");
}

BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>& container_paths,
                                         const std::filesystem::path& output_dir,
                                         std::optional<ByteView> header,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log) {
  BatchResults results;
  OutputNamer namer(output_dir, container_paths);
  std::optional<std::int64_t> remembered;
  for (std::size_t i = 0; i < container_paths.size(); ++i) {
    if (stop_flag && stop_flag()) break;
    const std::filesystem::path& path = container_paths[i];
    const OutputNamer::Choice output = namer.choose(path);
    if (log) log("Checking " + path.filename().string() + " for an intact embedded preview...");
    RepairResult result =
        repair_raw_container(path, output.path, header, remembered, log, stop_flag);
    if (result.repaired) {
      // A direct extraction (shift 0) says nothing about the next file.
      if (result.shift_used && *result.shift_used != 0) remembered = result.shift_used;
    } else if (header && remembered) {
      // The remembered shift did not fit this file: one full search of its own.
      result = repair_raw_container(path, output.path, header, std::nullopt, log, stop_flag);
      if (result.repaired) remembered = result.shift_used;
    }
    add_output_note(result, output);
    results.emplace_back(path, std::move(result));
    if (progress_callback) {
      progress_callback(static_cast<std::int64_t>(i) + 1,
                        static_cast<std::int64_t>(container_paths.size()));
    }
  }
  return results;
}

}  // namespace jpeg_repair
