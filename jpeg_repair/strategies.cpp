// Repair strategies: the full-repair search and height sweep, the partial-
// boundary search, fragment recovery, single-file repair and camera RAW
// preview recovery.
#include "jpeg_repair/strategies.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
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
    if (mode == WalkMode::progressive && detail::begins_with_segment_marker(pre.data(), shift)) continue;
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
// that end at its limit with the answers a fresh search of each window
// would give, because none of it depends on where a window starts.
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
    if (progressive_) {
      own_sos_copies_ = find_own_sos_copies(header, data);
    } else {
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
  // marker (the only stop whose 0xFF is followed by 0xD9). Every shift
  // between two 0xFF bytes walks the same way, so consecutive candidates
  // reuse the last walk.
  detail::CleanRun walk(std::int64_t shift) {
    if (!(walk_from_ < shift && shift <= walk_to_)) {
      const detail::FfPositions& ff = pre_.ff_positions();
      const auto next = std::lower_bound(ff.begin(), ff.end(), shift);
      walk_to_ = next == ff.end() ? static_cast<std::int64_t>(data_.size()) : *next;
      walk_from_ = next == ff.begin() ? -1 : *(next - 1);
      walk_stop_ = shift + pre_.clean_run_length(shift, mode_);
      walk_eoi_ = walk_stop_ + 1 < static_cast<std::int64_t>(data_.size()) &&
                  data_[static_cast<std::size_t>(walk_stop_)] == 0xFF &&
                  data_[static_cast<std::size_t>(walk_stop_) + 1] == 0xD9;
    }
    return {walk_stop_ - shift, walk_eoi_};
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
      if (accepts(shift, hi, min_top_std)) {
        if (log) log("Found a partial-recovery boundary at " + format_thousands(shift) + " byte(s)");
        return shift;
      }
    }
    return std::nullopt;
  }

 private:
  // Every test of a candidate is a pure function of it, so they run from the
  // cheapest to the dearest: lookups, the walk, the Huffman verdicts (which
  // share decoded paths between candidates), and only then a pixel decode
  // of the top rows. First the structural tests: span lookups, the marker
  // at the candidate's first byte and the walk; absent when one rejects it.
  std::optional<detail::CleanRun> walks_far(std::int64_t shift) {
    if (pre_.in_gap_span(shift)) return std::nullopt;
    // The surviving SOS segment in front of the scan: shifts inside it walk
    // and decode cleanly after resynchronising, but splice scan parameters
    // in as picture data.
    if (pre_.in_marker_span(shift)) return std::nullopt;
    // Entropy-coded data never begins with a marker. In progressive mode the
    // walk steps over table and scan segments, so a shift on the 0xFF of the
    // header's own last DHT or SOS would otherwise walk cleanly and decode
    // (the decoder simply reads the segments twice) and win the ascending
    // order with those segments spliced in front of the scan.
    if (starts_with_marker(shift)) return std::nullopt;
    const detail::CleanRun run = walk(shift);
    // A whole scan shorter than min_clean_run still proves itself by walking
    // to its EOI.
    if (run.length < min_clean_run_ && !run.ends_at_eoi) return std::nullopt;
    // A progressive file never repeats its first scan. A stretch that holds
    // a copy of the header's own SOS segment starts in front of that
    // segment, in what is left of the header (or in the random bytes before
    // it): the progressive walk steps over the surviving tables and the SOS,
    // and the decoder, reading them again, renders the genuine picture.
    if (!own_sos_copies_.empty()) {
      const auto copy = std::lower_bound(own_sos_copies_.begin(), own_sos_copies_.end(), shift);
      if (copy != own_sos_copies_.end() && *copy < shift + run.length) return std::nullopt;
    }
    return run;
  }

  // The rest of the tests, for a candidate that walks far. A pure function
  // of the candidate (the judge only shares work), so any number of them
  // may run at once, each with its own judge.
  bool passes_decoding_tests(std::int64_t shift, const detail::CleanRun& run, double min_top_std,
                             detail::ScanJudge& judge) const {
    const auto n = static_cast<std::int64_t>(data_.size());
    // A short stretch that reached its EOI is judged on the data through
    // that EOI marker.
    const bool short_to_eoi = run.length < min_clean_run_;
    const std::int64_t stretch_end = short_to_eoi ? shift + run.length + 2 : n;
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
    try {
      const DecodeOutcome preview = decode_jpeg(header_plus(header_, data_, shift, preview_end),
                                                DecodeMode::lenient, std::max(top_rows_, 1));
      if (!preview || preview.image->empty()) return false;
      // A scan that the header's tables account for MCU for MCU is the
      // photo, even when its top is a flat sky or a dark chart edge.
      if (whole.exact_fit) return true;
      if (top_rows_ <= 0) return true;  // nothing measured, nothing to veto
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

  // Candidates are tried one at a time in ascending order. Once a search has
  // turned down many candidates that walk far (every shift after an
  // encrypted prefix walks to the EOI and decodes after resynchronising),
  // the decoding tests of the next ones are worked out ahead on several
  // threads, each with its own judge; the ascending loop then only reads the answers, so the first
  // accepted shift, the stop checks and the log lines stay what they were.
  struct Ahead {
    std::int64_t shift = 0;
    detail::CleanRun run;
    std::uint8_t answer = 0;  // 0 not worked out, 1 passes, 2 fails
  };

  bool accepts(std::int64_t shift, std::int64_t hi, double min_top_std) {
    if (ahead_end_ <= shift || ahead_begin_ > shift || ahead_min_top_std_ != min_top_std) {
      // Only for sequential headers: there a candidate that fails costs the
      // judge a few MCUs, while every progressive candidate costs a whole
      // decode, whose memory would be paid once per thread.
      if (!progressive_ && rejected_walkers_ >= PARALLEL_AFTER && worker_count() > 1) {
        work_ahead(shift, hi, min_top_std);
      } else {
        ahead_.clear();
        ahead_begin_ = ahead_end_ = 0;
      }
    }
    std::optional<detail::CleanRun> run;
    std::uint8_t answer = 0;
    if (ahead_begin_ <= shift && shift < ahead_end_) {
      while (ahead_next_ < ahead_.size() && ahead_[ahead_next_].shift < shift) ++ahead_next_;
      if (ahead_next_ == ahead_.size() || ahead_[ahead_next_].shift != shift) return false;
      run = ahead_[ahead_next_].run;
      answer = ahead_[ahead_next_].answer;
    } else {
      run = walks_far(shift);
      if (!run) return false;
    }
    const bool pass = answer != 0 ? answer == 1
                                   : passes_decoding_tests(shift, *run, min_top_std, scan_judge());
    if (!pass) ++rejected_walkers_;
    return pass;
  }

  // Work ahead only after this many failures: a batch that reaches past the
  // shift that is accepted costs each worker a whole-scan decode for
  // nothing, which a search that ends after a few thousand failures (the
  // usual header damage) would pay in full.
  static constexpr std::int64_t PARALLEL_AFTER = 65536;

  // Each worker's judge holds its own destuffed copy of the data.
  static unsigned worker_count() {
    static const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    return count;
  }

  void work_ahead(std::int64_t from, std::int64_t hi, double min_top_std) {
    // Once a judge has decoded a path, a failing candidate costs it a few
    // MCUs, so a batch this size takes a few milliseconds.
    constexpr std::size_t wanted = 32768;
    constexpr std::int64_t MAX_SPAN = std::int64_t{1} << 20;
    ahead_.clear();
    ahead_next_ = 0;
    ahead_begin_ = from;
    ahead_min_top_std_ = min_top_std;
    std::int64_t shift = from;
    for (; shift < hi && ahead_.size() < wanted && shift - from < MAX_SPAN; ++shift) {
      if (const auto run = walks_far(shift)) ahead_.push_back({shift, *run, 0});
    }
    ahead_end_ = shift;
    if (ahead_.empty()) return;
    const unsigned workers = std::min<unsigned>(worker_count(), static_cast<unsigned>(ahead_.size()));
    while (worker_judges_.size() < workers) worker_judges_.emplace_back();
    std::vector<std::thread> threads;
    const std::size_t slice = (ahead_.size() + workers - 1) / workers;
    for (unsigned w = 0; w < workers; ++w) {
      const std::size_t begin = w * slice;
      const std::size_t end = std::min(ahead_.size(), begin + slice);
      if (begin >= end) break;
      auto work = [this, w, begin, end, min_top_std] {
        try {
          if (!worker_judges_[w])
            worker_judges_[w] = std::make_unique<detail::ScanJudge>(
                header_, layout_ ? &*layout_ : nullptr, data_);
          for (std::size_t i = begin; i < end; ++i)
            ahead_[i].answer =
                passes_decoding_tests(ahead_[i].shift, ahead_[i].run, min_top_std, *worker_judges_[w])
                    ? 1
                    : 2;
        } catch (const std::exception&) {
          // Left unanswered: the ascending loop works those out itself.
        }
      };
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads: the rest is answered in the loop
      }
    }
    for (std::thread& t : threads) t.join();
  }

  // Offsets in the data of byte-exact copies of the header's last segment,
  // its SOS.
  static std::vector<std::int64_t> find_own_sos_copies(ByteView header, ByteView data) {
    std::vector<std::int64_t> copies;
    const std::optional<ByteView> sos = own_sos_segment(header);
    if (!sos) return copies;
    const std::boyer_moore_horspool_searcher searcher(sos->begin(), sos->end());
    for (auto it = data.begin();;) {
      it = std::search(it, data.end(), searcher);
      if (it == data.end()) break;
      copies.push_back(it - data.begin());
      ++it;
    }
    return copies;
  }

  static std::optional<ByteView> own_sos_segment(ByteView header) {
    const std::size_t size = header.size();
    for (std::size_t i = size >= 4 ? size - 4 : 0; i-- > 0;) {
      if (header[i] != 0xFF || header[i + 1] != 0xDA) continue;
      const std::size_t length = (std::size_t{header[i + 2]} << 8) | header[i + 3];
      if (i + 2 + length == size) return header.subspan(i);
    }
    return std::nullopt;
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
  std::vector<std::int64_t> own_sos_copies_;
  std::optional<detail::JpegLayout> layout_;
  std::vector<McuTier> tiers_;
  std::unique_ptr<detail::ScanJudge> judge_;
  // The last walk: it holds for every shift in (walk_from_, walk_to_].
  std::int64_t walk_from_ = 0;
  std::int64_t walk_to_ = -1;
  std::int64_t walk_stop_ = 0;
  bool walk_eoi_ = false;
  std::int64_t rejected_walkers_ = 0;
  std::vector<Ahead> ahead_;
  std::size_t ahead_next_ = 0;
  std::int64_t ahead_begin_ = 0;
  std::int64_t ahead_end_ = 0;
  double ahead_min_top_std_ = 0;
  std::vector<std::unique_ptr<detail::ScanJudge>> worker_judges_;
};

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

}  // namespace

