// Test support: progressive JPEGs to test against, the real progressive
// photo and libjpeg-turbo encodes of a real photo's pixels (4:2:0, 4:2:2,
// 4:4:4 and grey, with and without a restart interval; libjpeg always fits
// a progressive encode's Huffman tables to the picture), and the layout of
// their scans. Header-only: it links libjpeg through synthetic_jpeg.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/image.hpp"
#include "support/fixtures.hpp"
#include "support/synthetic_jpeg.hpp"

namespace korvel_test {

struct ProgressiveCase {
  std::string name;
  jpeg_repair::Bytes jpeg;
  std::size_t sos_end = 0;  // header length
};

inline jpeg_repair::ByteView header_of(const ProgressiveCase& c) { return jpeg_repair::ByteView(c.jpeg).first(c.sos_end); }
inline jpeg_repair::ByteView tail_of(const jpeg_repair::Bytes& jpeg, std::size_t sos_end) {
  return jpeg_repair::ByteView(jpeg).subspan(sos_end);
}

// A width x height window of a decoded real photo, from (x, y).
inline jpeg_repair::Image photo_window(const std::string& photo_name, int x, int y, int width, int height,
                                       bool grey = false) {
  const auto decoded = jpeg_repair::decode_jpeg(read_photo(photo_name), jpeg_repair::DecodeMode::strict);
  if (!decoded) throw std::runtime_error("cannot decode " + photo_name);
  const jpeg_repair::Image rgb = jpeg_repair::to_rgb(*decoded.image);
  jpeg_repair::Image out;
  out.width = width;
  out.height = height;
  out.channels = 3;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int row = 0; row < height; ++row)
    std::copy_n(rgb.row(y + row) + 3 * x, 3 * width, out.row(row));
  return grey ? jpeg_repair::to_gray(out) : out;
}

// The real progressive photo and libjpeg's progressive encodes. The
// encodes have odd sizes, so that a component's own blocks (what a scan of
// it alone covers) differ from its blocks in whole MCUs.
inline const std::vector<ProgressiveCase>& progressive_cases() {
  static const std::vector<ProgressiveCase> cases = [] {
    std::vector<ProgressiveCase> out;
    const std::string real = "panasonic_lc70_progressive.jpg";
    out.push_back({"real photo 4:4:4", read_photo(real), 0});
    const jpeg_repair::Image colour = photo_window("canon_sx60hs_hdr_off.jpg", 700, 500, 633, 467);
    const jpeg_repair::Image grey = photo_window("canon_sx60hs_hdr_off.jpg", 700, 500, 633, 467, true);
    struct Made {
      const char* name;
      const jpeg_repair::Image* image;
      LibjpegSettings settings;
    };
    const Made made[] = {
        {"libjpeg 4:2:0", &colour, {.quality = 90, .progressive = true}},
        {"libjpeg 4:2:2", &colour, {.quality = 85, .h = 2, .v = 1, .progressive = true}},
        {"libjpeg 4:4:4", &colour, {.quality = 92, .h = 1, .v = 1, .progressive = true}},
        {"libjpeg grey", &grey, {.quality = 90, .progressive = true}},
        {"libjpeg 4:2:0 restart 7", &colour, {.quality = 90, .restart_interval = 7, .progressive = true}},
        {"libjpeg grey restart 5", &grey, {.quality = 80, .restart_interval = 5, .progressive = true}},
    };
    for (const Made& m : made) out.push_back({m.name, encode_with_libjpeg(*m.image, m.settings), 0});
    for (ProgressiveCase& c : out) c.sos_end = sos_end_of(c.jpeg);
    return out;
  }();
  return cases;
}

// One scan of a file: its parameters and where its entropy-coded data lies.
struct ScanExtent {
  int ss = 0;
  int se = 0;
  int ah = 0;
  int al = 0;
  std::size_t sos = 0;    // offset of the SOS marker
  std::size_t begin = 0;  // first entropy-coded byte
  std::size_t end = 0;    // the 0xFF of the marker that ends the data
};

