// The partial-boundary search: the earliest shift from which the damaged
// data stays clean for a long stretch and decodes into the top of a
// photograph, and the partial save that re-encodes what such a stretch
// decodes to. Fragment recovery runs the same search window after window.
//
// Candidates are tried in ascending order (PartialSearch::Impl::search and
// accepts). Every test of a candidate is a pure function of it, so they run
// from the cheapest to the dearest, each step a function of its own:
//  1. walks_far: span lookups, a marker at the first byte, the walk (long
//     enough, or to an EOI) and, for a progressive header, no copy of the
//     header's own SOS inside the stretch;
//  2. huffman_verdicts_pass: the judge's whole-scan verdict, then the capped
//     verdicts of the MCU tiers (the top rows, then eight times as many);
//  3. preview_looks_like_photo: a lenient decode of the top rows and their
//     statistics, which an exact fit of the scan overrides.
// In the window from the file's first byte a stretch that runs to its EOI
// is a whole scan, which fragment recovery splices byte for byte like a
// full repair; before step 3 starts_the_scan asks the start check of such a
// stretch of a sequential header whether it begins at the scan's first MCU
// and is the best start of its family.
// After many candidates that walk far have failed, work_ahead answers steps
// 2 and 3 of the next ones on several threads, and accepts reads them.
// Step 3 costs a decode, and a file's decodes are bounded
// (MAX_SEARCH_DECODES): each candidate that reaches step 3 takes one from
// the file's budget in ascending order, whoever works it out, so the answer
// never depends on the threads.
#include "jpeg_repair/strategies/partial_search.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/file_threads.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies/search_support.hpp"
#include "jpeg_repair/validation/acceptance.hpp"
#include "jpeg_repair/validation/scan_judge.hpp"
#include "jpeg_repair/validation/start_check.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair {
namespace detail {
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

// The capped Huffman verdicts of a sequential header: the first `mcu_cap`
// MCUs must decode within the first `byte_cap` bytes of the stretch.
struct McuTier {
  std::int64_t mcu_cap = 0;
  std::int64_t byte_cap = 0;
};

// The MCU tiers of a sequential header: the MCUs of the rows a preview
// shows (`top_rows`, rounded up to whole MCU rows), then eight times as
// many, each with its byte cap.
std::vector<McuTier> mcu_tiers(const JpegLayout& layout, int top_rows, std::int64_t min_clean_run) {
  std::vector<McuTier> tiers;
  if (layout.v_max <= 0) return tiers;
  const std::int64_t rows_per_mcu = 8 * std::int64_t{layout.v_max};
  const std::int64_t mcu_rows = top_rows > 0 ? (top_rows + rows_per_mcu - 1) / rows_per_mcu : 0;
  const std::int64_t base = saturating_mul(layout.mcus_per_line, mcu_rows);
  for (const int m : MCU_TIER_MULTIPLIERS)
    tiers.push_back({std::min(saturating_mul(base, m), layout.total_mcus), saturating_mul(min_clean_run, m)});
  return tiers;
}

// Offsets in the data of byte-exact copies of the header's last segment,
// its SOS.
std::vector<std::int64_t> find_own_sos_copies(const HeaderInfo& header, ByteView data) {
  std::vector<std::int64_t> copies;
  const std::optional<ByteView> sos = header.final_sos();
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

// Work ahead only after this many failures: a batch that reaches past the
// shift that is accepted costs each worker a whole-scan decode for
// nothing, which a search that ends after a few thousand failures (the
// usual header damage) would pay in full.
constexpr std::int64_t PARALLEL_AFTER = 65536;

}  // namespace

// The header followed by data[begin, end).
Bytes header_plus(ByteView header, ByteView data, std::int64_t begin, std::int64_t end) {
  Bytes out;
  out.reserve(header.size() + static_cast<std::size_t>(end - begin));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin() + begin, data.begin() + end);
  return out;
}

// Everything the partial-boundary search derives from the header and the
// data alone, and the steps of a candidate (see the opening comment). The
// steps are defined after the class, inline: they run once per candidate
// shift, and inlined into the ascending loop as they would be in the class.
class PartialSearch::Impl {
 public:
  Impl(const HeaderInfo& header, ByteView data, std::int64_t limit, std::int64_t min_clean_run,
       int top_rows);

  CleanRun walk(std::int64_t shift);
  std::optional<std::int64_t> search(std::int64_t lo, std::int64_t hi, double min_top_std,
                                     const LogFn& log, const StopFlag& stop_flag);