RepairResult repair_with_reference(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::optional<std::int64_t> shift, const LogFn& log,
                                   const StopFlag& stop_flag, bool height_sweep) {
  refuse_to_overwrite_input(corrupted_path, output_path);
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
  write_file_atomic(output_path, repaired);

  RepairResult result;
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = shift;
  result.notes.push_back("Repaired using a " + format_thousands(*shift) + "-byte shift.");
  if (header_is_progressive(header_in_use)) result.notes.push_back(PROGRESSIVE_CAUTION);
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
  refuse_to_overwrite_input(container_path, output_path);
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
                                         const StopFlag& stop_flag, const LogFn& log,
                                         const ResultCallback& result_callback) {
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
    if (result_callback) result_callback(path, result);
    results.emplace_back(path, std::move(result));
    if (progress_callback) {
      progress_callback(static_cast<std::int64_t>(i) + 1,
                        static_cast<std::int64_t>(container_paths.size()));
    }
  }
  return results;
}

// ===== Tail recovery after a damaged start =================================
//
// Ransomware that encrypts a photo's first bytes in place leaves the rest of
// the scan intact, but no shift makes a complete scan of it. The rest can
// still be decoded, from a point where the decoder is in step with the
// encoder, and put where it belongs: the number of MCUs from that point to
// the scan's end fixes the MCU it begins with.
//  - With restart markers the first marker after the damage is such a
//    point, with the DC predictors reset: the recovery is exact.
//  - Without them every bit position (and block of an MCU) after the damage
//    is a candidate, in order; the first that decodes MCU after MCU to the
//    scan's end wins. Decodes from different positions fall into step within
//    a few blocks, so the outcome of each block start a failed candidate
//    passed is kept and later candidates stop when they meet one. The
//    winner itself often begins in the last damaged bytes, or reads the
//    intact data out of step for a few MCUs before it falls into step; those
//    MCUs are noise, told apart by how badly they join the picture below
//    them, and left grey. The DC predictors at the start are unknown: each
//    component's DC values are off by one constant, estimated here from
//    what keeps the picture plausible.

