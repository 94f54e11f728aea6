// Repair strategies: the searches over candidate shifts and the repairs
// built on them.
//  - full repair: the earliest shift whose data is the complete scan of the
//    header, with a sweep over nearby heights;
//  - partial boundary: the earliest shift from which the data stays clean
//    for a long stretch and decodes into the top of a photograph;
//  - fragment recovery: every such stretch in file order, spliced or
//    stitched into one picture;
//  - single-file repair with a header;
//  - camera RAW preview recovery;
//  - tail recovery: the part of the picture behind a damaged start.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation.hpp"

namespace jpeg_repair {

inline constexpr std::int64_t DEFAULT_MAX_SHIFT = 262144;
inline constexpr std::int64_t DEFAULT_MIN_CLEAN_RUN = 200000;

// ---- Full-repair shift search and height sweep ----------------------------

std::optional<std::int64_t> find_best_shift(ByteView reference_header, ByteView corrupted,
                                            std::int64_t max_shift = DEFAULT_MAX_SHIFT,
                                            const LogFn& log = {},
                                            const StopFlag& stop_flag = {});

struct SweepResult {
  std::optional<std::int64_t> shift;
  Bytes header;  // the header against which the shift is valid
};

SweepResult find_best_shift_with_height_sweep(ByteView reference_header, ByteView corrupted,
                                              int height_step = 16,
                                              int max_height_attempts = 25,
                                              std::int64_t max_shift = DEFAULT_MAX_SHIFT,
                                              const LogFn& log = {},
                                              const StopFlag& stop_flag = {});

namespace detail {

// Everything a shift search derives from the damaged data alone: the 0xFF
// positions of the whole buffer and the span lists up to the search limit.
// It never depends on a header, so one instance serves every attempt of a
// height sweep. The walks are answered once per 0xFF byte: a walk looks at
// nothing but the 0xFF bytes from the first one at or after its start, so
// every start between two 0xFF bytes walks the same way.
// `data` must outlive the instance. Not thread-safe (the walk answers are
// filled in as they are asked for).
class SearchPrecomputation {
 public:
  SearchPrecomputation(ByteView data, std::int64_t limit, bool with_marker_spans = true);

  ByteView data() const { return data_; }
  std::int64_t limit() const { return limit_; }
  const FfPositions& ff_positions() const { return ff_positions_; }
  const SpanList& marker_spans() const { return marker_spans_; }
  const SpanList& gap_spans() const { return gap_spans_; }

  bool in_marker_span(std::int64_t shift) const noexcept;  // start < shift < end
  bool in_gap_span(std::int64_t shift) const noexcept;     // start <= shift < end

  // scan_ends_cleanly with the default trailing slack, and
  // scan_clean_run_length, from `shift`.
  bool scan_ends_cleanly(std::int64_t shift, WalkMode mode);
  std::int64_t clean_run_length(std::int64_t shift, WalkMode mode);

 private:
  std::size_t first_ff_at_or_after(std::int64_t shift) const noexcept;

  ByteView data_;
  std::int64_t limit_ = 0;
  FfPositions ff_positions_;
  SpanList marker_spans_;
  SpanList gap_spans_;
  // Per walk mode, indexed by the first 0xFF at or after the start (the
  // last index stands for "none"): 0 unknown, 1 clean to EOI, 2 not.
  std::array<std::vector<std::uint8_t>, 2> ends_cleanly_;
  // Per walk mode: absolute offset where the walk stops, -1 unknown.
  std::array<std::vector<std::int64_t>, 2> run_end_;
};

// Rate limit of a search's progress lines: the clock starts with the
// search, is read once per candidate and only when a log is given, and a
// line is due once PROGRESS_INTERVAL_SECONDS have passed since the last.
inline constexpr double PROGRESS_INTERVAL_SECONDS = 2.0;
class ProgressClock {
 public:
  explicit ProgressClock(const LogFn& log);
  // True when a line is due; the clock is then set to the time just read.
  bool line_due();