 private:
  // A candidate's answer worked out ahead of the ascending loop.
  enum class Answer : std::uint8_t {
    unknown,
    fails_huffman,  // failed step 2: no decode
    passes,         // passed step 3
    fails_decode,   // failed it
    not_decoded,    // passed step 2 but lay beyond the budget of decodes
  };
  struct Ahead {
    std::int64_t shift = 0;
    CleanRun run;
    Answer answer = Answer::unknown;
    std::int64_t stretch_end = 0;
    std::optional<ScanVerdict> whole;  // step 2's verdict when it passed
  };

  bool accepts(std::int64_t shift, std::int64_t hi, double min_top_std);
  std::optional<CleanRun> walks_far(std::int64_t shift);
  // Step 2 for a candidate that walks far: the whole-scan verdict when it
  // passes, and where its stretch ends.
  std::optional<ScanVerdict> huffman_stage(std::int64_t shift, const CleanRun& run,
                                           std::int64_t& stretch_end, ScanJudge& judge) const;
  std::optional<ScanVerdict> huffman_verdicts_pass(std::int64_t shift, std::int64_t stretch_end,
                                                   bool short_to_eoi, ScanJudge& judge) const;
  bool preview_looks_like_photo(std::int64_t shift, std::int64_t stretch_end,
                                const ScanVerdict& whole, double min_top_std) const;
  bool starts_the_scan(std::int64_t shift, const CleanRun& run, const ScanVerdict& whole);
  bool first_rows_refuse(std::int64_t shift, const CleanRun& run);
  void work_ahead(std::int64_t from, std::int64_t hi, double min_top_std);
  template <class Body>
  void on_workers(std::size_t count, Body&& body);

 public:
  bool decode_budget_spent() const noexcept { return pre_.decode_budget_spent(); }

 private:
  ScanJudge& scan_judge();

  const HeaderInfo header_;
  ByteView data_;
  std::int64_t min_clean_run_;
  int top_rows_;
  bool progressive_;
  WalkMode mode_;
  SearchPrecomputation pre_;
  std::vector<std::int64_t> own_sos_copies_;  // progressive headers only
  const JpegLayout* layout_ = nullptr;        // sequential headers only
  std::vector<McuTier> tiers_;
  std::unique_ptr<ScanJudge> judge_;
  std::unique_ptr<StartCheck> start_;  // built for the first whole scan of the top window
  bool top_window_ = false;            // the window searched begins at the file's first byte
  // The last walk: it holds for every shift in (walk_from_, walk_to_].
  std::int64_t walk_from_ = 0;
  std::int64_t walk_to_ = -1;
  std::int64_t walk_stop_ = 0;
  bool walk_eoi_ = false;
  std::int64_t rejected_walkers_ = 0;
  std::int64_t refused_through_ = -1;  // shifts known to fail with one already refused
  std::vector<Ahead> ahead_;
  std::size_t ahead_next_ = 0;
  std::int64_t ahead_begin_ = 0;
  std::int64_t ahead_end_ = 0;
  double ahead_min_top_std_ = 0;
  std::vector<std::unique_ptr<ScanJudge>> worker_judges_;
};

PartialSearch::Impl::Impl(const HeaderInfo& header, ByteView data, std::int64_t limit,
                          std::int64_t min_clean_run, int top_rows)
    : header_(header),
      data_(data),
      min_clean_run_(min_clean_run),
      top_rows_(top_rows),
      progressive_(header.progressive()),
      mode_(walk_mode_for(header)),
      pre_(data, limit) {
  if (progressive_) {
    own_sos_copies_ = find_own_sos_copies(header, data);
  } else {
    layout_ = header.layout();
    if (layout_) tiers_ = mcu_tiers(*layout_, top_rows, min_clean_run);
  }
}