namespace detail {
namespace {

// One block of an MCU in scan order.
struct TailSlot {
  std::size_t component = 0;  // index into the frame's components
  int bx = 0;
  int by = 0;
  const BlockDecoder* decoder = nullptr;
};

struct TailPlan {
  std::vector<TailSlot> slots;
  std::vector<std::unique_ptr<BlockDecoder>> decoders;  // one per scan component
  std::int64_t total_mcus = 0;
  std::int64_t mcus_per_line = 0;
  std::int64_t mcu_lines = 0;
  int restart_interval = 0;
  CoefficientImage image;  // sized, all zero
};

std::optional<TailPlan> make_tail_plan(const JpegLayout& layout) {
  if (!layout.scan_components || layout.total_mcus <= 0) return std::nullopt;
  const auto& scan = *layout.scan_components;
  // The writer holds one component (grey) or three (YCbCr), all in one
  // interleaved scan, as the frame lists them.
  if (layout.components.size() != 1 && layout.components.size() != 3) return std::nullopt;
  if (scan.size() != layout.components.size()) return std::nullopt;
  TailPlan plan;
  plan.total_mcus = layout.total_mcus;
  plan.mcus_per_line = layout.mcus_per_line;
  plan.mcu_lines = layout.mcu_lines;
  plan.restart_interval = layout.restart_interval;
  plan.image.width = layout.width;
  plan.image.height = layout.height;
  std::vector<bool> seen(layout.components.size(), false);
  for (const FrameComponent& fc : layout.components) {
    if (fc.h < 1 || fc.h > 4 || fc.v < 1 || fc.v > 4) return std::nullopt;
    const auto q = layout.dqt.find(fc.tq);
    if (q == layout.dqt.end() || q->second.size() < 64) return std::nullopt;
    CoefficientComponent comp;
    comp.h = fc.h;
    comp.v = fc.v;
    for (int z = 0; z < 64; ++z) {
      const std::uint16_t step = q->second[static_cast<std::size_t>(z)];
      if (step == 0) return std::nullopt;
      comp.quant[static_cast<std::size_t>(ZIGZAG[static_cast<std::size_t>(z)])] = step;
    }
    comp.blocks_wide = layout.mcus_per_line * fc.h;
    comp.blocks_high = layout.mcu_lines * fc.v;
    plan.image.components.push_back(std::move(comp));
  }
  for (const ScanComponent& sc : scan) {
    std::size_t index = layout.components.size();
    for (std::size_t i = 0; i < layout.components.size(); ++i)
      if (layout.components[i].id == sc.selector) index = i;
    if (index == layout.components.size() || seen[index]) return std::nullopt;
    seen[index] = true;
    const auto dc = layout.dc_lookup.find(sc.dc_table);
    const auto ac = layout.ac_lookup.find(sc.ac_table);
    if (dc == layout.dc_lookup.end() || ac == layout.ac_lookup.end()) return std::nullopt;
    const FrameComponent& fc = layout.components[index];
    plan.decoders.push_back(std::make_unique<BlockDecoder>(dc->second, ac->second));
    for (int by = 0; by < fc.v; ++by)
      for (int bx = 0; bx < fc.h; ++bx)
        plan.slots.push_back({index, bx, by, plan.decoders.back().get()});
  }
  // Blocks of the whole picture, computed in 64 bits before allocating.
  std::int64_t blocks = 0;
  for (const CoefficientComponent& comp : plan.image.components)
    blocks += comp.blocks_wide * comp.blocks_high;
  if (blocks * 64 * 2 > MAX_DECODE_BYTES) return std::nullopt;
  for (CoefficientComponent& comp : plan.image.components)
    comp.coefficients.assign(static_cast<std::size_t>(comp.blocks_wide * comp.blocks_high * 64), 0);
  return plan;
}

// A bit reader positioned `bit` bits into `clean`.
FastBitReader reader_at(ByteView clean, std::uint64_t bit) {
  FastBitReader reader(clean.subspan(static_cast<std::size_t>(bit / 8)));
  const int skip = static_cast<int>(bit % 8);
  if (skip != 0) {
    reader.peek(skip);
    reader.consume(skip);
  }
  return reader;
}

// Decodes MCUs from `reader` into the picture, the first at `mcu` beginning
// with block `first_block`, until `count` MCUs are done. The DC predictors
// start at 0. With `mcu_bits`, the reader's position at the start of each
// MCU is appended. Throws HuffmanDecodeError.
void decode_into(TailPlan& plan, FastBitReader& reader, std::int64_t mcu, int first_block,
                 std::int64_t count, std::vector<std::uint64_t>* mcu_bits = nullptr) {
  std::vector<int> predictor(plan.image.components.size(), 0);
  std::size_t slot = static_cast<std::size_t>(first_block);
  for (std::int64_t done = 0; done < count; ++mcu, ++done, slot = 0) {
    const std::int64_t row = mcu / plan.mcus_per_line;
    const std::int64_t col = mcu % plan.mcus_per_line;
    if (mcu_bits) mcu_bits->push_back(reader.bits_consumed());
    for (; slot < plan.slots.size(); ++slot) {
      const TailSlot& s = plan.slots[slot];
      CoefficientComponent& comp = plan.image.components[s.component];
      const std::int64_t block_row = row * comp.v + s.by;
      const std::int64_t block_col = col * comp.h + s.bx;
      std::int16_t* out = comp.block(block_row, block_col);
      predictor[s.component] += s.decoder->decode(reader, out);
      out[0] = static_cast<std::int16_t>(predictor[s.component]);
    }
  }
}

// ---- Where the intact scan data lies ----------------------------------------

// Shorter clean stretches that decode to nothing count as no data at all.
constexpr std::int64_t MIN_TAIL_STRETCH = 4096;

// The longest stretch of the file that the byte-stuffing walk crosses to an
// EOI: the intact rest of the scan, behind the damage. [begin, eoi).
struct CleanStretch {
  std::int64_t begin = 0;
  std::int64_t eoi = 0;
};

std::optional<CleanStretch> find_clean_stretch(ByteView data, const FfPositions& ff,
                                               const StopFlag& stop_flag) {
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  std::optional<CleanStretch> best;
  std::int64_t start = 0;
  while (start < n) {
    if (stop_flag && stop_flag()) return std::nullopt;
    const CleanRun run = scan_clean_run(data, start, &ff);
    if (run.ends_at_eoi && run.length > 0 && (!best || run.length > best->eoi - best->begin))
      best = CleanStretch{start, start + run.length};
    start += run.length + 1;
  }
  return best;
}

// File offset of byte `index` of data destuffed from `begin`: every FF of
// the destuffed data stood for FF 00.
std::int64_t raw_offset_of(ByteView data, std::int64_t begin, std::int64_t index) {
  std::int64_t raw = begin;
  for (std::int64_t i = 0; i < index; ++i, ++raw)
    if (data[static_cast<std::size_t>(raw)] == 0xFF) ++raw;
  return raw;
}

// ---- With restart markers -----------------------------------------------------

// Decodes the restart interval `interval` from its data [begin, end), the
// bytes between its marker and the next, into the picture. False when they
// are not exactly that interval's MCUs.
bool decode_interval(TailPlan& plan, ByteView data, std::int64_t begin, std::int64_t end,
                     std::int64_t interval) {
  const std::int64_t ri = plan.restart_interval;
  const std::int64_t first_mcu = interval * ri;
  const std::int64_t count = std::min(ri, plan.total_mcus - first_mcu);
  const Bytes clean = destuff_no_restart(
      data.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
  // Destuffing stops at a marker: the interval's bytes hold none.
  const std::int64_t raw_length = static_cast<std::int64_t>(clean.size()) +
                                  std::count(clean.begin(), clean.end(), std::uint8_t{0xFF});
  if (raw_length != end - begin) return false;
  try {
    FastBitReader reader(clean);
    decode_into(plan, reader, first_mcu, 0, count);
    const std::uint64_t bits = 8 * static_cast<std::uint64_t>(clean.size());
    // The data ends where the last MCU does, but for the padding of its
    // last byte.
    return reader.bits_consumed() <= bits && bits - reader.bits_consumed() < 8;
  } catch (const HuffmanDecodeError&) {
    return false;
  }
}

std::optional<TailRecovery> recover_after_restart(TailPlan& plan, ByteView data,
                                                  const FfPositions& ff,
                                                  const CleanStretch& stretch,
                                                  const StopFlag& stop_flag) {
  const std::int64_t ri = plan.restart_interval;
  const std::int64_t intervals = (plan.total_mcus + ri - 1) / ri;
  // Restart markers of the stretch, in file order.
  std::vector<std::int64_t> markers;
  auto it = std::lower_bound(ff.begin(), ff.end(), stretch.begin);
  for (; it != ff.end() && *it + 1 < stretch.eoi; ++it) {
    const std::uint8_t code = data[static_cast<std::size_t>(*it + 1)];
    if (code >= 0xD0 && code <= 0xD7) markers.push_back(*it);
  }
  bool written = false;
  for (std::size_t m = 0; m < markers.size(); ++m) {
    if (stop_flag && stop_flag()) return std::nullopt;
    // The intervals from this marker to the EOI fix its interval's index;
    // every marker from it on must carry its number (RSTn precedes interval
    // 8k + n + 1).
    const std::size_t following = markers.size() - m;
    const std::int64_t first_interval = intervals - static_cast<std::int64_t>(following);
    if (first_interval < 1) continue;
    bool numbered = true;
    for (std::size_t k = m; k < markers.size() && numbered; ++k) {
      const std::int64_t interval = first_interval + static_cast<std::int64_t>(k - m);
      numbered = data[static_cast<std::size_t>(markers[k] + 1)] == 0xD0 + (interval - 1) % 8;
    }
    if (!numbered) continue;
    // A start that failed may have written blocks.
    if (written) {
      for (CoefficientComponent& comp : plan.image.components)
        std::fill(comp.coefficients.begin(), comp.coefficients.end(), std::int16_t{0});
    }
    written = true;
    // The intervals are independent (the predictors start from 0 in each)
    // and write disjoint blocks, so they are decoded side by side.
    std::atomic<bool> failed{false};
    const auto decode_range = [&](std::size_t from, std::size_t to) {
      for (std::size_t j = from; j < to && !failed.load(std::memory_order_relaxed); ++j) {
        const std::size_t k = m + j;
        const std::int64_t end = k + 1 < markers.size() ? markers[k + 1] : stretch.eoi;
        if (!decode_interval(plan, data, markers[k] + 2, end,
                             first_interval + static_cast<std::int64_t>(j)))
          failed.store(true, std::memory_order_relaxed);
      }
    };
    const std::size_t workers =
        std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u), following);
    const std::size_t slice = (following + workers - 1) / workers;
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(workers);
    std::size_t done_here = workers;  // slices no thread could be started for
    for (std::size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back([&, w] {
          try {
            decode_range(w * slice, std::min(following, (w + 1) * slice));
          } catch (...) {
            errors[w] = std::current_exception();
            failed.store(true);
          }
        });
      } catch (const std::system_error&) {
        done_here = w;
        break;
      }
    }
    try {
      decode_range(0, slice);
      for (std::size_t w = done_here; w < workers; ++w)
        decode_range(w * slice, std::min(following, (w + 1) * slice));
    } catch (...) {
      errors[0] = std::current_exception();
      failed.store(true);
    }
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& error : errors)
      if (error) std::rethrow_exception(error);
    if (failed.load()) continue;
    TailRecovery recovery;
    recovery.start = {markers[m] + 2, first_interval * ri, 0, true};
    recovery.image = std::move(plan.image);
    return recovery;
  }
  return std::nullopt;
}