 private:
  bool active_ = false;
  std::chrono::steady_clock::time_point last_;
};

// The search of find_best_shift over a precomputation built for this data
// and its limit.
std::optional<std::int64_t> find_best_shift_in(ByteView reference_header,
                                               SearchPrecomputation& pre,
                                               const LogFn& log = {},
                                               const StopFlag& stop_flag = {});

// The sweep's offsets in the order they are tried: 0, +step, -step,
// +2 step, ... until `max_height_attempts` entries (at least one).
std::vector<std::int64_t> height_offsets(int height_step, int max_height_attempts);

SweepResult find_best_shift_with_height_sweep_in(ByteView reference_header,
                                                 SearchPrecomputation& pre,
                                                 int height_step = 16,
                                                 int max_height_attempts = 25,
                                                 const LogFn& log = {},
                                                 const StopFlag& stop_flag = {});

}  // namespace detail

// ---- Partial-boundary search and partial save -----------------------------

struct SearchRange {
  std::int64_t lo = 0;
  std::int64_t hi = 0;  // exclusive
};

std::optional<std::int64_t> find_partial_shift(ByteView reference_header, ByteView corrupt_data,
                                               std::optional<SearchRange> search_range = std::nullopt,
                                               std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                               int top_rows = 64, double min_top_std = 12.0,
                                               const LogFn& log = {},
                                               const StopFlag& stop_flag = {});

RepairResult repair_partial_intermittent(ByteView header,
                                         const std::filesystem::path& corrupted_path,
                                         const std::filesystem::path& output_path,
                                         std::optional<SearchRange> search_range = std::nullopt,
                                         std::optional<std::int64_t> shift = std::nullopt,
                                         const LogFn& log = {}, const StopFlag& stop_flag = {});

// ---- Fragment recovery and stitching --------------------------------------

struct Fragment {
  std::int64_t shift = 0;
  std::int64_t run_length = 0;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

std::vector<Fragment> find_all_fragments(ByteView header, ByteView corrupt_data,
                                         std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                         int top_rows = 64, double min_top_std = 12.0,
                                         const LogFn& log = {}, const StopFlag& stop_flag = {});

std::optional<Image> merge_fragments(ByteView header, ByteView corrupt_data,
                                     const std::vector<Fragment>& fragments,
                                     Rgb gap_color = Rgb{128, 128, 128});

RepairResult repair_multi_fragment(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                   const LogFn& log = {}, const StopFlag& stop_flag = {});

// ---- Single-file repair with a header -------------------------------------

RepairResult repair_with_reference(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::optional<std::int64_t> shift = std::nullopt,
                                   const LogFn& log = {}, const StopFlag& stop_flag = {},
                                   bool height_sweep = true);

// ---- Camera RAW preview recovery ------------------------------------------

RepairResult repair_raw_container(const std::filesystem::path& container_path,
                                  const std::filesystem::path& output_path,
                                  std::optional<ByteView> header = std::nullopt,
                                  std::optional<std::int64_t> shift = std::nullopt,
                                  const LogFn& log = {}, const StopFlag& stop_flag = {});

BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>& container_paths,
                                         const std::filesystem::path& output_dir,
                                         std::optional<ByteView> header = std::nullopt,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         const ResultCallback& result_callback = {});

namespace detail {

inline constexpr std::array<int, 2> MCU_TIER_MULTIPLIERS{1, 8};
inline constexpr double FLAT_ROW_STD = 3.0;
inline constexpr int FLAT_RUN_ROWS = 20;

// Writes a complete JPEG (quality 95 by default) of whatever the lenient
// decode of the candidate bytes yields. Errors propagate.
void save_partial_as_valid_jpeg(ByteView candidate_bytes, const std::filesystem::path& output_path,
                                int quality = 95);

Image decode_fragment(ByteView header, ByteView corrupt_data, std::int64_t shift,
                      std::int64_t run_length);
Image trim_to_real_rows(const Image& image);
// Stacks the pictures top to bottom on a canvas of `gap_color`, centred,
// with equal gaps that bring the stack up to the declared height (rows that
// do not divide evenly are left out). Absent when there is no picture.
std::optional<Image> stitch_pictures(const std::vector<Image>& pictures,
                                     std::optional<int> declared_height, Rgb gap_color);

}  // namespace detail

// ---- Tail recovery after a damaged start ----------------------------------

// Recovers the part of the picture whose scan data survives behind a damaged
// start (the file's first bytes encrypted or overwritten in place): finds
// where the intact rest of the scan can be decoded from, places it at its
// MCUs by counting them back from the scan's end, and writes a new JPEG of
// the declared size from the decoded coefficients (no pixel is re-encoded).
// The lost MCUs above are flat mid-grey. shift_used is the file offset of
// the byte where the recovered data begins.
RepairResult recover_tail(ByteView header, const std::filesystem::path& corrupted_path,
                          const std::filesystem::path& output_path, const LogFn& log = {},
                          const StopFlag& stop_flag = {});

namespace detail {

// Where recovered data begins.
struct TailStart {
  std::int64_t byte_offset = 0;  // file offset of the byte holding its first bit
  std::int64_t first_mcu = 0;    // index of its MCU in the picture
  int first_block = 0;           // block of that MCU it begins with (scan order)
  bool dc_exact = false;         // begins after a restart marker: nothing estimated
};

struct TailRecovery {
  TailStart start;
  // The whole picture, frame component order; lost blocks all zero.
  CoefficientImage image;
};

// Why a tail could not be recovered, for the result note.
enum class TailFailure { unusable_header, progressive, nothing_after_damage, no_resync, stopped };

// The picture recovered from `corrupted` with the header's tables, or why
// there is none.
struct TailOutcome {
  std::optional<TailRecovery> recovery;
  TailFailure failure = TailFailure::no_resync;
};
TailOutcome recover_tail_coefficients(ByteView header, ByteView corrupted,
                                      const StopFlag& stop_flag = {});

}  // namespace detail
}  // namespace jpeg_repair
