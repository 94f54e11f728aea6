// The Huffman scan validator of a sequential (baseline) scan, the
// authoritative structural test of a candidate shift: the whole-scan
// verdict with its exact fit, and the bit-by-bit reference reader that
// defines what the table-driven paths must answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// True when the damaged data from the candidate shift Huffman-decodes as the
// complete scan of the header (or its first `max_mcus` MCUs). For a
// progressive header, true when the data is the whole progressive stream
// (every scan, to the EOI: validation/huffman_progressive.hpp); a cap does
// not apply to it.
bool huffman_scan_is_valid(const HeaderInfo& header, ByteView tail_bytes,
                           std::optional<std::int64_t> max_mcus = std::nullopt) noexcept;
// The same for header bytes; `layout`, when given, is the header's own.
bool huffman_scan_is_valid(ByteView header, ByteView tail_bytes,
                           std::optional<std::int64_t> max_mcus = std::nullopt,
                           const detail::JpegLayout* layout = nullptr) noexcept;

namespace detail {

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
// verdict is the whole stream's, and the fit is the first scan's (its decode
// ends exactly at its data's end), given only with a valid stream.
struct ScanVerdict {
  bool valid = false;      // what huffman_scan_is_valid answers
  bool exact_fit = false;
  friend bool operator==(const ScanVerdict&, const ScanVerdict&) = default;
};
ScanVerdict judge_scan(const HeaderInfo& header, ByteView tail_bytes) noexcept;
// A necessary condition of judge_scan(header, tail_bytes).valid at a small
// part of its cost, for a caller that starts slower work beside the verdict
// (a decode) only for data that does not fail at once: the first sixteenth
// of the MCUs of a sequential scan (at least one), and of a progressive
// stream its first scan's exact fit with the structure of the rest and the
// scan that follows.
bool scan_start_holds(const HeaderInfo& header, ByteView tail_bytes) noexcept;
// The same for header bytes; `layout`, when given, is the header's own.
ScanVerdict judge_scan(ByteView header, ByteView tail_bytes,
                       const JpegLayout* layout = nullptr) noexcept;
bool scan_fits_exactly(ByteView header, ByteView tail_bytes,
                       const JpegLayout* layout = nullptr) noexcept;

class ProgressiveValidator;
// The verdict and fit of a progressive stream as above.
ScanVerdict progressive_verdict(const ProgressiveValidator& validator, ByteView tail_bytes) noexcept;

}  // namespace detail
}  // namespace jpeg_repair