// ---- Without restart markers ---------------------------------------------------

// Finds the earliest start, a bit position of the destuffed stretch and a
// block of an MCU, from which the header's tables decode MCU after MCU to
// the scan's end, and how many MCUs that is. `clean` ends at the EOI.
//
// A decode is a function of its state alone (the bit position and the
// block of the MCU it is at: no predictor or value plays a part), and
// decodes from different starts fall into step within a few blocks. So the
// outcome of every block start a decode passes is recorded, and a later
// candidate stops as soon as it meets one: each block start is decoded
// once, however many candidates pass it.
class TailResync {
 public:
  TailResync(const TailPlan& plan, ByteView clean)
      : plan_(plan), clean_(clean), nbits_(8 * static_cast<std::uint64_t>(clean.size())),
        blocks_per_mcu_(static_cast<int>(plan.slots.size())),
        seen_(static_cast<std::size_t>(nbits_ / 64 + 1), 0) {
    // Room for a whole picture's blocks up front: the successful decode
    // runs to the end, and growing by copies would cost more than it.
    // (A block takes at least two bits, which bounds it for a short tail.)
    const std::uint64_t blocks = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(plan.total_mcus) * plan.slots.size(), nbits_ / 2 + 1);
    staging_.reserve(static_cast<std::size_t>(blocks) * 64);
  }

  struct Start {
    std::uint64_t bit = 0;
    int block = 0;
    std::int64_t first_mcu = 0;  // the MCU of the picture holding the start
    // The decode from the start reached the end on its own, so staged()
    // holds every block it decoded; otherwise it met a recorded path.
    bool staged = false;
  };

  std::optional<Start> find(const StopFlag& stop_flag) {
    std::uint64_t candidates = 0;
    for (std::uint64_t bit = 0; bit < nbits_; ++bit) {
      for (int block = 0; block < blocks_per_mcu_; ++block) {
        if ((++candidates & 0xFFF) == 0 && stop_flag && stop_flag()) return std::nullopt;
        bool staged = false;
        const std::int64_t mcus = run(bit, block, staged);
        // More MCUs than the picture holds: this start lies before the
        // scan's own data began (header bytes that happen to decode).
        if (mcus > 0 && mcus <= plan_.total_mcus)
          return Start{bit, block, plan_.total_mcus - mcus, staged};
      }
    }
    return std::nullopt;
  }

  // The blocks decoded from the start found, in decode order, 64 quantised
  // values each in natural order, entry 0 the DC difference; and where
  // each MCU began (relative to the start's byte).
  const std::vector<std::int16_t>& staged() const { return staging_; }
  const std::vector<std::uint64_t>& staged_mcu_bits() const { return mcu_bits_; }

 private:
  static constexpr std::int64_t FAILS = -1;
  // Decodes fall into step within a few blocks, so the first block starts
  // of a decode are all that later candidates need to meet.
  static constexpr std::size_t MAX_TRAIL = std::size_t{1} << 15;

  std::uint64_t key(std::uint64_t at, int slot) const {
    return at * static_cast<std::uint64_t>(blocks_per_mcu_) + static_cast<std::uint64_t>(slot);
  }

  // The MCUs from the start to the scan's end, or FAILS.
  std::int64_t run(std::uint64_t bit, int block, bool& staged) {
    trail_.clear();
    staging_.clear();
    mcu_bits_.clear();
    std::int64_t started = 1;  // MCUs begun, the partial first one included
    std::int64_t outcome = FAILS;
    try {
      FastBitReader reader = reader_at(clean_, bit);
      const std::uint64_t base = bit - bit % 8;
      int slot = block;
      mcu_bits_.push_back(reader.bits_consumed());
      for (;;) {
        const std::uint64_t at = base + reader.bits_consumed();
        if (slot == blocks_per_mcu_) {
          if (at > nbits_) break;  // the last MCU needed bits past the data
          // The scan ends with the padding of its last byte.
          if (nbits_ - at < 8) {
            outcome = started;
            staged = true;
            break;
          }
          ++started;
          slot = 0;
          mcu_bits_.push_back(reader.bits_consumed());
        }
        if (at < nbits_ && (seen_[static_cast<std::size_t>(at / 64)] >> (at % 64) & 1)) {
          const auto hit = outcomes_.find(key(at, slot));
          if (hit != outcomes_.end()) {
            if (hit->second != FAILS) outcome = started - 1 + hit->second;
            break;
          }
        }
        if (trail_.size() < MAX_TRAIL) trail_.push_back({at, slot, started});
        const std::size_t used = staging_.size();
        staging_.resize(used + 64);
        staging_[used] = static_cast<std::int16_t>(
            plan_.slots[static_cast<std::size_t>(slot)].decoder->decode(reader, staging_.data() + used));
        ++slot;
      }
    } catch (const HuffmanDecodeError&) {
    }
    // A start that succeeds ends the search; its trail is not needed.
    if (outcome != FAILS && outcome <= plan_.total_mcus) return outcome;
    staged = false;
    for (const Step& step : trail_) {
      if (step.at >= nbits_) continue;
      seen_[static_cast<std::size_t>(step.at / 64)] |= 1ull << (step.at % 64);
      // MCUs from the step's own MCU to the end.
      outcomes_[key(step.at, step.slot)] = outcome == FAILS ? FAILS : outcome - step.mcu + 1;
    }
    return outcome;
  }

  struct Step {
    std::uint64_t at;
    int slot;
    std::int64_t mcu;  // MCUs begun when the step was reached
  };

  const TailPlan& plan_;
  ByteView clean_;
  std::uint64_t nbits_;
  int blocks_per_mcu_;
  std::vector<Step> trail_;
  std::vector<std::int16_t> staging_;
  std::vector<std::uint64_t> mcu_bits_;
  std::vector<std::uint64_t> seen_;  // a bit per bit position: some block start recorded there
  std::unordered_map<std::uint64_t, std::int64_t> outcomes_;
};

