// What every shift search shares: the precomputation over the damaged data
// (0xFF positions, excluded spans and the answers of the walks, none of
// which depends on a header) and the rate limit of the progress lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair::detail {

// Candidates of one file that a search may decode (a pixel decode after the
// candidate passed every structural and Huffman test), over every search of
// that file: the height sweep's attempts, fragment recovery's windows.
// Almost every real file needs one or a few (the genuine start is the first
// candidate to pass); a damaged progressive photo searched past a destroyed
// chunk needs a few hundred. Without a bound, data whose every position
// decodes as some scan (a fill pattern, say) would cost one decode per byte.
inline constexpr std::int64_t MAX_SEARCH_DECODES = 512;

// The line a search logs when it gives up on that bound.
std::string decode_budget_line();

// The largest whole picture a repair may hold for a file of `file_size`
// bytes, in bytes: PICTURE_BYTES_PER_FILE_BYTE per byte of the file plus
// PICTURE_BYTES_FLOOR. Any real photo fits (up to 33 megapixels whatever
// its file size, and far more for files of real photo sizes); a header
// that declares a huge frame cannot make a small file cost gigabytes.
inline constexpr std::int64_t PICTURE_BYTES_PER_FILE_BYTE = 128;
inline constexpr std::int64_t PICTURE_BYTES_FLOOR = std::int64_t{96} << 20;
std::int64_t picture_budget(std::int64_t file_size) noexcept;

// Bytes of the header's declared picture as RGB (0 when it declares none).
std::int64_t declared_picture_bytes(const HeaderInfo& header) noexcept;

// True when `copies` whole pictures of the header fit the budget of a file
// of `file_size` bytes.
bool picture_fits(const HeaderInfo& header, std::int64_t file_size, int copies = 1) noexcept;

// True when the header's picture as quantised coefficients, with the copy
// the encoder makes of it, fits that budget (tail recovery's picture).
bool coefficients_fit(const HeaderInfo& header, std::int64_t file_size) noexcept;

// The note of a road that is not tried for that reason.
std::string picture_too_large_note(const HeaderInfo& header, std::int64_t file_size);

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
  // Inside a long repeating run, past its first period and before its last
  // bytes (find_repeating_run_spans): the run's first period stands for it.
  bool in_repeating_run(std::int64_t shift) const noexcept;
  // The first shift at or after `shift` in neither a degenerate gap nor deep
  // in a repeating run: a search that steps through the shifts one by one
  // jumps over such a stretch at once instead of refusing it byte by byte.
  std::int64_t next_outside_runs(std::int64_t shift) const noexcept;

  // Takes one decode of the file's budget: false once it is spent.
  bool take_decode() noexcept;
  bool decode_budget_spent() const noexcept { return decodes_left_ <= 0 && decode_refused_; }
  std::int64_t decodes_left() const noexcept { return decodes_left_; }

  // scan_ends_cleanly with the default trailing slack, and
  // scan_clean_run_length, from `shift`.
  bool scan_ends_cleanly(std::int64_t shift, WalkMode mode);
  std::int64_t clean_run_length(std::int64_t shift, WalkMode mode);

  // The full search's filters that need no header, for a shift below the
  // limit: not strictly inside a marker span, not in a degenerate gap or
  // deep in a repeating run, in progressive mode not on the 0xFF of a
  // segment, and the walk reaches a
  // genuine EOI. Answered from a bitmap filled in ascending stretches, so
  // the attempts of a height sweep after the first pay nothing for them.
  bool passes_walk_filters(std::int64_t shift, WalkMode mode);

 private:
  std::size_t first_ff_at_or_after(std::int64_t shift) const noexcept;

  ByteView data_;
  std::int64_t limit_ = 0;
  FfPositions ff_positions_;
  SpanList marker_spans_;
  SpanList gap_spans_;
  SpanList repeating_runs_;
  std::int64_t decodes_left_ = MAX_SEARCH_DECODES;
  bool decode_refused_ = false;
  // Per walk mode, indexed by the first 0xFF at or after the start (the
  // last index stands for "none"): 0 unknown, 1 clean to EOI, 2 not.
  std::array<std::vector<std::uint8_t>, 2> ends_cleanly_;
  // Per walk mode: absolute offset where the walk stops, -1 unknown.
  std::array<std::vector<std::int64_t>, 2> run_end_;
  // Per walk mode: the answers of passes_walk_filters below `filled`, and
  // the cursors of the fill into the span lists and the 0xFF positions.
  struct WalkFilters {
    std::vector<std::uint64_t> bits;
    std::int64_t filled = 0;
    std::size_t marker = 0;
    std::size_t gap = 0;
    std::size_t repeat = 0;
    std::size_t ff = 0;
  };
  std::array<WalkFilters, 2> walk_filters_;
  void fill_walk_filters(WalkFilters& f, std::int64_t to, WalkMode mode);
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
  double last_ = 0;  // seconds of the monotonic clock
};

}  // namespace jpeg_repair::detail