// How far the walk from `shift` gets, and whether it stopped at an EOI
// marker (the only stop whose 0xFF is followed by 0xD9). Every shift
// between two 0xFF bytes walks the same way, so consecutive candidates
// reuse the last walk.
inline CleanRun PartialSearch::Impl::walk(std::int64_t shift) {
  if (!(walk_from_ < shift && shift <= walk_to_)) {
    const FfPositions& ff = pre_.ff_positions();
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

inline std::optional<std::int64_t> PartialSearch::Impl::search(std::int64_t lo, std::int64_t hi,
                                                        double min_top_std, const LogFn& log,
                                                        const StopFlag& stop_flag) {
  // A sequential header whose layout cannot be built fails the whole-scan
  // check for every candidate: the validator cannot build it either.
  if (!progressive_ && !layout_) return std::nullopt;
  if (pre_.decode_budget_spent()) return std::nullopt;
  top_window_ = lo <= 0;
  ProgressClock clock(log);
  for (std::int64_t shift = std::max<std::int64_t>(lo, 0); shift < hi; ++shift) {
    shift = pre_.next_outside_runs(shift);
    if (shift >= hi) break;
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
    if (pre_.decode_budget_spent()) {
      if (log) log(decode_budget_line());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// One candidate of the ascending loop: its answer worked out ahead, or its
// steps run here.
inline bool PartialSearch::Impl::accepts(std::int64_t shift, std::int64_t hi, double min_top_std) {
  if (shift <= refused_through_) return false;
  if (ahead_end_ <= shift || ahead_begin_ > shift || ahead_min_top_std_ != min_top_std) {
    // Only for sequential headers: there a candidate that fails costs the
    // judge a few MCUs, while every progressive candidate costs a whole
    // decode, whose memory would be paid once per thread.
    if (!progressive_ && rejected_walkers_ >= PARALLEL_AFTER && file_threads() > 1) {
      work_ahead(shift, hi, min_top_std);
    } else {
      ahead_.clear();
      ahead_begin_ = ahead_end_ = 0;
    }
  }
  std::optional<CleanRun> run;
  Answer answer = Answer::unknown;
  std::int64_t stretch_end = 0;
  std::optional<ScanVerdict> whole;
  if (ahead_begin_ <= shift && shift < ahead_end_) {
    while (ahead_next_ < ahead_.size() && ahead_[ahead_next_].shift < shift) ++ahead_next_;
    if (ahead_next_ == ahead_.size() || ahead_[ahead_next_].shift != shift) return false;
    const Ahead& ahead = ahead_[ahead_next_];
    run = ahead.run;
    answer = ahead.answer;
    stretch_end = ahead.stretch_end;
    whole = ahead.whole;
  } else {
    run = walks_far(shift);
    if (!run) return false;
  }
  const bool worked_here = answer == Answer::unknown;
  if (worked_here) {
    whole = huffman_stage(shift, *run, stretch_end, scan_judge());
    answer = whole ? Answer::not_decoded : Answer::fails_huffman;
  }
  bool pass = false;
  if (answer != Answer::fails_huffman) {
    if (!pre_.take_decode()) return false;  // the budget is spent: the search ends
    // A stretch from the file's top to its EOI: the start check's look at
    // its first rows (which refuses most neighbours of the true start in
    // less time than the preview takes), the preview, then the whole check.
    pass = !first_rows_refuse(shift, *run) &&
           (answer == Answer::not_decoded ? preview_looks_like_photo(shift, stretch_end, *whole, min_top_std)
                                          : answer == Answer::passes) &&
           starts_the_scan(shift, *run, *whole);
  }
  if (!pass) {
    ++rejected_walkers_;
    // A progressive stream whose rest after the first scan fails refuses
    // every shift before the same marker.
    if (worked_here && judge_) refused_through_ = judge_->rejected_through(shift);
  }
  return pass;
}

// Step 1, the structural tests: span lookups, the marker at the candidate's
// first byte and the walk; absent when one rejects the candidate.
inline std::optional<CleanRun> PartialSearch::Impl::walks_far(std::int64_t shift) {
  if (pre_.in_gap_span(shift)) return std::nullopt;
  if (pre_.in_repeating_run(shift)) return std::nullopt;
  // The surviving SOS segment in front of the scan: shifts inside it walk
  // and decode cleanly after resynchronising, but splice scan parameters
  // in as picture data.
  if (pre_.in_marker_span(shift)) return std::nullopt;
  // Entropy-coded data never begins with a marker. In progressive mode the
  // walk steps over table and scan segments, so a shift on the 0xFF of the
  // header's own last DHT or SOS would otherwise walk cleanly and decode
  // (the decoder simply reads the segments twice) and win the ascending
  // order with those segments spliced in front of the scan.
  if (begins_with_segment_marker(data_, shift)) return std::nullopt;
  const CleanRun run = walk(shift);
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

// Step 2 for a candidate that walks far. A pure function of the candidate
// (the judge only shares work), so any number of them may run at once,
// each with its own judge.
inline std::optional<ScanVerdict> PartialSearch::Impl::huffman_stage(std::int64_t shift, const CleanRun& run,
                                                              std::int64_t& stretch_end,
                                                              ScanJudge& judge) const {
  // A short stretch that reached its EOI is judged on the data through
  // that EOI marker.
  const bool short_to_eoi = run.length < min_clean_run_;
  stretch_end = short_to_eoi ? shift + run.length + 2 : static_cast<std::int64_t>(data_.size());
  return huffman_verdicts_pass(shift, stretch_end, short_to_eoi, judge);
}

// Step 2: the whole-scan verdict, then the capped verdict of each MCU tier
// over the stretch. The whole-scan verdict when all pass.
inline std::optional<ScanVerdict> PartialSearch::Impl::huffman_verdicts_pass(std::int64_t shift,
                                                                      std::int64_t stretch_end,
                                                                      bool short_to_eoi,
                                                                      ScanJudge& judge) const {
  const ScanVerdict whole = judge.judge(shift);
  if (!whole.valid) return std::nullopt;
  // For a sequential header the whole-scan verdict proves a short stretch
  // to be the rest of the scan. A progressive one has no such verdict, and
  // the scan of an embedded thumbnail walks to its own EOI just as well;
  // only an exact fit of the first scan speaks for such a stretch.
  if (short_to_eoi && progressive_ && !whole.exact_fit) return std::nullopt;
  for (const McuTier& tier : tiers_) {
    const std::int64_t end = shift + std::min(tier.byte_cap, stretch_end - shift);
    if (!judge.judge(shift, tier.mcu_cap, end).valid) return std::nullopt;
  }
  return whole;
}

// The photo's top that runs to its EOI is a whole scan, spliced byte for
// byte like a full repair, and it must start where a full repair would (see
// accepted_start; where the start check does not read the layout, the
// splice itself is judged by full_repair_holds).
bool PartialSearch::Impl::first_rows_refuse(std::int64_t shift, const CleanRun& run) {
  if (!top_window_ || !run.ends_at_eoi || progressive_ || !layout_) return false;
  try {
    if (!start_) start_ = std::make_unique<StartCheck>(*layout_, data_);
    return start_->first_rows_refuse(shift);
  } catch (const std::exception&) {
    return false;
  }
}

bool PartialSearch::Impl::starts_the_scan(std::int64_t shift, const CleanRun& run, const ScanVerdict& whole) {
  if (!top_window_ || !run.ends_at_eoi || progressive_ || !layout_) return true;
  try {
    if (!start_) start_ = std::make_unique<StartCheck>(*layout_, data_);
    const StartVerdict start = start_->judge(shift);
    // A scan that does not fit exactly is no full repair, and its top rows'
    // statistics judge it as before, unless the start check knows it for a
    // start inside the scan or a lesser member of a family (of a family
    // whose members it cannot tell apart the earliest stands, as before).
    if (!whole.exact_fit) return start != StartVerdict::inside_scan && start != StartVerdict::family_member;
    return accepted_start(false, whole, true, start);
  } catch (const std::exception&) {
    return false;
  }
}

// Step 3: a lenient decode of the top rows from the stretch, and their
// statistics: a real photograph's top rows vary and change gradually.
inline bool PartialSearch::Impl::preview_looks_like_photo(std::int64_t shift, std::int64_t stretch_end,
                                                   const ScanVerdict& whole,
                                                   double min_top_std) const {
  const std::int64_t preview_end =
      progressive_ ? stretch_end
                   : shift + std::min(min_clean_run_ > 0 ? min_clean_run_ : 0, stretch_end - shift);
  try {
    const DecodeOutcome preview = decode_jpeg(header_plus(header_.bytes(), data_, shift, preview_end),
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

// Once a search has turned down many candidates that walk far (every shift
// after an encrypted prefix walks to the EOI and decodes after
// resynchronising), steps 2 and 3 of the next candidates that walk far are
// worked out on several threads, each with its own judge: step 2 for all of
// them, then step 3 for those that pass it, as many as the file's budget of
// decodes has left, in ascending order. The ascending loop then only reads
// the answers, so the first accepted shift, the budget it leaves, the stop
// checks and the log lines stay what they were.
inline void PartialSearch::Impl::work_ahead(std::int64_t from, std::int64_t hi, double min_top_std) {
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
    if (const auto run = walks_far(shift)) ahead_.push_back({shift, *run, Answer::unknown, 0, std::nullopt});
  }
  ahead_end_ = shift;
  on_workers(ahead_.size(), [this](std::size_t i, ScanJudge& judge) {
    Ahead& a = ahead_[i];
    a.whole = huffman_stage(a.shift, a.run, a.stretch_end, judge);
    a.answer = a.whole ? Answer::not_decoded : Answer::fails_huffman;
  });
  // The decodes the budget allows, in ascending order; those past it stay
  // not_decoded, and the loop finds the budget spent when it gets there.
  std::vector<std::size_t> to_decode;
  for (std::size_t i = 0; i < ahead_.size(); ++i) {
    if (ahead_[i].answer == Answer::not_decoded &&
        static_cast<std::int64_t>(to_decode.size()) < pre_.decodes_left())
      to_decode.push_back(i);
  }
  on_workers(to_decode.size(), [this, &to_decode, min_top_std](std::size_t k, ScanJudge&) {
    Ahead& a = ahead_[to_decode[k]];
    a.answer = preview_looks_like_photo(a.shift, a.stretch_end, *a.whole, min_top_std) ? Answer::passes
                                                                                         : Answer::fails_decode;
  });
}

// Runs `body(i, judge)` for i in [0, count) on the workers, each slice of
// consecutive indices on one worker with its own judge. An index whose body
// threw keeps its answer: the ascending loop works it out itself.
template <class Body>
inline void PartialSearch::Impl::on_workers(std::size_t count, Body&& body) {
  if (count == 0) return;
  const unsigned workers = std::min<unsigned>(file_threads(), static_cast<unsigned>(count));
  while (worker_judges_.size() < workers) worker_judges_.emplace_back();
  std::vector<std::thread> threads;
  const std::size_t slice = (count + workers - 1) / workers;
  for (unsigned w = 0; w < workers; ++w) {
    const std::size_t begin = w * slice;
    const std::size_t end = std::min(count, begin + slice);
    if (begin >= end) break;
    auto work = [this, w, begin, end, &body] {
      const FileThreadsScope alone(1);
      try {
        if (!worker_judges_[w]) worker_judges_[w] = std::make_unique<ScanJudge>(header_, data_);
        for (std::size_t i = begin; i < end; ++i) body(i, *worker_judges_[w]);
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

inline ScanJudge& PartialSearch::Impl::scan_judge() {
  if (!judge_) judge_ = std::make_unique<ScanJudge>(header_, data_);
  return *judge_;
}

PartialSearch::PartialSearch(const HeaderInfo& header, ByteView data, std::int64_t limit,
                             std::int64_t min_clean_run, int top_rows)
    : impl_(std::make_unique<Impl>(header, data, limit, min_clean_run, top_rows)) {}

PartialSearch::~PartialSearch() = default;

CleanRun PartialSearch::walk(std::int64_t shift) { return impl_->walk(shift); }

bool PartialSearch::decode_budget_spent() const noexcept { return impl_->decode_budget_spent(); }

std::optional<std::int64_t> PartialSearch::search(std::int64_t lo, std::int64_t hi,
                                                  double min_top_std, const LogFn& log,
                                                  const StopFlag& stop_flag) {
  return impl_->search(lo, hi, min_top_std, log, stop_flag);
}

}  // namespace detail

std::optional<std::int64_t> find_partial_shift(const HeaderInfo& reference_header,
                                               ByteView corrupt_data,
                                               std::optional<SearchRange> search_range,
                                               std::int64_t min_clean_run, int top_rows,
                                               double min_top_std, const LogFn& log,
                                               const StopFlag& stop_flag) {
  const auto n = static_cast<std::int64_t>(corrupt_data.size());
  const std::int64_t lo = search_range ? search_range->lo : 0;
  const std::int64_t hi = std::min(search_range ? search_range->hi : n, n);
  if (std::max<std::int64_t>(lo, 0) >= hi) return std::nullopt;
  detail::PartialSearch search(reference_header, corrupt_data, hi, min_clean_run, top_rows);
  return search.search(lo, hi, min_top_std, log, stop_flag);
}

std::optional<std::int64_t> find_partial_shift(ByteView reference_header, ByteView corrupt_data,
                                               std::optional<SearchRange> search_range,
                                               std::int64_t min_clean_run, int top_rows,
                                               double min_top_std, const LogFn& log,
                                               const StopFlag& stop_flag) {
  return find_partial_shift(HeaderInfo(reference_header), corrupt_data, search_range,
                            min_clean_run, top_rows, min_top_std, log, stop_flag);
}

RepairResult repair_partial_intermittent(const HeaderInfo& header,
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
  detail::save_partial_as_valid_jpeg(
      detail::header_plus(header.bytes(), data, std::min(*shift, n), n), output_path, 95);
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

RepairResult repair_partial_intermittent(ByteView header,
                                         const std::filesystem::path& corrupted_path,
                                         const std::filesystem::path& output_path,
                                         std::optional<SearchRange> search_range,
                                         std::optional<std::int64_t> shift, const LogFn& log,
                                         const StopFlag& stop_flag) {
  return repair_partial_intermittent(HeaderInfo(header), corrupted_path, output_path,
                                     search_range, shift, log, stop_flag);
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

}  // namespace jpeg_repair
