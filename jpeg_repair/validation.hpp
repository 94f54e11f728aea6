// Offset validation: everything that judges one candidate shift.
//  - entropy-data walks and excluded spans (byte-stuffing walk to EOI,
//    marker segments, degenerate zero-fill gaps);
//  - the Huffman scan validator, the authoritative structural test;
//  - decode checks, photo statistics and the acceptance test of a shift.
// Nothing here throws out of a check: a failure is the answer false.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// True when the damaged data from the candidate shift Huffman-decodes as the
// complete scan of the header (or its first `max_mcus` MCUs). A progressive
// header answers true without decoding.
bool huffman_scan_is_valid(ByteView header, ByteView tail_bytes,
                           std::optional<std::int64_t> max_mcus = std::nullopt,
                           const detail::JpegLayout* layout = nullptr) noexcept;

namespace detail {

// ---- Entropy-data walks and excluded spans --------------------------------

inline constexpr std::int64_t MAX_PLAUSIBLE_MARKER_SPAN = 8192;
inline constexpr std::int64_t DEGENERATE_GAP_MIN_LEN = 4096;
inline constexpr double DEGENERATE_GAP_DOMINANT_FRACTION = 0.5;
inline constexpr std::int64_t DEFAULT_MAX_TRAILING_SLACK = 1024;

// A progressive file holds several scans with table and scan segments between
// them; in progressive mode the walks step over those segments (DHT, SOS,
// DRI, DQT, COM, DNL) by their declared length instead of stopping there.
enum class WalkMode { sequential, progressive };
WalkMode walk_mode_for(ByteView header);  // progressive exactly when the header is

using FfPositions = std::vector<std::int64_t>;

struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  friend bool operator==(const Span&, const Span&) = default;
};
using SpanList = std::vector<Span>;

FfPositions find_ff_positions(ByteView buffer);

// Walk from `start` to a genuine EOI with at most `max_trailing_slack` bytes
// after it; trailing bytes that are all zero (camera padding) do not count.
bool scan_ends_cleanly(ByteView buffer, std::int64_t start = 0,
                       std::int64_t max_trailing_slack = DEFAULT_MAX_TRAILING_SLACK,
                       const FfPositions* ff_positions = nullptr,
                       WalkMode mode = WalkMode::sequential) noexcept;

// How far the walk gets, and whether it stopped at an EOI marker.
struct CleanRun {
  std::int64_t length = 0;
  bool ends_at_eoi = false;
};
CleanRun scan_clean_run(ByteView buffer, std::int64_t start,
                        const FfPositions* ff_positions = nullptr,
                        WalkMode mode = WalkMode::sequential) noexcept;
std::int64_t scan_clean_run_length(ByteView buffer, std::int64_t start,
                                   const FfPositions* ff_positions = nullptr,
                                   WalkMode mode = WalkMode::sequential) noexcept;

// Plausible marker segments that begin before `limit`: a well-formed SOS, or
// any other segment whose end is followed by an 0xFF byte.
SpanList find_marker_spans(ByteView buffer, std::int64_t limit) noexcept;
bool shift_lands_in_marker(ByteView buffer, std::int64_t shift,
                           const SpanList* spans = nullptr) noexcept;

bool is_degenerate_run(ByteView region) noexcept;
SpanList find_degenerate_gap_spans(ByteView buffer, const FfPositions& ff_positions,
                                   std::int64_t limit) noexcept;
bool shift_in_degenerate_gap(ByteView buffer, std::int64_t shift,
                             const FfPositions& ff_positions,
                             const SpanList* spans = nullptr,
                             std::optional<std::int64_t> limit = std::nullopt) noexcept;

// Entropy-coded data never begins with a marker: an 0xFF at the candidate
// followed by anything but a stuffed zero or a restart code opens a segment.
// The sequential walk fails such a candidate at once; the progressive walk
// steps over the segments that stand between scans, so a candidate on the
// 0xFF of a surviving DHT, DQT or SOS of the damaged header would walk to the
// EOI and decode the picture (the codec reads those segments again). Under a
// progressive header such a candidate is therefore never a scan start.
bool begins_with_segment_marker(ByteView data, std::int64_t shift) noexcept;

// Span lookups by binary search over a sorted, non-overlapping list.
bool marker_span_excludes(const SpanList& spans, std::int64_t shift) noexcept;  // start < s < end
bool gap_span_excludes(const SpanList& spans, std::int64_t shift) noexcept;     // start <= s < end

// ---- Huffman scan validator -----------------------------------------------

