// Full-repair shift search and height sweep.
//
// Candidates are tried in ascending order and the first that passes every
// filter wins; the earliest is the genuine start, since a few bytes later a
// decode can fall into step with the true one. All filters are pure, so they
// run cheapest first: span lookups, the walk to EOI (answered once per 0xFF
// byte), the Huffman verdict with its exact fit (shared work between
// candidates in ScanJudge), and only then the start check and the strict
// decode.
#include "jpeg_repair/strategies/full_search.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation/acceptance.hpp"
#include "jpeg_repair/validation/scan_judge.hpp"
#include "jpeg_repair/validation/start_check.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair {

namespace {

// The checks after the walk for one header: the Huffman verdict and exact
// fit first (a wrong candidate fails within a few hundred codes, or at the
// first MCU where its decode falls into step with one already decoded), then
// the start check (the scan's first MCU, and the best start of the family
// of starts that decode into the same blocks), then the strict decode and
// the claim every full repair must meet (full_repair_holds, as
// shift_is_valid applies it). The judge and the start check are built on
// the first candidate that walks cleanly.
//
// That first candidate is, after damage confined to the header, the answer
// itself, and it pays a whole-scan Huffman decode, the start check's decode
// of the scan and a whole strict decode. All are pure, so the strict decode
// and the start check run on threads of their own while the verdict is
// worked out here; should the verdict reject it, they are simply left to
// finish. Later candidates pay for the start check (whose decode of the
// scan's trunk the family shares) and the strict decode only after a
// favourable verdict, in that order.
class CandidateChecks {
 public:
  CandidateChecks(const HeaderInfo& header, ByteView data) : header_(header), data_(data) {}
  CandidateChecks(const CandidateChecks&) = delete;
  CandidateChecks& operator=(const CandidateChecks&) = delete;
  ~CandidateChecks() {
    if (abandoned_.valid()) abandoned_.wait();
  }

  // `pre` holds the file's budget of decodes: a candidate that passes the
  // Huffman verdict takes one, and none is left once it is spent.
  bool accept(std::int64_t shift, detail::SearchPrecomputation& pre) noexcept {
    try {
      const bool first = !prepared_;
      prepare();
      std::future<DecodeOutcome> early;
      if (first) {
        early = decode_first_candidate_early(shift);
        if (start_) start_->begin(shift);
      }
      const detail::ScanVerdict verdict = scan_verdict(shift);
      // A candidate that passes the verdict takes one of the file's decodes
      // (the budget bounds the search's work), whether or not it goes on:
      // only a scan that fits its data exactly is a full repair, and it
      // pays for the start check's decode of the scan and the strict decode.
      if (!verdict.valid || !pre.take_decode() || !verdict.exact_fit) {
        if (early.valid()) abandoned_ = std::move(early);
        return false;
      }
      const detail::StartVerdict start = start_ ? start_->judge(shift) : detail::StartVerdict::not_judged;
      if (start == detail::StartVerdict::ambiguous) ambiguous_ = true;
      if (start == detail::StartVerdict::inside_scan || start == detail::StartVerdict::family_member ||
          start == detail::StartVerdict::ambiguous) {
        if (early.valid()) abandoned_ = std::move(early);
        return false;
      }
      const DecodeOutcome decoded =
          early.valid() ? early.get() : strict_decode(detail::candidate_bytes(header_.bytes(), data_, shift));
      return detail::full_repair_holds(header_, shift, decoded, verdict, start);
    } catch (const std::exception&) {
      return false;
    }
  }

  // After accept(shift) refused: the last shift known to be refused too.
  std::int64_t rejected_through(std::int64_t shift) const noexcept {
    return judge_ ? judge_->rejected_through(shift) : shift;
  }

 private:
  static DecodeOutcome strict_decode(const Bytes& candidate) noexcept {
    return decode_jpeg(candidate, DecodeMode::strict);
  }

