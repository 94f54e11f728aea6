// Header handling: the marker walk over JPEG segments, the reference header
// cut from a photo or RAW container, the segment parsers and the scan
// layout, and the synthetic header.
#include "jpeg_repair/header.hpp"

#include "jpeg_repair/codec.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace jpeg_repair {

// ===== Marker walk and reference header ====================================

namespace detail {
namespace {

// How a marker walk treats a nested SOI (FF D8) between segments.
enum class NestedSoi {
  // Skip the whole embedded image: continue just past the next FF D9 pair.
  SkipImage,
  // Step over the two bytes and read on into the segments that follow.
  Standalone,
};

// What the visitor of a walk decided about the marker at the cursor.
enum class Visit {
  NotTarget,  // handle it like any other marker
  Stop,       // the walk is over
  Advance,    // handled; step over the segment by its length as usual
};

// Why a walk ended.
enum class WalkEnd {
  Stopped,         // the visitor stopped it
  Exhausted,       // fewer than two bytes left
  LengthCutOff,    // a segment's length field ran past the end of the data
};

// Position of the first FF `second` pair at or after `from`, or npos. Plain
// byte search, not a walk.
std::size_t find_marker_pair(ByteView data, std::size_t from, std::uint8_t second) {
  const std::size_t size = data.size();
  while (from + 2 <= size) {
    const void* hit = std::memchr(data.data() + from, 0xFF, size - from - 1);
    if (hit == nullptr) return std::string::npos;
    const auto pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
    if (data[pos + 1] == second) return pos;
    from = pos + 1;
  }
  return std::string::npos;
}

std::uint16_t read_be16(ByteView data, std::size_t pos) {
  return static_cast<std::uint16_t>((data[pos] << 8) | data[pos + 1]);
}

bool is_standalone_code(std::uint8_t code) {
  return code == 0x01 || (code >= 0xD0 && code <= 0xD7) || code == 0xD9;
}

// The one marker walk every header operation uses. `visit(code, pos)` is
// offered each marker first (pos is the position of its 0xFF byte). The
// declared segment lengths are taken at face value; a length of 0 or 1 still
// moves the cursor forward, so every walk ends.
template <class Visitor>
WalkEnd walk_markers(ByteView data, std::size_t cursor, NestedSoi nested, Visitor&& visit) {
  const std::size_t size = data.size();
  while (cursor + 2 <= size) {
    if (data[cursor] != 0xFF) {
      ++cursor;
      continue;
    }
    const std::uint8_t code = data[cursor + 1];
    const Visit decision = visit(code, cursor);
    if (decision == Visit::Stop) return WalkEnd::Stopped;
    if (decision == Visit::NotTarget) {
      if (is_standalone_code(code)) {
        cursor += 2;
        continue;
      }
      if (code == 0xD8) {
        if (nested == NestedSoi::Standalone) {
          cursor += 2;
          continue;
        }
        const std::size_t eoi = find_marker_pair(data, cursor + 2, 0xD9);
        if (eoi == std::string::npos) throw RepairError("Malformed embedded image with no EOI.");
        cursor = eoi + 2;
        continue;
      }
    }
    if (cursor + 4 > size) return WalkEnd::LengthCutOff;
    cursor += 2 + static_cast<std::size_t>(read_be16(data, cursor + 2));
  }
  return WalkEnd::Exhausted;
}

}  // namespace

Bytes extract_reference_header(ByteView data, std::int64_t start) {
  const auto size = static_cast<std::int64_t>(data.size());
  if (start < 0 || start + 2 > size || data[static_cast<std::size_t>(start)] != SOI[0] ||
      data[static_cast<std::size_t>(start) + 1] != SOI[1]) {
    throw RepairError("No valid JPEG SOI marker at the expected position.");
  }
  const auto begin = static_cast<std::size_t>(start);
  std::optional<std::size_t> end;
  walk_markers(data, begin + 2, NestedSoi::SkipImage, [&](std::uint8_t code, std::size_t pos) {
    if (code != 0xDA) return Visit::NotTarget;
    if (pos + 4 > data.size()) throw RepairError("Reference file's SOS marker is truncated.");
    end = std::min(pos + 2 + read_be16(data, pos + 2), data.size());
    return Visit::Stop;
  });
  if (!end) {
    throw RepairError("Reference file has no SOS (start of scan) marker -- not a usable JPEG.");
  }
  const auto first = data.begin() + static_cast<std::ptrdiff_t>(begin);
  return Bytes(first, data.begin() + static_cast<std::ptrdiff_t>(*end));
}


}  // namespace detail

