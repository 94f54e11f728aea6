// Repair strategies: the full-repair search and height sweep, the partial-
// boundary search, fragment recovery, single-file repair and camera RAW
// preview recovery.
#include "jpeg_repair/strategies.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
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

std::optional<std::int64_t> find_partial_shift(ByteView, ByteView, std::optional<SearchRange>, std::int64_t, int, double, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: find_partial_shift"); }
RepairResult repair_partial_intermittent(ByteView, const std::filesystem::path&, const std::filesystem::path&, std::optional<SearchRange>, std::optional<std::int64_t>, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: repair_partial_intermittent"); }
namespace detail {
void save_partial_as_valid_jpeg(ByteView, const std::filesystem::path&, int) { throw std::logic_error("not implemented: save_partial_as_valid_jpeg"); }
}  // namespace detail

// ===== Fragment recovery and stitching =====================================

std::vector<Fragment> find_all_fragments(ByteView, ByteView, std::int64_t, int, double, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: find_all_fragments"); }
std::optional<Image> merge_fragments(ByteView, ByteView, const std::vector<Fragment>&, Rgb) { throw std::logic_error("not implemented: merge_fragments"); }
RepairResult repair_multi_fragment(ByteView, const std::filesystem::path&, const std::filesystem::path&, std::int64_t, const LogFn&, const StopFlag&) { throw std::logic_error("not implemented: repair_multi_fragment"); }
namespace detail {
Image decode_fragment(ByteView, ByteView, std::int64_t, std::int64_t) { throw std::logic_error("not implemented: decode_fragment"); }
Image trim_to_real_rows(const Image&) { throw std::logic_error("not implemented: trim_to_real_rows"); }
}  // namespace detail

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