  // Not for a progressive header: its verdict rejects a wrong first
  // candidate within the first scan, long before a decode would end, and a
  // sweep would wait for every abandoned decode.
  std::future<DecodeOutcome> decode_first_candidate_early(std::int64_t shift) {
    if (header_.progressive()) return {};
    try {
      return std::async(std::launch::async,
                        [candidate = detail::candidate_bytes(header_.bytes(), data_, shift)] {
                          return strict_decode(candidate);
                        });
    } catch (const std::system_error&) {
      return {};  // no second thread: the decode runs after the verdict
    }
  }

  void prepare() {
    if (prepared_) return;
    prepared_ = true;
    try {
      judge_ = std::make_unique<detail::ScanJudge>(header_, data_);
    } catch (const std::exception&) {
      judge_.reset();
    }
    try {
      if (header_.layout() && !header_.progressive())
        start_ = std::make_unique<detail::StartCheck>(*header_.layout(), data_);
    } catch (const std::exception&) {
      start_.reset();
    }
  }

  detail::ScanVerdict scan_verdict(std::int64_t shift) {
    if (judge_) return judge_->judge(shift);
    return detail::judge_scan(header_, data_.subspan(static_cast<std::size_t>(shift)));
  }

  const HeaderInfo& header_;
  ByteView data_;
  bool prepared_ = false;
  std::unique_ptr<detail::ScanJudge> judge_;
  std::unique_ptr<detail::StartCheck> start_;
  std::future<DecodeOutcome> abandoned_;
  bool ambiguous_ = false;

