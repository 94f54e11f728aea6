// Salvage of a damaged photo's own header segments.
//
// A segment counts only when every field is one a baseline or progressive
// 8-bit JPEG can hold and its declared length is exactly what its contents
// take. Random bytes almost never pass that for a table, frame or Adobe
// segment, so the damaged region contributes nothing, and such a segment
// counts whatever follows it: damage that ends inside the next segment, or a
// scattered chunk that destroys it, must not take its neighbour too. A DRI
// is four fixed-looking bytes and its value anything, so it counts only when
// the 0xFF of another marker follows it.
#include "jpeg_repair/header/salvage.hpp"

#include <cstring>

namespace jpeg_repair::detail {
namespace {

constexpr std::uint8_t CODE_DHT = 0xC4;
constexpr std::uint8_t CODE_EOI = 0xD9;
constexpr std::uint8_t CODE_SOS = 0xDA;
constexpr std::uint8_t CODE_DQT = 0xDB;
constexpr std::uint8_t CODE_DRI = 0xDD;
constexpr std::uint8_t CODE_APP14 = 0xEE;

bool is_frame_code(std::uint8_t code) { return code == 0xC0 || code == 0xC1 || code == 0xC2; }

// Bounds-checked reads over the data; the segment tests check every length
// against the data's end before reading.
struct Reader {
  ByteView data;
  std::int64_t size() const { return static_cast<std::int64_t>(data.size()); }
  int u8(std::int64_t at) const { return data[static_cast<std::size_t>(at)]; }
  int u16(std::int64_t at) const { return (u8(at) << 8) | u8(at + 1); }
};

// The bytes of a table segment's payload [p, end) hold whole tables.
bool sound_dqt(const Reader& r, std::int64_t p, std::int64_t end) {
  if (p >= end) return false;
  while (p < end) {
    const int precision = r.u8(p) >> 4;
    const int id = r.u8(p) & 0x0F;
    if (precision > 1 || id > 3) return false;
    const std::int64_t size = precision == 0 ? 64 : 128;
    if (p + 1 + size > end) return false;
    for (std::int64_t i = 0; i < 64; ++i) {
      const int value = precision == 0 ? r.u8(p + 1 + i) : r.u16(p + 1 + 2 * i);
      if (value == 0) return false;
    }
    p += 1 + size;
  }
  return p == end;
}

bool sound_dht(const Reader& r, std::int64_t p, std::int64_t end) {
  if (p >= end) return false;
  while (p < end) {
    if (p + 17 > end) return false;
    const int table_class = r.u8(p) >> 4;
    const int id = r.u8(p) & 0x0F;
    if (table_class > 1 || id > 3) return false;
    std::int64_t total = 0;
    // libjpeg's test: after the codes of each length, the next code value
    // must still fit in that many bits (no code is all ones).
    std::int64_t code = 0;
    int longest = 0;
    for (int length = 1; length <= 16; ++length) {
      const int count = r.u8(p + length);
      if (count > 0) longest = length;
      total += count;
      code += count;
      if (count > 0 && code >= (std::int64_t{1} << length)) return false;
      code <<= 1;
    }
    if (total == 0 || total > 256 || longest == 0) return false;
    if (p + 17 + total > end) return false;
    if (table_class == 0)
      for (std::int64_t i = 0; i < total; ++i)
        if (r.u8(p + 17 + i) > 11) return false;
    p += 17 + total;
  }
  return p == end;
}

bool sound_frame(const Reader& r, std::int64_t p, std::int64_t end) {
  if (end - p < 6) return false;
  const int count = r.u8(p + 5);
  if (r.u8(p) != 8 || r.u16(p + 1) == 0 || r.u16(p + 3) == 0) return false;
  if (count != 1 && count != 3 && count != 4) return false;
  if (end - p != 6 + 3 * count) return false;
  int blocks = 0;
  for (int i = 0; i < count; ++i) {
    const std::int64_t c = p + 6 + 3 * i;
    const int h = r.u8(c + 1) >> 4;
    const int v = r.u8(c + 1) & 0x0F;
    if (h < 1 || h > 4 || v < 1 || v > 4 || r.u8(c + 2) > 3) return false;
    for (int j = 0; j < i; ++j)
      if (r.u8(p + 6 + 3 * j) == r.u8(c)) return false;
    blocks += h * v;
  }
  return count == 1 || blocks <= 10;
}

bool sound_scan(const Reader& r, std::int64_t p, std::int64_t end) {
  if (end - p < 1) return false;
  const int count = r.u8(p);
  if (count < 1 || count > 4 || end - p != 4 + 2 * count) return false;
  for (int i = 0; i < count; ++i) {
    const std::int64_t c = p + 1 + 2 * i;
    if ((r.u8(c + 1) >> 4) > 3 || (r.u8(c + 1) & 0x0F) > 3) return false;
    for (int j = 0; j < i; ++j)
      if (r.u8(p + 1 + 2 * j) == r.u8(c)) return false;
  }
  const std::int64_t q = p + 1 + 2 * count;
  const int ss = r.u8(q);
  const int se = r.u8(q + 1);
  return ss <= se && se <= 63 && (r.u8(q + 2) >> 4) <= 13 && (r.u8(q + 2) & 0x0F) <= 13;
}

bool sound_adobe(const Reader& r, std::int64_t p, std::int64_t end) {
  static constexpr char ADOBE[] = "Adobe";
  if (end - p != 12) return false;
  for (int i = 0; i < 5; ++i)
    if (r.u8(p + i) != static_cast<unsigned char>(ADOBE[i])) return false;
  return r.u8(p + 11) <= 2;
}

FrameHeader read_frame(const Reader& r, std::int64_t pos) {
  FrameHeader f;
  f.code = static_cast<std::uint8_t>(r.u8(pos + 1));
  f.precision = r.u8(pos + 4);
  f.frame.height = r.u16(pos + 5);
  f.frame.width = r.u16(pos + 7);
  const int count = r.u8(pos + 9);
  for (int i = 0; i < count; ++i) {
    const std::int64_t c = pos + 10 + 3 * i;
    f.frame.components.push_back(FrameComponent{static_cast<std::uint8_t>(r.u8(c)),
                                                static_cast<std::uint8_t>(r.u8(c + 1) >> 4),
                                                static_cast<std::uint8_t>(r.u8(c + 1) & 0x0F),
                                                static_cast<std::uint8_t>(r.u8(c + 2))});
  }
  return f;
}

ScanHeader read_scan(const Reader& r, std::int64_t pos) {
  ScanHeader s;
  const int count = r.u8(pos + 4);
  for (int i = 0; i < count; ++i) {
    const std::int64_t c = pos + 5 + 2 * i;
    s.components.push_back(ScanComponent{static_cast<std::uint8_t>(r.u8(c)),
                                         static_cast<std::uint8_t>(r.u8(c + 1) >> 4),
                                         static_cast<std::uint8_t>(r.u8(c + 1) & 0x0F)});
  }
  const std::int64_t q = pos + 5 + 2 * count;
  s.ss = r.u8(q);
  s.se = r.u8(q + 1);
  s.ah = r.u8(q + 2) >> 4;
  s.al = r.u8(q + 2) & 0x0F;
  return s;
}

Bytes slice(const Reader& r, std::int64_t begin, std::int64_t end) {
  return Bytes(r.data.begin() + begin, r.data.begin() + end);
}

}  // namespace

std::int64_t sound_segment_length(ByteView data, std::int64_t pos) noexcept {
  const Reader r{data};
  if (pos < 0 || pos + 4 > r.size() || r.u8(pos) != 0xFF) return 0;
  const std::uint8_t code = static_cast<std::uint8_t>(r.u8(pos + 1));
  const std::int64_t end = pos + 2 + r.u16(pos + 2);
  if (end > r.size() || end < pos + 4) return 0;
  const std::int64_t p = pos + 4;
  bool sound = false;
  if (code == CODE_DQT) sound = sound_dqt(r, p, end);
  else if (code == CODE_DHT) sound = sound_dht(r, p, end);
  else if (is_frame_code(code)) sound = sound_frame(r, p, end);
  else if (code == CODE_APP14) sound = sound_adobe(r, p, end);
  else if (code == CODE_SOS) sound = sound_scan(r, p, end);
  // Header segments stand one after another: another marker follows.
  else if (code == CODE_DRI) sound = end - p == 2 && end < r.size() && r.u8(end) == 0xFF;
  return sound ? end - pos : 0;
}

std::vector<SurvivingHeader> salvage_surviving_headers(ByteView data, std::int64_t limit) noexcept {
  std::vector<SurvivingHeader> found;
  try {
    const Reader r{data};
    const std::int64_t stop = std::min(limit, r.size());
    HeaderParts current;
    std::int64_t pos = 0;
    while (pos + 1 < stop) {
      const void* hit = std::memchr(data.data() + pos, 0xFF, static_cast<std::size_t>(stop - pos - 1));
      if (!hit) break;
      pos = static_cast<const std::uint8_t*>(hit) - data.data();
      const std::uint8_t code = static_cast<std::uint8_t>(r.u8(pos + 1));
      if (code == CODE_EOI) {
        current = HeaderParts{};  // an embedded image ended: its tables are not the photo's
        pos += 2;
        continue;
      }
      const std::int64_t length = sound_segment_length(data, pos);
      if (length == 0) {
        ++pos;
        continue;
      }
      const std::int64_t end = pos + length;
      if (code == CODE_DQT) {
        for (std::int64_t p = pos + 4; p < end;) {
          const std::int64_t size = (r.u8(p) >> 4) == 0 ? 65 : 129;
          current.quant[r.u8(p) & 0x0F] = slice(r, p, p + size);
          p += size;
        }
      } else if (code == CODE_DHT) {
        for (std::int64_t p = pos + 4; p < end;) {
          std::int64_t total = 0;
          for (int i = 1; i <= 16; ++i) total += r.u8(p + i);
          current.huffman[{r.u8(p) >> 4, r.u8(p) & 0x0F}] = slice(r, p, p + 17 + total);
          p += 17 + total;
        }
      } else if (is_frame_code(code)) {
        current.frame = read_frame(r, pos);
      } else if (code == CODE_DRI) {
        current.restart_interval = r.u16(pos + 4);
      } else if (code == CODE_APP14) {
        current.adobe = slice(r, pos, end);
      } else if (code == CODE_SOS) {
        SurvivingHeader header;
        header.parts = current;
        header.parts.scan = read_scan(r, pos);
        header.scan_offset = pos;
        header.scan_start = end;
        found.push_back(std::move(header));
        // What stood in front of this scan header is its image's: an
        // embedded thumbnail whose EOI was lost must not lend its tables to
        // the photo's scan header behind it.
        current = HeaderParts{};
      }
      pos = end;
    }
  } catch (...) {
    // Out of memory: what was found so far stands.
  }
  return found;
}

std::vector<std::string> describe_parts(const HeaderParts& parts) {
  std::vector<std::string> names;
  if (!parts.quant.empty()) names.push_back(parts.quant.size() == 1 ? "quantization table" : "quantization tables");
  if (parts.frame) names.push_back("frame");
  if (!parts.huffman.empty()) names.push_back(parts.huffman.size() == 1 ? "Huffman table" : "Huffman tables");
  if (parts.restart_interval) names.push_back("restart interval");
  if (parts.scan) names.push_back("scan header");
  return names;
}

}  // namespace jpeg_repair::detail