Bytes load_reference_header(const std::filesystem::path& reference_path) {
  const Bytes data = read_file(reference_path);
  return detail::extract_reference_header(data, 0);
}

std::optional<EmbeddedSpan> find_largest_embedded_jpeg(ByteView data) {
  std::optional<EmbeddedSpan> best;
  std::size_t from = 0;
  for (;;) {
    const std::size_t soi = detail::find_marker_pair(data, from, 0xD8);
    if (soi == std::string::npos) break;
    const std::size_t eoi = detail::find_marker_pair(data, soi + 2, 0xD9);
    if (eoi == std::string::npos) break;
    const EmbeddedSpan span{static_cast<std::int64_t>(soi), static_cast<std::int64_t>(eoi + 2)};
    if (!best || span.length() > best->length()) best = span;
    from = eoi + 2;
  }
  return best;
}

Bytes load_reference_header_from_raw_container(const std::filesystem::path& reference_path) {
  const Bytes data = read_file(reference_path);
  const auto span = find_largest_embedded_jpeg(data);
  if (!span) throw RepairError("No embedded JPEG preview found in this reference RAW file.");
  return detail::extract_reference_header(data, span->start);
}

// ===== Header segment parsers and scan layout ==============================
//
// One walk over the header finds every segment its facts come from (the
// frame, the scan, the restart interval, the tables); each parser then reads
// its segment where the walk found it. The walk steps over the header's own
// SOI (and any nested one) as a two-byte marker.

namespace detail {
namespace {

bool is_sof_code(std::uint8_t code) {
  switch (code) {
    case 0xC0: case 0xC1: case 0xC2: case 0xC3:
    case 0xC5: case 0xC6: case 0xC7:
    case 0xC9: case 0xCA: case 0xCB:
    case 0xCD: case 0xCE: case 0xCF:
      return true;
    default:
      return false;
  }
}

constexpr std::uint8_t kSof2 = 0xC2;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kDht = 0xC4;
constexpr std::uint8_t kDqt = 0xDB;
constexpr std::uint8_t kDri = 0xDD;

// Throws unless `count` bytes from `pos` lie inside the header.
void require(ByteView header, std::size_t pos, std::size_t count, const char* what) {
  if (pos > header.size() || header.size() - pos < count) {
    throw HeaderParseError(std::string(what) + " segment is cut short by the end of the header");
  }
}

// The tables of the DHT or DQT segment at `pos`, one after another up to
// its declared end. `read_table` reads the table at an offset and returns
// its size in bytes, or nothing when the header ends inside it.
template <class ReadTable>
void read_tables(ByteView header, std::size_t pos, const char* what, ReadTable&& read_table) {
  require(header, pos, 4, what);
  const std::size_t end = pos + 2 + read_be16(header, pos + 2);
  std::size_t p = pos + 4;
  while (p < end) {
    const std::optional<std::size_t> size = read_table(p);
    if (!size) break;
    p += *size;
  }
}

Frame sof_at(ByteView header, std::size_t pos) {
  require(header, pos, 10, "SOF");
  Frame f;
  f.precision = header[pos + 4];
  f.height = read_be16(header, pos + 5);
  f.width = read_be16(header, pos + 7);
  const std::size_t count = header[pos + 9];
  require(header, pos + 10, 3 * count, "SOF");
  f.components.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = pos + 10 + 3 * i;
    f.components.push_back(FrameComponent{header[p], static_cast<std::uint8_t>(header[p + 1] >> 4),
                                           static_cast<std::uint8_t>(header[p + 1] & 0x0F),
                                           header[p + 2]});
  }
  return f;
}

std::vector<ScanComponent> sos_at(ByteView header, std::size_t pos) {
  require(header, pos, 5, "SOS");
  const std::size_t count = header[pos + 4];
  require(header, pos + 5, 2 * count, "SOS");
  std::vector<ScanComponent> triples;
  triples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = pos + 5 + 2 * i;
    triples.push_back(ScanComponent{header[p], static_cast<std::uint8_t>(header[p + 1] >> 4),
                                    static_cast<std::uint8_t>(header[p + 1] & 0x0F)});
  }
  return triples;
}

