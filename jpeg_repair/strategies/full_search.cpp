// Full-repair shift search and height sweep.
//
// Candidates are tried in ascending order and the first that passes every
// filter wins; the earliest is the genuine start, since a few bytes later a
// decode can fall into step with the true one. All filters are pure, so they
// run cheapest first: span lookups, the walk to EOI (answered once per 0xFF
// byte), the Huffman verdict with its exact fit (shared work between
// candidates in ScanJudge), and only then the strict decode and, when the
// scan does not fit exactly, the photo statistics over that decode's image.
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
// of starts that decode into the same blocks), then the strict decode. The
// layout, the judge and the start check are built on the first candidate
// that walks cleanly.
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
  CandidateChecks(ByteView header, ByteView data)
      : header_(header), data_(data), progressive_(header_is_progressive(header)) {}
  CandidateChecks(const CandidateChecks&) = delete;
  CandidateChecks& operator=(const CandidateChecks&) = delete;
  ~CandidateChecks() {
    if (abandoned_.valid()) abandoned_.wait();
  }

  bool accept(std::int64_t shift) noexcept {
    try {
      const bool first = !prepared_;
      prepare();
      std::future<DecodeOutcome> early;
      if (first) {
        early = decode_early(shift);
        if (start_) start_->begin(shift);
      }
      const detail::ScanVerdict verdict = scan_verdict(shift);
      // Only a scan that fits its data exactly is a full repair.
      detail::StartVerdict start = detail::StartVerdict::not_judged;
      if (verdict.valid && verdict.exact_fit && start_) start = start_->judge(shift);
      if (start == detail::StartVerdict::ambiguous) ambiguous_ = true;
      if (!detail::accepted_start(progressive_, verdict, true, start)) {
        if (early.valid()) abandoned_ = std::move(early);
        return false;
      }
      const DecodeOutcome decoded =
          early.valid() ? early.get() : strict_decode(detail::candidate_bytes(header_, data_, shift));
      if (!decoded.image || decoded.image->empty()) return false;
      const bool photo = start != detail::StartVerdict::not_judged || progressive_ ||
                         detail::image_looks_like_photo(*decoded.image);
      return detail::accepted_start(progressive_, verdict, photo, start);
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  static DecodeOutcome strict_decode(const Bytes& candidate) noexcept {
    return decode_jpeg(candidate, DecodeMode::strict);
  }

  static bool header_is_progressive(ByteView header) noexcept {
    try {
      return detail::is_progressive_header(header);
    } catch (const std::exception&) {
      return false;
    }
  }

  std::future<DecodeOutcome> decode_early(std::int64_t shift) {
    try {
      return std::async(std::launch::async,
                        [candidate = detail::candidate_bytes(header_, data_, shift)] {
                          return strict_decode(candidate);
                        });
    } catch (const std::system_error&) {
      return {};  // no second thread: the decode runs after the verdict
    }
  }

  void prepare() {
    if (prepared_) return;
    prepared_ = true;
    layout_ = detail::JpegLayout::try_build(header_);
    try {
      judge_ = std::make_unique<detail::ScanJudge>(header_, layout_ ? &*layout_ : nullptr, data_);
    } catch (const std::exception&) {
      judge_.reset();
    }
    try {
      if (layout_ && !progressive_) start_ = std::make_unique<detail::StartCheck>(*layout_, data_);
    } catch (const std::exception&) {
      start_.reset();
    }
  }

  detail::ScanVerdict scan_verdict(std::int64_t shift) {
    if (judge_) return judge_->judge(shift);
    return detail::judge_scan(header_, data_.subspan(static_cast<std::size_t>(shift)),
                              layout_ ? &*layout_ : nullptr);
  }

  ByteView header_;
  ByteView data_;
  bool progressive_ = false;
  bool prepared_ = false;
  std::optional<detail::JpegLayout> layout_;
  std::unique_ptr<detail::ScanJudge> judge_;
  std::unique_ptr<detail::StartCheck> start_;
  std::future<DecodeOutcome> abandoned_;
  bool ambiguous_ = false;

 public:
  // Some candidate fitted exactly but its family held a start as plausible.
  bool saw_ambiguous_start() const noexcept { return ambiguous_; }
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
                                               const StopFlag& stop_flag, bool* ambiguous_start) {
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
  if (ambiguous_start) *ambiguous_start = checks.saw_ambiguous_start();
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
  std::int64_t tried = base_height;  // a header of height 0 has tried nothing yet
  for (std::int64_t i = 0; i < attempts; ++i) {
    const std::int64_t offset = height_offset_at(i, height_step);
    const std::int64_t height = base_height + offset;
    if (height <= 0) continue;
    if (stop_flag && stop_flag()) return {std::nullopt, given};
    Bytes trial;
    if (offset != 0) {
      // The line names the height just tried, and how far the next one lies
      // from the reference's.
      if (log) {
        log("No working shift at height " + std::to_string(tried) + " -- trying " +
            std::to_string(height) + " (" + signed_decimal(offset) + "px) instead...");
      }
      try {
        trial = with_height(reference_header, height);
      } catch (const std::exception&) {
        return {std::nullopt, given};
      }
    }
    const ByteView trial_header = offset != 0 ? ByteView(trial) : reference_header;
    tried = height;
    bool ambiguous = false;
    if (const auto shift = find_best_shift_in(trial_header, pre, log, stop_flag, &ambiguous)) {
      return {shift, offset != 0 ? std::move(trial) : std::move(given)};
    }
    // The scan fits this height, but from starts that cannot be told apart:
    // the height is right, and at any other one only starts inside the scan
    // could fit.
    if (ambiguous) return {std::nullopt, given};
  }
  return {std::nullopt, given};
}

}  // namespace detail

std::string full_repair_note(std::int64_t shift, ByteView used_header, ByteView reference_header) {
  std::string note = "Repaired using a " + format_thousands(shift) + "-byte shift";
  std::optional<std::pair<int, int>> used;
  std::optional<std::pair<int, int>> reference;
  try {
    used = detail::header_dimensions(used_header);
    reference = detail::header_dimensions(reference_header);
  } catch (const std::exception&) {
    used.reset();
  }
  if (used && reference && used->second != reference->second) {
    note += " at height " + format_thousands(used->second) + " instead of the reference's " +
            format_thousands(reference->second);
  }
  return note + ".";
}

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

}  // namespace jpeg_repair