inline std::string scan_kind(const ScanExtent& s) {
  return std::string(s.ss == 0 ? "DC " : "AC ") + (s.ah == 0 ? "first" : "refinement");
}

// Every scan of a whole JPEG file, in order.
inline std::vector<ScanExtent> scans_of(const jpeg_repair::Bytes& jpeg) {
  std::vector<ScanExtent> scans;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xFF) throw std::runtime_error("not a marker");
    const std::uint8_t code = jpeg[pos + 1];
    if (code == 0xD9) break;
    const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    if (code != 0xDA) {
      pos += 2 + length;
      continue;
    }
    ScanExtent s;
    s.sos = pos;
    const std::size_t params = pos + 2 + length - 3;
    s.ss = jpeg[params];
    s.se = jpeg[params + 1];
    s.ah = jpeg[params + 2] >> 4;
    s.al = jpeg[params + 2] & 0x0F;
    s.begin = pos + 2 + length;
    std::size_t p = s.begin;
    while (p + 1 < jpeg.size() &&
           !(jpeg[p] == 0xFF && jpeg[p + 1] != 0x00 && (jpeg[p + 1] < 0xD0 || jpeg[p + 1] > 0xD7)))
      ++p;
    s.end = p;
    scans.push_back(s);
    pos = p;
  }
  return scans;
}

// `count` random bytes whose first marker (an 0xFF followed by neither a
// stuffed zero nor a restart code) is an EOI: damage that ends the walk of
// a scan at what looks like the file's end.
inline jpeg_repair::Bytes chunk_with_eoi_first(std::size_t count, std::uint32_t seed) {
  jpeg_repair::Bytes out = marker_free_bytes(count / 3, seed);
  out.push_back(0xFF);
  out.push_back(0xD9);
  const jpeg_repair::Bytes rest = random_bytes(count - out.size(), seed + 1);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// `with` written over `jpeg` from `at` on.
inline jpeg_repair::Bytes overwrite_with(jpeg_repair::Bytes jpeg, std::size_t at, const jpeg_repair::Bytes& with) {
  std::copy(with.begin(), with.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  return jpeg;
}

// Damage of a progressive file beyond its header: the header's first two
// thirds random as well, then a chunk inside a scan.
struct ScanDamage {
  std::string name;
  jpeg_repair::Bytes data;
  std::size_t end = 0;  // where the chunk ends
};
inline std::vector<ScanDamage> scan_damages(const ProgressiveCase& c, std::uint64_t seed) {
  const std::vector<ScanExtent> scans = scans_of(c.jpeg);
  const jpeg_repair::Bytes header_gone = overwrite_random(c.jpeg, 0, c.sos_end * 2 / 3, seed);
  const ScanExtent& first = scans.front();
  const ScanExtent& later = scans[scans.size() / 2];
  const std::size_t first_len = first.end - first.begin;
  const std::size_t later_len = later.end - later.begin;
  const std::size_t first_chunk = std::min<std::size_t>(2000, first_len / 4);
  const std::size_t later_chunk = std::min<std::size_t>(4096, later_len / 3);
  const std::size_t first_at = first.begin + first_len / 3;
  const std::size_t later_at = later.begin + later_len / 3;
  return {
      {"2,000 random bytes inside the first scan",
       overwrite_random(header_gone, first_at, first_at + first_chunk, seed + 1), first_at + first_chunk},
      {"a random chunk inside a later scan", overwrite_random(header_gone, later_at, later_at + later_chunk, seed + 2),
       later_at + later_chunk},
      {"a random chunk whose first marker is FF D9 inside a later scan",
       overwrite_with(header_gone, later_at, chunk_with_eoi_first(later_chunk, static_cast<std::uint32_t>(seed + 3))),
       later_at + later_chunk},
  };
}

}  // namespace korvel_test