int dri_at(ByteView header, std::size_t pos) {
  require(header, pos, 6, "DRI");
  return read_be16(header, pos + 4);
}

void dht_at(ByteView header, std::size_t pos, HuffmanTables& tables) {
  read_tables(header, pos, "DHT", [&](std::size_t p) -> std::optional<std::size_t> {
    require(header, p, 17, "DHT");
    const int table_class = header[p] >> 4;
    const int table_id = header[p] & 0x0F;
    std::size_t total = 0;
    for (std::size_t i = 1; i <= 16; ++i) total += header[p + i];
    require(header, p + 17, total, "DHT");
    // T.81 Annex C: consecutive values within a length, one more bit
    // after every length, empty lengths included.
    CodeTable table;
    table.codes.reserve(total);
    std::uint32_t value = 0;
    std::size_t symbol = p + 17;
    for (int length = 1; length <= 16; ++length) {
      const int count = header[p + static_cast<std::size_t>(length)];
      for (int i = 0; i < count; ++i) {
        table.codes.push_back(HuffmanCode{static_cast<std::uint8_t>(length), value, header[symbol++]});
        ++value;
      }
      value <<= 1;
    }
    tables[{table_class, table_id}] = std::move(table);
    return 17 + total;
  });
}

void dqt_at(ByteView header, std::size_t pos, QuantTables& tables) {
  read_tables(header, pos, "DQT", [&](std::size_t p) -> std::optional<std::size_t> {
    require(header, p, 1, "DQT");
    const int precision = header[p] >> 4;
    const int table_id = header[p] & 0x0F;
    std::vector<std::uint16_t> values;
    values.reserve(64);
    if (precision == 0) {
      // An 8-bit table cut short keeps the values present; a decoder that
      // needs a missing one reports it.
      const std::size_t available = std::min<std::size_t>(64, header.size() - (p + 1));
      for (std::size_t i = 0; i < available; ++i) values.push_back(header[p + 1 + i]);
      tables[table_id] = std::move(values);
      if (available < 64) return std::nullopt;  // the header ends inside this table
      return 65;
    }
    require(header, p + 1, 128, "DQT");
    for (std::size_t i = 0; i < 64; ++i) values.push_back(read_be16(header, p + 1 + 2 * i));
    tables[table_id] = std::move(values);
    return 129;
  });
}

}  // namespace

// Markers that are not a segment the index records are stepped over like
// any other, so the walk takes the same path from segment to segment as a
// walk looking for one kind would; it just does not stop.
SegmentIndex index_segments(ByteView header) {
  SegmentIndex index;
  const WalkEnd end = walk_markers(header, 0, NestedSoi::Standalone, [&](std::uint8_t code, std::size_t pos) {
    if (is_sof_code(code)) {
      if (!index.sof) {
        index.sof = pos;
        index.sof_code = code;
      }
    } else if (code == kSos) {
      if (!index.sos) index.sos = pos;
    } else if (!index.sos) {
      if (code == kDri && !index.dri) index.dri = pos;
      if (code == kDht) index.dht.push_back(pos);
      if (code == kDqt) index.dqt.push_back(pos);
    }
    return Visit::NotTarget;
  });
  index.cut_off = end == WalkEnd::LengthCutOff;
  return index;
}

// Judged by the main image's frame marker, found by the same walk as the
// frame parser. A plain search for FF C2 would also hit EXIF payloads and
// thumbnails inside APP segments: a Sony SLT-A57 photo, baseline, carries
// FF C2 in its maker notes.
bool is_progressive(const SegmentIndex& index) { return index.sof && index.sof_code == kSof2; }