// Puts the staged blocks of a start in their places, DC differences summed
// from a predictor of 0.
void place_staged(TailPlan& plan, const TailResync::Start& start,
                  const std::vector<std::int16_t>& staged) {
  std::vector<int> predictor(plan.image.components.size(), 0);
  // The MCU's row and column, stepped along rather than divided out for
  // each of the picture's blocks.
  std::int64_t mcu_row = start.first_mcu / plan.mcus_per_line;
  std::int64_t mcu_col = start.first_mcu % plan.mcus_per_line;
  std::size_t slot = static_cast<std::size_t>(start.block);
  for (std::size_t at = 0; at < staged.size(); at += 64) {
    const TailSlot& s = plan.slots[slot];
    CoefficientComponent& comp = plan.image.components[s.component];
    const std::int64_t block_row = mcu_row * comp.v + s.by;
    const std::int64_t block_col = mcu_col * comp.h + s.bx;
    std::int16_t* out = comp.block(block_row, block_col);
    std::memcpy(out, staged.data() + at, 64 * sizeof(std::int16_t));
    predictor[s.component] += staged[at];
    out[0] = static_cast<std::int16_t>(predictor[s.component]);
    if (++slot == plan.slots.size()) {
      slot = 0;
      if (++mcu_col == plan.mcus_per_line) {
        mcu_col = 0;
        ++mcu_row;
      }
    }
  }
}

