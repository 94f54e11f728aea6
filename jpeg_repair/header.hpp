// Header handling: the marker walk, the reference header taken from a photo
// or from the largest JPEG inside a camera RAW file, the segment parsers and
// the parsed scan layout, and the synthetic header made by the codec.
//
// Header bytes run from the SOI through the end of the main image's SOS
// segment (its scan parameters included). Every operation here leaves its
// input unchanged and returns new bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// A (start, end) byte range of an SOI..EOI pair in a container, end exclusive.
struct EmbeddedSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t length() const { return end - start; }
  friend bool operator==(const EmbeddedSpan&, const EmbeddedSpan&) = default;
};

// Header of a known-good reference photo. Throws RepairError with the
// user-facing message, or FileError when the file cannot be read.
Bytes load_reference_header(const std::filesystem::path& reference_path);

// Largest SOI..first-following-EOI span; the earliest of equally long ones.
std::optional<EmbeddedSpan> find_largest_embedded_jpeg(ByteView data);

// Header of the largest JPEG embedded in a reference RAW file.
Bytes load_reference_header_from_raw_container(const std::filesystem::path& reference_path);

// Synthetic header: the codec encodes a black placeholder of this size and
// the header is cut out of the result. Throws RepairError.
Bytes build_generic_header(std::int64_t width, std::int64_t height, int quality = 96,
                           std::string_view subsampling = "4:2:0", bool progressive = false);

namespace detail {

inline constexpr std::array<std::uint8_t, 2> SOI{0xFF, 0xD8};

// Accepted subsampling names and the codec's code for each: the code selects
// the luminance factors (1x1, 2x1, 2x2); chrominance is always 1x1.
inline constexpr std::array<std::pair<std::string_view, int>, 3> SUBSAMPLING_CODES{{
    {"4:4:4", 0},
    {"4:2:2", 1},
    {"4:2:0", 2},
}};

// Header bytes from the SOI at `start` through the first SOS that the
// reference walk reaches (nested images skipped). Throws RepairError.
Bytes extract_reference_header(ByteView data, std::int64_t start = 0);

// True when FF C2 occurs anywhere in the header bytes.
bool is_progressive_header(ByteView header);

// A header segment could not be parsed (cut short, or inconsistent tables).
class HeaderParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FrameComponent {
  std::uint8_t id = 0;
  std::uint8_t h = 0;
  std::uint8_t v = 0;
  std::uint8_t tq = 0;
  friend bool operator==(const FrameComponent&, const FrameComponent&) = default;
};

struct Frame {
  int precision = 8;  // sample precision in bits
  int width = 0;
  int height = 0;
  std::vector<FrameComponent> components;
};

// One component of the SOS, in the order an MCU interleaves them.
struct ScanComponent {
  std::uint8_t selector = 0;
  std::uint8_t dc_table = 0;
  std::uint8_t ac_table = 0;
  friend bool operator==(const ScanComponent&, const ScanComponent&) = default;
};

// One Huffman code, assigned by T.81 Annex C. `code` is 32-bit because
// counts that overflow the code space produce values past 16 bits.
struct HuffmanCode {
  std::uint8_t length = 0;  // 1..16
  std::uint32_t code = 0;
  std::uint8_t symbol = 0;
  friend bool operator==(const HuffmanCode&, const HuffmanCode&) = default;
};

// A code table: codes in assignment order (ascending length, then value).
struct CodeTable {
  std::vector<HuffmanCode> codes;
  // Symbol of (length, code), or absent.
  std::optional<std::uint8_t> find(int length, std::uint32_t code) const;
};

// (table class, table id) -> code table. Class 0 is DC, 1 is AC.
using HuffmanTables = std::map<std::pair<int, int>, CodeTable>;

// Natural (row-major) position of the k-th coefficient in zig-zag order.
inline constexpr std::array<int, 64> ZIGZAG{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Quantization tables: id -> values in the stored (zig-zag) order. An 8-bit
// table cut short by the header's end keeps only the values present.
using QuantTables = std::map<int, std::vector<std::uint16_t>>;

// 65,536 entries indexed by the next 16 bits of the stream, MSB first.
// 0 is empty; otherwise (code length << 8) | symbol.
using FastLookupTable = std::vector<std::uint16_t>;
inline constexpr int fast_lookup_length(std::uint16_t entry) { return entry >> 8; }
inline constexpr std::uint8_t fast_lookup_symbol(std::uint16_t entry) {
  return static_cast<std::uint8_t>(entry & 0xFF);
}

// Where the segments that a header's facts come from begin (the offset of
// their 0xFF), found by one marker walk from the header's first byte: the
// first frame marker, the first SOS, and the DRI, DHT and DQT segments
// before that SOS. Every parser below reads its segment at these offsets.
struct SegmentIndex {
  std::optional<std::size_t> sof;
  std::uint8_t sof_code = 0;  // the frame marker's code (0xC0 baseline, 0xC2 progressive, ...)
  std::optional<std::size_t> sos;
  std::optional<std::size_t> dri;  // the first one
  std::vector<std::size_t> dht;    // in file order
  std::vector<std::size_t> dqt;
  bool cut_off = false;  // the walk ended at a length field past the header's end
};
SegmentIndex index_segments(ByteView header);
bool is_progressive(const SegmentIndex& index);

std::optional<std::pair<int, int>> header_dimensions(ByteView header);  // (width, height)
std::optional<std::pair<int, int>> header_dimensions(ByteView header, const SegmentIndex& index);
Bytes with_height(ByteView header, std::int64_t new_height);           // throws RepairError
Bytes with_height(ByteView header, const SegmentIndex& index, std::int64_t new_height);
std::optional<Frame> parse_sof(ByteView header);                       // throws HeaderParseError
std::optional<Frame> parse_sof(ByteView header, const SegmentIndex& index);
std::optional<std::vector<ScanComponent>> parse_sos_components(ByteView header);
int parse_dri(ByteView header);
HuffmanTables parse_dht(ByteView header);
HuffmanTables parse_dht(ByteView header, const SegmentIndex& index);
QuantTables parse_dqt(ByteView header);
FastLookupTable build_fast_lookup(const CodeTable& table);  // throws HeaderParseError

// Everything the Huffman validator and the pixel decoder need from one
// header, parsed once. Immutable after construction; share it freely.
struct JpegLayout {
  // Throws HeaderParseError when no usable layout can be built.
  explicit JpegLayout(ByteView header);
  // The same from the header's segment index.
  JpegLayout(ByteView header, const SegmentIndex& index);
  // Absent instead of an exception.
  static std::optional<JpegLayout> try_build(ByteView header) noexcept;
  // The layout of the same header with the frame declaring `new_height`
  // rows: what the patched header would parse to.
  JpegLayout with_height(int new_height) const;

  int precision = 8;
  int width = 0;
  int height = 0;
  std::vector<FrameComponent> components;
  std::optional<std::vector<ScanComponent>> scan_components;
  int restart_interval = 0;
  std::map<int, FrameComponent> by_id;
  int h_max = 0;
  int v_max = 0;
  std::int64_t mcus_per_line = 0;
  std::int64_t mcu_lines = 0;
  std::int64_t total_mcus = 0;
  std::map<int, FastLookupTable> dc_lookup;
  std::map<int, FastLookupTable> ac_lookup;
  QuantTables dqt;

 private:
  void count_mcus();  // the MCU grid of width x height
};

}  // namespace detail
}  // namespace jpeg_repair