 public:
  // Some candidate fitted exactly but its family held a start as plausible.
  bool saw_ambiguous_start() const noexcept { return ambiguous_; }
};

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

std::optional<std::int64_t> find_best_shift_in(const HeaderInfo& reference_header,
                                               SearchPrecomputation& pre, const LogFn& log,
                                               const StopFlag& stop_flag, bool* ambiguous_start) {
  const std::int64_t limit = pre.limit();
  if (limit <= 0) return std::nullopt;
  const WalkMode mode = walk_mode_for(reference_header);
  if (pre.decode_budget_spent()) return std::nullopt;
  // A candidate that passes the Huffman verdict is decoded whole: no
  // candidate of a picture over the file's budget can be accepted.
  if (!picture_fits(reference_header, static_cast<std::int64_t>(pre.data().size()), 2)) return std::nullopt;
  CandidateChecks checks(reference_header, pre.data());
  ProgressClock clock(log);
  std::int64_t refused_through = -1;  // shifts known to fail with one already refused
  for (std::int64_t shift = 0; shift < limit; ++shift) {
    if (stop_flag && stop_flag()) return std::nullopt;
    if (clock.line_due()) {
      log("Still searching... checked " + format_thousands(shift) + " of " +
          format_thousands(limit) + " possible positions");
    }
    if (shift <= refused_through) continue;
    if (!pre.passes_walk_filters(shift, mode)) continue;
    if (!checks.accept(shift, pre)) {
      if (pre.decode_budget_spent()) {
        if (log) log(decode_budget_line());
        return std::nullopt;
      }
      refused_through = checks.rejected_through(shift);
      continue;
    }
    if (log) log("Found working shift: " + format_thousands(shift) + " byte(s)");
    return shift;
  }
  if (ambiguous_start) *ambiguous_start = checks.saw_ambiguous_start();
  return std::nullopt;
}

std::vector<std::int64_t> height_offsets(int height_step, int max_height_attempts) {
  std::vector<std::int64_t> offsets;
  const std::int64_t count = std::max(1, max_height_attempts);
  for (std::int64_t i = 0; i < count; ++i) offsets.push_back(height_offset_at(i, height_step));
  return offsets;
}

std::optional<SweptShift> find_best_shift_with_height_sweep_in(const HeaderInfo& reference_header,
                                                               SearchPrecomputation& pre,
                                                               int height_step,
                                                               int max_height_attempts,
                                                               const LogFn& log,
                                                               const StopFlag& stop_flag) {
  const std::optional<std::pair<int, int>> dimensions = reference_header.dimensions();
  if (!dimensions) {
    if (const auto shift = find_best_shift_in(reference_header, pre, log, stop_flag))
      return SweptShift{*shift, reference_header};
    return std::nullopt;
  }

  const std::int64_t base_height = dimensions->second;
  // Offsets are produced one at a time: a huge attempt count must not
  // allocate, and the sweep ends anyway at the first height past 65535.
  const std::int64_t attempts = std::max(1, max_height_attempts);
  std::int64_t tried = base_height;
  for (std::int64_t i = 0; i < attempts; ++i) {
    const std::int64_t offset = height_offset_at(i, height_step);
    const std::int64_t height = base_height + offset;
    if (height <= 0) continue;
    if (stop_flag && stop_flag()) return std::nullopt;
    if (pre.decode_budget_spent()) return std::nullopt;
    std::optional<HeaderInfo> trial;
    if (offset != 0) {
      // The line names the height just tried, and how far the next one lies
      // from the reference's.
      if (log) {
        log("No working shift at height " + std::to_string(tried) + " -- trying " +
            std::to_string(height) + " (" + signed_decimal(offset) + "px) instead...");
      }
      try {
        trial = reference_header.with_height(height);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    const HeaderInfo& trial_header = trial ? *trial : reference_header;
    tried = height;
    bool ambiguous = false;
    if (const auto shift = find_best_shift_in(trial_header, pre, log, stop_flag, &ambiguous)) {
      return SweptShift{*shift, trial_header};
    }
    // The scan fits this height, but from starts that cannot be told apart:
    // the height is right, and at any other one only starts inside the scan
    // could fit.
    if (ambiguous) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace detail

std::string full_repair_note(std::int64_t shift, const HeaderInfo& used_header, const HeaderInfo& reference_header) {
  std::string note = "Repaired using a " + format_thousands(shift) + "-byte shift";
  const std::optional<std::pair<int, int>> used = used_header.dimensions();
  const std::optional<std::pair<int, int>> reference = reference_header.dimensions();
  if (used && reference && used->second != reference->second) {
    note += " at height " + format_thousands(used->second) + " instead of the reference's " +
            format_thousands(reference->second);
  }
  return note + ".";
}

std::optional<std::int64_t> find_best_shift(const HeaderInfo& reference_header, ByteView corrupted,
                                            std::int64_t max_shift, const LogFn& log,
                                            const StopFlag& stop_flag) {
  const std::int64_t limit =
      std::min<std::int64_t>(max_shift, static_cast<std::int64_t>(corrupted.size()));
  if (limit <= 0) return std::nullopt;
  detail::SearchPrecomputation pre(corrupted, limit);
  return detail::find_best_shift_in(reference_header, pre, log, stop_flag);
}

std::optional<std::int64_t> find_best_shift(ByteView reference_header, ByteView corrupted,
                                            std::int64_t max_shift, const LogFn& log,
                                            const StopFlag& stop_flag) {
  return find_best_shift(HeaderInfo(reference_header), corrupted, max_shift, log, stop_flag);
}

SweepResult find_best_shift_with_height_sweep(ByteView reference_header, ByteView corrupted,
                                              int height_step, int max_height_attempts,
                                              std::int64_t max_shift, const LogFn& log,
                                              const StopFlag& stop_flag) {
  const std::int64_t limit =
      std::min<std::int64_t>(max_shift, static_cast<std::int64_t>(corrupted.size()));
  detail::SearchPrecomputation pre(corrupted, limit <= 0 ? 0 : limit);
  const HeaderInfo header(reference_header);
  const std::optional<detail::SweptShift> found = detail::find_best_shift_with_height_sweep_in(
      header, pre, height_step, max_height_attempts, log, stop_flag);
  if (!found) return {std::nullopt, Bytes(reference_header.begin(), reference_header.end())};
  const ByteView used = found->header.bytes();
  return {found->shift, Bytes(used.begin(), used.end())};
}

}  // namespace jpeg_repair