// ---- Colour of a tail decoded without restart markers ---------------------------

// Runs `fn(c)` for every component index c below `count`, side by side.
// The components' blocks lie in arrays of their own, so passes over them
// are independent; a pass touches every block of its component and waits
// on memory far more than it computes, which several cores share out
// better than one. Where no thread can be started the rest run here. `fn`
// must not throw.
template <class Fn>
void for_each_component(std::size_t count, const Fn& fn) {
  std::vector<std::thread> threads;
  std::size_t here_from = count;  // components no thread could be started for
  for (std::size_t c = 1; c < count; ++c) {
    try {
      threads.emplace_back([&fn, c] { fn(c); });
    } catch (const std::system_error&) {
      here_from = c;
      break;
    }
  }
  if (count > 0) fn(0);
  for (std::size_t c = here_from; c < count; ++c) fn(c);
  for (std::thread& t : threads) t.join();
}

// The first block column of block row `row` of a component whose MCU is
// `first_mcu` or later (blocks_wide when there is none): blocks before it
// are lost, blocks from it on hold recovered data.
std::int64_t first_recovered_col(const TailPlan& plan, const CoefficientComponent& comp,
                                 std::int64_t row, std::int64_t first_mcu) {
  const std::int64_t row_mcu = (row / comp.v) * plan.mcus_per_line;
  if (row_mcu >= first_mcu) return 0;
  return std::min(comp.blocks_wide, (first_mcu - row_mcu) * comp.h);
}

// Blocks of a component that hold recovered data.
template <class Fn>
void for_recovered_blocks(const TailPlan& plan, CoefficientComponent& comp, std::int64_t first_mcu,
                          Fn&& fn) {
  for (std::int64_t row = 0; row < comp.blocks_high; ++row) {
    std::int16_t* line =
        comp.coefficients.data() + static_cast<std::size_t>(row * comp.blocks_wide * 64);
    for (std::int64_t col = first_recovered_col(plan, comp, row, first_mcu);
         col < comp.blocks_wide; ++col)
      fn(line + static_cast<std::size_t>(col * 64));
  }
}

// Lost blocks of a component, those before MCU `first_mcu`: flat grey.
void clear_lost_blocks(const TailPlan& plan, CoefficientComponent& comp, std::int64_t first_mcu) {
  for (std::int64_t row = 0; row < comp.blocks_high; ++row) {
    const std::int64_t lost = first_recovered_col(plan, comp, row, first_mcu);
    if (lost == 0) break;  // later rows hold later MCUs
    std::int16_t* line =
        comp.coefficients.data() + static_cast<std::size_t>(row * comp.blocks_wide * 64);
    std::fill(line, line + lost * 64, std::int16_t{0});
  }
}

