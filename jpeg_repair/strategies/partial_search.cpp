// The partial-boundary search: the earliest shift from which the damaged
// data stays clean for a long stretch and decodes into the top of a
// photograph, and the partial save that re-encodes what such a stretch
// decodes to. Fragment recovery runs the same search window after window.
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

struct McuTier {
  std::int64_t mcu_cap = 0;
  std::int64_t byte_cap = 0;
};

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
// data alone. One instance answers any number of windows of the same data
// that end at its limit with the answers a fresh search of each window
// would give, because none of it depends on where a window starts.
class PartialSearch::Impl {
 public:
  Impl(ByteView header, ByteView data, std::int64_t limit, std::int64_t min_clean_run,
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
    // A window from the file's first byte looks for the photo's top: there a
    // stretch that runs to its EOI is a whole scan, which fragment recovery
    // splices byte for byte, and it must start where a full repair would.
    top_window_ = lo <= 0;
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

  // How the decoding tests judged a candidate.
  enum class Tested : std::uint8_t {
    unknown,
    fails,
    passes,          // the statistics of the top rows passed
    passes_by_fit,   // the scan fits exactly; the statistics were not asked
  };

  // The rest of the tests, for a candidate that walks far. A pure function
  // of the candidate (the judge only shares work), so any number of them
  // may run at once, each with its own judge.
  Tested passes_decoding_tests(std::int64_t shift, const detail::CleanRun& run, double min_top_std,
                               detail::ScanJudge& judge) const {
    const std::int64_t stretch_end = stretch_end_of(shift, run);
    const detail::ScanVerdict whole = judge.judge(shift);
    if (!whole.valid) return Tested::fails;
    const bool short_to_eoi = run.length < min_clean_run_;
    // For a sequential header the whole-scan verdict proves a short stretch
    // to be the rest of the scan. A progressive one has no such verdict, and
    // the scan of an embedded thumbnail walks to its own EOI just as well;
    // only an exact fit of the first scan speaks for such a stretch. Nor is
    // a progressive stretch to its EOI ever the photo's top without it.
    if (progressive_ && !whole.exact_fit && (short_to_eoi || (top_window_ && run.ends_at_eoi)))
      return Tested::fails;
    for (const McuTier& tier : tiers_) {
      const std::int64_t end = shift + std::min(tier.byte_cap, stretch_end - shift);
      if (!judge.judge(shift, tier.mcu_cap, end).valid) return Tested::fails;
    }
    // A scan that the header's tables account for MCU for MCU is the
    // photo, even when its top is a flat sky or a dark chart edge -- once
    // the start check confirms the start, for a whole scan.
    if (whole.exact_fit) return preview_decodes(shift, stretch_end) ? Tested::passes_by_fit : Tested::fails;
    return top_rows_look_like_photo(shift, stretch_end, min_top_std) ? Tested::passes : Tested::fails;
  }

  // A short stretch that reached its EOI is judged on the data through
  // that EOI marker.
  std::int64_t stretch_end_of(std::int64_t shift, const detail::CleanRun& run) const {
    return run.length < min_clean_run_ ? shift + run.length + 2 : static_cast<std::int64_t>(data_.size());
  }

  DecodeOutcome preview(std::int64_t shift, std::int64_t stretch_end) const {
    const std::int64_t preview_end =
        progressive_ ? stretch_end : shift + std::min(min_clean_run_ > 0 ? min_clean_run_ : 0,
                                                       stretch_end - shift);
    return decode_jpeg(header_plus(header_, data_, shift, preview_end), DecodeMode::lenient,
                       std::max(top_rows_, 1));
  }

  bool preview_decodes(std::int64_t shift, std::int64_t stretch_end) const {
    try {
      const DecodeOutcome decoded = preview(shift, stretch_end);
      return decoded && !decoded.image->empty();
    } catch (const std::exception&) {
      return false;
    }
  }

  bool top_rows_look_like_photo(std::int64_t shift, std::int64_t stretch_end, double min_top_std) const {
    try {
      const DecodeOutcome decoded = preview(shift, stretch_end);
      if (!decoded || decoded.image->empty()) return false;
      if (top_rows_ <= 0) return true;  // nothing measured, nothing to veto
      const Image gray = to_gray(*decoded.image);
      const int rows = std::min(top_rows_, gray.height);
      if (stats::image_std(gray, rows) < min_top_std) return false;
      const std::optional<double> smooth = stats::smoothness(gray, rows);
      return !(smooth && *smooth > PARTIAL_MAX_ROW_SMOOTHNESS);
    } catch (const std::exception&) {
      return false;
    }
  }

  // The photo's top that runs to its EOI is a whole scan, spliced byte for
  // byte like a full repair: it must be one (see accepted_start; where the
  // start check cannot judge, the top rows' statistics stand for the
  // photo's).
  bool starts_the_scan(std::int64_t shift, const detail::CleanRun& run, Tested tested, double min_top_std) {
    if (!top_window_ || progressive_ || !run.ends_at_eoi) return true;
    if (tested != Tested::passes_by_fit) return false;
    const detail::StartVerdict start = start_check().judge(shift);
    const bool photo = start != detail::StartVerdict::not_judged ||
                       top_rows_look_like_photo(shift, stretch_end_of(shift, run), min_top_std);
    return detail::accepted_start(false, detail::ScanVerdict{true, true}, photo, start);
  }

  detail::StartCheck& start_check() {
    if (!start_) start_ = std::make_unique<detail::StartCheck>(*layout_, data_);
    return *start_;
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
    Tested answer = Tested::unknown;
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
    Tested answer = Tested::unknown;
    if (ahead_begin_ <= shift && shift < ahead_end_) {
      while (ahead_next_ < ahead_.size() && ahead_[ahead_next_].shift < shift) ++ahead_next_;
      if (ahead_next_ == ahead_.size() || ahead_[ahead_next_].shift != shift) return false;
      run = ahead_[ahead_next_].run;
      answer = ahead_[ahead_next_].answer;
    } else {
      run = walks_far(shift);
      if (!run) return false;
    }
    // The first whole scan of the top window pays a second decode of the
    // scan for the start check: it runs beside the Huffman verdict.
    if (!start_begun_ && top_window_ && !progressive_ && run->ends_at_eoi) {
      start_begun_ = true;
      start_check().begin(shift);
    }
    if (answer == Tested::unknown) answer = passes_decoding_tests(shift, *run, min_top_std, scan_judge());
    const bool pass = answer != Tested::fails && starts_the_scan(shift, *run, answer, min_top_std);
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
      if (const auto run = walks_far(shift)) ahead_.push_back({shift, *run, Tested::unknown});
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
                passes_decoding_tests(ahead_[i].shift, ahead_[i].run, min_top_std, *worker_judges_[w]);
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
  std::unique_ptr<detail::StartCheck> start_;
  bool start_begun_ = false;
  bool top_window_ = false;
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

PartialSearch::PartialSearch(ByteView header, ByteView data, std::int64_t limit,
                             std::int64_t min_clean_run, int top_rows)
    : impl_(std::make_unique<Impl>(header, data, limit, min_clean_run, top_rows)) {}

PartialSearch::~PartialSearch() = default;

CleanRun PartialSearch::walk(std::int64_t shift) { return impl_->walk(shift); }

std::optional<std::int64_t> PartialSearch::search(std::int64_t lo, std::int64_t hi,
                                                  double min_top_std, const LogFn& log,
                                                  const StopFlag& stop_flag) {
  return impl_->search(lo, hi, min_top_std, log, stop_flag);
}

}  // namespace detail

std::optional<std::int64_t> find_partial_shift(ByteView reference_header, ByteView corrupt_data,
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
  detail::save_partial_as_valid_jpeg(detail::header_plus(header, data, std::min(*shift, n), n),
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

}  // namespace jpeg_repair