bool is_progressive_header(ByteView header) { return is_progressive(index_segments(header)); }

std::optional<std::uint8_t> CodeTable::find(int length, std::uint32_t code) const {
  // Codes are stored in assignment order, which is ascending (length, code).
  const auto it = std::lower_bound(codes.begin(), codes.end(), std::pair{length, code},
                                   [](const HuffmanCode& c, const std::pair<int, std::uint32_t>& key) {
                                     return std::pair<int, std::uint32_t>{c.length, c.code} < key;
                                   });
  if (it == codes.end() || it->length != length || it->code != code) return std::nullopt;
  return it->symbol;
}

std::optional<std::pair<int, int>> header_dimensions(ByteView header, const SegmentIndex& index) {
  if (!index.sof || *index.sof + 9 > header.size()) return std::nullopt;
  return std::pair{int{read_be16(header, *index.sof + 7)}, int{read_be16(header, *index.sof + 5)}};
}

std::optional<std::pair<int, int>> header_dimensions(ByteView header) {
  return header_dimensions(header, index_segments(header));
}

Bytes with_height(ByteView header, const SegmentIndex& index, std::int64_t new_height) {
  if (new_height < 0 || new_height > 0xFFFF) {
    throw RepairError("The height " + format_thousands(new_height) +
                      " does not fit a JPEG frame (0 to 65,535).");
  }
  if (!index.sof) {
    if (index.cut_off) throw RepairError("Malformed header segment.");
    throw RepairError("No SOF segment found in this header.");
  }
  const std::size_t sof = *index.sof;
  if (sof + 9 > header.size()) throw RepairError("Malformed SOF segment.");
  Bytes out(header.begin(), header.end());
  out[sof + 5] = static_cast<std::uint8_t>(new_height >> 8);
  out[sof + 6] = static_cast<std::uint8_t>(new_height & 0xFF);
  return out;
}

Bytes with_height(ByteView header, std::int64_t new_height) {
  return with_height(header, index_segments(header), new_height);
}

std::optional<Frame> parse_sof(ByteView header, const SegmentIndex& index) {
  if (!index.sof) return std::nullopt;
  return sof_at(header, *index.sof);
}

std::optional<Frame> parse_sof(ByteView header) { return parse_sof(header, index_segments(header)); }

std::optional<std::vector<ScanComponent>> parse_sos_components(ByteView header) {
  const SegmentIndex index = index_segments(header);
  if (!index.sos) return std::nullopt;
  return sos_at(header, *index.sos);
}

int parse_dri(ByteView header) {
  const SegmentIndex index = index_segments(header);
  return index.dri ? dri_at(header, *index.dri) : 0;
}

HuffmanTables parse_dht(ByteView header, const SegmentIndex& index) {
  HuffmanTables tables;
  for (const std::size_t pos : index.dht) dht_at(header, pos, tables);
  return tables;
}

HuffmanTables parse_dht(ByteView header) { return parse_dht(header, index_segments(header)); }

QuantTables parse_dqt(ByteView header) {
  QuantTables tables;
  for (const std::size_t pos : index_segments(header).dqt) dqt_at(header, pos, tables);
  return tables;
}

FastLookupTable build_fast_lookup(const CodeTable& table) {
  FastLookupTable lookup(std::size_t{1} << 16, 0);
  for (const HuffmanCode& c : table.codes) {
    if (c.length < 1 || c.length > 16) throw HeaderParseError("Huffman code length out of range");
    const int spare = 16 - c.length;
    const std::uint64_t first = std::uint64_t{c.code} << spare;
    const std::uint64_t count = std::uint64_t{1} << spare;
    if (first + count > lookup.size()) {
      throw HeaderParseError("Huffman table counts overflow the code space");
    }
    const auto entry = static_cast<std::uint16_t>((c.length << 8) | c.symbol);
    std::fill_n(lookup.begin() + static_cast<std::ptrdiff_t>(first), count, entry);
  }
  return lookup;
}