// The decode began with unknown DC predictors, so every DC value of component
// `c` is off by one constant. The constant must keep every DC value
// of the component within what 8-bit samples allow; within that range the
// chroma is taken to average neutral, and the luminance to clip least: its
// darkest and brightest blocks end up equally far from black and white.
// (Weighing in each block's spread, or clipping in RGB, came out worse on
// real photos: many have highlights that clip, and strong colour casts.)
void estimate_dc(TailPlan& plan, std::size_t c, std::int64_t first_mcu) {
  CoefficientComponent& comp = plan.image.components[c];
  const int q0 = comp.quant[0];
  int lo_dc = std::numeric_limits<int>::max();
  int hi_dc = std::numeric_limits<int>::min();
  double sum = 0;
  std::int64_t count = 0;
  for_recovered_blocks(plan, comp, first_mcu, [&](std::int16_t* block) {
    lo_dc = std::min<int>(lo_dc, block[0]);
    hi_dc = std::max<int>(hi_dc, block[0]);
    sum += block[0];
    ++count;
  });
  if (count == 0) return;
  // Block means from 0 to 255: DC from -1024 to 1016 before quantising.
  const int c_lo = -(1024 + q0 / 2) / q0 - lo_dc;
  const int c_hi = (1016 + q0 / 2) / q0 - hi_dc;
  int constant = 0;
  if (c_lo > c_hi) {
    constant = (c_lo + c_hi) / 2;  // wider than the legal range: centre it
  } else if (c == 0) {
    constant = (c_lo + c_hi) / 2;
  } else {
    constant = std::clamp(static_cast<int>(std::lround(-sum / static_cast<double>(count))), c_lo,
                          c_hi);
  }
  for_recovered_blocks(plan, comp, first_mcu, [&](std::int16_t* block) {
    block[0] = static_cast<std::int16_t>(block[0] + constant);
  });
}

// How well the luminance of MCU `mcu` joins the MCU below it: the mean
// absolute step between its bottom sample row and the top row below.
double seam_below(const TailPlan& plan, std::int64_t mcu) {
  const CoefficientComponent& comp = plan.image.components[0];
  const std::int64_t row = mcu / plan.mcus_per_line;
  const std::int64_t col = mcu % plan.mcus_per_line;
  double sum = 0;
  std::array<double, 64> f{};
  std::array<float, 64> above{};
  std::array<float, 64> below{};
  for (int bx = 0; bx < comp.h; ++bx) {
    const std::int64_t block_col = col * comp.h + bx;
    const auto samples = [&](std::int64_t block_row, std::array<float, 64>& out) {
      const std::int16_t* block = comp.block(block_row, block_col);
      for (std::size_t i = 0; i < 64; ++i) f[i] = static_cast<double>(block[i]) * comp.quant[i];
      inverse_dct(f, out);
    };
    samples(row * comp.v + comp.v - 1, above);
    samples((row + 1) * comp.v, below);
    for (std::size_t x = 0; x < 8; ++x) sum += std::abs(static_cast<double>(above[56 + x]) - below[x]);
  }
  return sum / (8.0 * comp.h);
}

// MCUs in a row that must join the picture below them before the recovered
// part is trusted to begin, and the MCUs then left out after all: the MCU
// in which the decode fell into step holds the true DC values (its DC
// differences from there on are the encoder's) and, with fine quantisers,
// noise too faint to break a seam, so a few such MCUs can pass.
constexpr std::int64_t SEAM_RUN = 4;
constexpr std::int64_t SEAM_MARGIN = 4;

// The earliest start may lie in the last damaged bytes or read the intact
// data out of step: its first MCUs decode, but are noise. Noise does not
// join the picture below it, which is genuine (the decode is in step long
// before it gets there), so the recovered part begins with the first run
// of MCUs whose seams with the row below look like the picture's own.
std::int64_t first_genuine_mcu(const TailPlan& plan, std::int64_t first_full) {
  const std::int64_t per_line = plan.mcus_per_line;
  const std::int64_t below_limit = plan.total_mcus - per_line;  // MCUs with a row below
  if (first_full >= below_limit) return std::min(first_full + 2, plan.total_mcus);
  // The picture's own seams, a row further down.
  std::vector<double> reference;
  for (std::int64_t m = first_full + per_line; m < below_limit && reference.size() < 256; ++m)
    reference.push_back(seam_below(plan, m));
  double typical = 8.0;
  if (!reference.empty()) {
    const auto middle = reference.begin() + static_cast<std::ptrdiff_t>(reference.size() / 2);
    std::nth_element(reference.begin(), middle, reference.end());
    typical = *middle;
  }
  const double limit = std::max(3.0 * typical, typical + 6.0);
  std::int64_t run = 0;
  for (std::int64_t m = first_full; m < below_limit; ++m) {
    run = seam_below(plan, m) <= limit ? run + 1 : 0;
    if (run == SEAM_RUN) return std::min(m - SEAM_RUN + 1 + SEAM_MARGIN, plan.total_mcus);
  }
  return below_limit;
}

std::optional<TailRecovery> recover_without_restart(TailPlan& plan, ByteView data,
                                                    const FfPositions& ff,
                                                    const CleanStretch& stretch,
                                                    const StopFlag& stop_flag) {
  // Intact data of such a scan holds no marker, so it lies after the last
  // one of the stretch (a restart code there is damage too).
  std::int64_t begin = stretch.begin;
  auto it = std::lower_bound(ff.begin(), ff.end(), stretch.begin);
  for (; it != ff.end() && *it + 1 < stretch.eoi; ++it)
    if (data[static_cast<std::size_t>(*it + 1)] != 0x00) begin = *it + 2;
  if (begin >= stretch.eoi) return std::nullopt;
  const Bytes clean = destuff_no_restart(
      data.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(stretch.eoi - begin)));
  TailResync resync(plan, clean);
  const std::optional<TailResync::Start> start = resync.find(stop_flag);
  if (!start) return std::nullopt;
  std::vector<std::uint64_t> mcu_bits;
  if (start->staged) {
    place_staged(plan, *start, resync.staged());
    mcu_bits = resync.staged_mcu_bits();
  } else {
    try {
      FastBitReader reader = reader_at(clean, start->bit);
      decode_into(plan, reader, start->first_mcu, start->block,
                  plan.total_mcus - start->first_mcu, &mcu_bits);
    } catch (const HuffmanDecodeError&) {
      return std::nullopt;  // cannot happen: the same decode reached the end before
    }
  }
  const std::int64_t first_full = start->first_mcu + (start->block == 0 ? 0 : 1);
  const std::int64_t first = first_genuine_mcu(plan, first_full);
  for_each_component(plan.image.components.size(), [&](std::size_t c) {
    clear_lost_blocks(plan, plan.image.components[c], first);
    estimate_dc(plan, c, first);
  });
  TailRecovery recovery;
  if (first >= plan.total_mcus) return std::nullopt;
  const std::uint64_t first_bit =
      start->bit - start->bit % 8 + mcu_bits[static_cast<std::size_t>(first - start->first_mcu)];
  recovery.start = {raw_offset_of(data, begin, static_cast<std::int64_t>(first_bit / 8)), first,
                    0, false};
  recovery.image = std::move(plan.image);
  return recovery;
}

}  // namespace