// Raised at the first proof that scan data does not decode; carries a
// short reason. The validator never lets it escape; the pixel decoder does.
class HuffmanDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MSB-first bit reader over raw, still-stuffed scan bytes, for a scan with
// restart markers. It fetches a byte only when it needs one of its bits and
// fails (HuffmanDecodeError) on running out of data, on a marker inside the
// data, on a restart marker that is not due, and on a missing due marker.
// This is the reference decoder, kept simple; the validator's own paths are
// table driven and give exactly its answers.
class EntropyBitReader {
 public:
  explicit EntropyBitReader(ByteView data) : data_(data), n_(static_cast<std::int64_t>(data.size())) {}
  int get_bit();
  std::uint32_t get_bits(int count);
  // Drops the unread bits of the current byte, then requires 0xFF and
  // `expected_marker` as the next two bytes and steps over them.
  void expect_restart(int expected_marker);
  std::int64_t position() const { return pos_; }

 private:
  std::uint8_t next_byte();
  ByteView data_;
  std::int64_t n_ = 0;
  std::int64_t pos_ = 0;
  std::uint8_t bitbuf_ = 0;
  int bitcount_ = 0;
};

// One symbol read bit by bit against a code table (codes of 1 to 16 bits).
std::uint8_t decode_huffman_symbol(EntropyBitReader& reader, const CodeTable& table);
// The EXTEND procedure of T.81 F.2.2.1 over `size` fresh bits; 0 for size 0.
std::int32_t receive_extend(EntropyBitReader& reader, int size);
// Reads one block's codes and value bits and discards them.
void decode_block(EntropyBitReader& reader, const CodeTable& dc_table, const CodeTable& ac_table);

// FF 00 becomes FF; the data ends before the first 0xFF followed by any
// other byte, and a final lone 0xFF is dropped.
Bytes destuff_no_restart(ByteView tail_bytes);

bool fast_validate_no_restart(ByteView clean, const std::vector<ScanComponent>& scan_components,
                              const std::map<int, FrameComponent>& by_id,
                              const std::map<int, FastLookupTable>& dc_lookup_map,
                              const std::map<int, FastLookupTable>& ac_lookup_map,
                              std::int64_t total_mcus) noexcept;

// The Huffman verdict together with the exact fit: the decode of every MCU
// ends where the scan's entropy-coded data ends, with no whole byte left
// unread before the marker that ends the scan. For a progressive header the
// fit is judged over a DC first scan (Ss = Se = 0, Ah = 0) alone; other
// progressive headers have no exact fit.
struct ScanVerdict {
  bool valid = false;      // what huffman_scan_is_valid answers
  bool exact_fit = false;
  friend bool operator==(const ScanVerdict&, const ScanVerdict&) = default;
};
ScanVerdict judge_scan(ByteView header, ByteView tail_bytes,
                       const JpegLayout* layout = nullptr) noexcept;
bool scan_fits_exactly(ByteView header, ByteView tail_bytes,
                       const JpegLayout* layout = nullptr) noexcept;

// Answers many candidate shifts into one buffer against one header, with
// exactly the answers of huffman_scan_is_valid / judge_scan on
// data[shift, tail_end), but sharing work between candidates: the buffer is
// destuffed once, and decodes that fall into step with a path already
// decoded end there. Not thread-safe; one instance per search. The data
// and the layout must outlive the judge (it keeps views of them).
// With a cap below the header's MCU count the decode is not complete, so
// exact_fit is false; otherwise it is judge_scan's exact_fit.
class ScanJudge {
 public:
  ScanJudge(ByteView header, const JpegLayout* layout, ByteView data);
  ~ScanJudge();
  ScanJudge(const ScanJudge&) = delete;
  ScanJudge& operator=(const ScanJudge&) = delete;

  // `tail_end` absent: to the end of the data.
  ScanVerdict judge(std::int64_t shift, std::optional<std::int64_t> max_mcus = std::nullopt,
                    std::optional<std::int64_t> tail_end = std::nullopt) noexcept;

 private:
  struct Impl;
  Impl* impl_;
};

// ---- Decode checks and shift acceptance -----------------------------------

inline constexpr double DEFAULT_MIN_STD = 12.0;
inline constexpr double DEFAULT_MAX_SMOOTHNESS = 0.025;

// Header bytes followed by the damaged data from `shift` to its end.
Bytes candidate_bytes(ByteView header, ByteView corrupted, std::int64_t shift);

bool try_decode(ByteView data, bool strict = false) noexcept;

// The statistics test over an already decoded image (grey or RGB).
bool image_looks_like_photo(const Image& image, double min_std = DEFAULT_MIN_STD,
                            double max_smoothness = DEFAULT_MAX_SMOOTHNESS) noexcept;

bool looks_like_photo(ByteView header, ByteView corrupted, std::int64_t shift,
                      double min_std = DEFAULT_MIN_STD,
                      double max_smoothness = DEFAULT_MAX_SMOOTHNESS) noexcept;

bool shift_is_valid(ByteView header, ByteView corrupted,
                    std::optional<std::int64_t> shift) noexcept;

}  // namespace detail
}  // namespace jpeg_repair