JpegLayout::JpegLayout(ByteView header) : JpegLayout(header, index_segments(header)) {}

JpegLayout::JpegLayout(ByteView header, const SegmentIndex& index) {
  if (!index.sof) throw HeaderParseError("header has no SOF segment");
  Frame frame = sof_at(header, *index.sof);
  precision = frame.precision;
  width = frame.width;
  height = frame.height;
  components = std::move(frame.components);
  if (index.sos) scan_components = sos_at(header, *index.sos);
  restart_interval = index.dri ? dri_at(header, *index.dri) : 0;
  for (const FrameComponent& c : components) by_id[c.id] = c;
  if (components.empty()) throw HeaderParseError("frame has no components");
  for (const FrameComponent& c : components) {
    h_max = std::max<int>(h_max, c.h);
    v_max = std::max<int>(v_max, c.v);
  }
  if (h_max == 0 || v_max == 0) throw HeaderParseError("frame has zero sampling factors");
  count_mcus();
  HuffmanTables tables;
  for (const std::size_t pos : index.dht) dht_at(header, pos, tables);
  for (const auto& [key, table] : tables) {
    if (key.first == 0) dc_lookup[key.second] = build_fast_lookup(table);
    else if (key.first == 1) ac_lookup[key.second] = build_fast_lookup(table);
  }
  for (const std::size_t pos : index.dqt) dqt_at(header, pos, dqt);
}

void JpegLayout::count_mcus() {
  const std::int64_t mcu_width = 8 * std::int64_t{h_max};
  const std::int64_t mcu_height = 8 * std::int64_t{v_max};
  mcus_per_line = (width + mcu_width - 1) / mcu_width;
  mcu_lines = (height + mcu_height - 1) / mcu_height;
  total_mcus = mcus_per_line * mcu_lines;
}

JpegLayout JpegLayout::with_height(int new_height) const {
  JpegLayout layout = *this;
  layout.height = new_height;
  layout.count_mcus();
  return layout;
}

std::optional<JpegLayout> JpegLayout::try_build(ByteView header) noexcept {
  try {
    return JpegLayout(header);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

// ===== Generic header synthesis ============================================

// The codec encodes an all-black placeholder of the requested size and the
// header is cut out of its output, so the tables are libjpeg's own (with
// optimisation off, the typical tables of T.81 Annex K) and never a typed
// copy. The placeholder is fed one reused black row at a time; a baseline
// encode writes its headers with the first row and stops there.

namespace {

// The requested name inside single quotes; quote marks, backslashes and
// control characters are escaped so the message stays one readable line.
std::string quoted_name(std::string_view name) {
  std::string out = "'";
  for (const char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '\'') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string allowed_subsampling_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, code] : detail::SUBSAMPLING_CODES) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + std::string(names[i]) + "'";
  }
  return out + "]";
}

}  // namespace

Bytes build_generic_header(std::int64_t width, std::int64_t height, int quality,
                           std::string_view subsampling, bool progressive) {
  if (width <= 0 || height <= 0) throw RepairError("Width and height must both be positive.");
  std::optional<int> code;
  for (const auto& [name, value] : detail::SUBSAMPLING_CODES)
    if (name == subsampling) code = value;
  if (!code)
    throw RepairError("Unknown subsampling " + quoted_name(subsampling) + "; use one of " +
                      allowed_subsampling_names() + ".");
  // A frame declares each side in 16 bits and libjpeg stops a little short
  // of that; refuse before anything is allocated.
  if (width > MAX_JPEG_DIMENSION || height > MAX_JPEG_DIMENSION)
    throw RepairError("A JPEG frame can be at most " + format_thousands(MAX_JPEG_DIMENSION) +
                      " pixels wide and high; " + format_thousands(width) + " x " +
                      format_thousands(height) + " is too large.");
  Bytes encoded;
  try {
    encoded = encode_black_jpeg_header(static_cast<int>(width), static_cast<int>(height), quality,
                                       *code, progressive);
  } catch (const CodecError& e) {
    throw RepairError(e.what());
  }
  return detail::extract_reference_header(encoded);
}

}  // namespace jpeg_repair