TailOutcome recover_tail_coefficients(ByteView header, ByteView corrupted,
                                      const StopFlag& stop_flag) {
  TailOutcome outcome;
  if (is_progressive_header(header)) {
    outcome.failure = TailFailure::progressive;
    return outcome;
  }
  const std::optional<JpegLayout> layout = JpegLayout::try_build(header);
  std::optional<TailPlan> plan;
  if (layout) plan = make_tail_plan(*layout);
  if (!plan) {
    outcome.failure = TailFailure::unusable_header;
    return outcome;
  }
  const FfPositions ff = find_ff_positions(corrupted);
  const std::optional<CleanStretch> stretch = find_clean_stretch(corrupted, ff, stop_flag);
  if (stop_flag && stop_flag()) {
    outcome.failure = TailFailure::stopped;
    return outcome;
  }
  if (!stretch) {
    outcome.failure = TailFailure::nothing_after_damage;
    return outcome;
  }
  outcome.recovery = plan->restart_interval > 0
                         ? recover_after_restart(*plan, corrupted, ff, *stretch, stop_flag)
                         : recover_without_restart(*plan, corrupted, ff, *stretch, stop_flag);
  if (!outcome.recovery) {
    // Random bytes run a few hundred bytes between stray markers and now and
    // then reach a stray EOI; a stretch that short is no scan's tail.
    outcome.failure = stop_flag && stop_flag()                        ? TailFailure::stopped
                      : stretch->eoi - stretch->begin < MIN_TAIL_STRETCH ? TailFailure::nothing_after_damage
                                                                         : TailFailure::no_resync;
  }
  return outcome;
}

}  // namespace detail

namespace {

std::string tail_failure_note(detail::TailFailure failure) {
  switch (failure) {
    case detail::TailFailure::progressive:
      return "This is a progressive JPEG: its picture is spread over several scans, so the data "
             "after the damaged start cannot be decoded on its own -- the rest of this photo is "
             "out of reach of tail recovery.";
    case detail::TailFailure::unusable_header:
      return "This header cannot be used for tail recovery (it lacks a frame, scan, Huffman or "
             "quantisation table that the scan needs, or its layout is not supported).";
    case detail::TailFailure::nothing_after_damage:
      return "No intact scan data follows the damage in this file -- there is nothing left to "
             "recover after the damaged start.";
    case detail::TailFailure::stopped:
      return "Tail recovery was stopped before it found where the intact data begins.";
    case detail::TailFailure::no_resync:
      break;
  }
  return "The data after the damage does not decode as the rest of this header's scan -- the "
         "header may not come from the same camera and settings as this photo.";
}

}  // namespace

RepairResult recover_tail(ByteView header, const std::filesystem::path& corrupted_path,
                          const std::filesystem::path& output_path, const LogFn& log,
                          const StopFlag& stop_flag) {
  refuse_to_overwrite_input(corrupted_path, output_path);
  const Bytes data = read_file(corrupted_path);
  detail::TailOutcome outcome = detail::recover_tail_coefficients(header, data, stop_flag);
  RepairResult result;
  if (!outcome.recovery) {
    result.notes.push_back(tail_failure_note(outcome.failure));
    return result;
  }
  const detail::TailRecovery& recovery = *outcome.recovery;
  if (log) {
    log("Found the intact rest of the scan at byte offset " +
        format_thousands(recovery.start.byte_offset) + ".");
  }
  write_file_atomic(output_path, [&] { return encode_coefficients(recovery.image); });

  // MCU rows counted from 1; the start's own row is genuine only from its
  // first MCU on.
  const auto layout = detail::JpegLayout::try_build(header);
  const std::int64_t per_line = layout ? layout->mcus_per_line : 1;
  const std::int64_t lines = layout ? layout->mcu_lines : 1;
  const std::int64_t first = recovery.start.first_mcu;
  const std::int64_t first_full_row = (first + per_line - 1) / per_line;  // 0-based
  std::string rows;
  if (first_full_row >= lines) {
    rows = "the right part of MCU row " + format_thousands(lines) + " of " +
           format_thousands(lines) + " is";
  } else {
    rows = "MCU rows " + format_thousands(first_full_row + 1) + " to " + format_thousands(lines) +
           " of " + format_thousands(lines);
    if (first % per_line != 0)
      rows += " (and the right part of row " + format_thousands(first_full_row) + ")";
    rows += " are";
  }
  std::string note = "Recovered the part of the picture after the damaged start: " + rows +
                     " the photo's own data, decoded from byte offset " +
                     format_thousands(recovery.start.byte_offset) +
                     " and written without recompression; the lost rows above are flat grey.";
  note += recovery.start.dc_exact
              ? " A restart marker follows the damage, so the colours are exact."
              : " The damage took the brightness and colour reference with it, so the colours "
                "were estimated and may be slightly off.";
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = recovery.start.byte_offset;
  result.notes.push_back(std::move(note));
  return result;
}

}  // namespace jpeg_repair
