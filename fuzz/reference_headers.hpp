// The fixed, genuine headers against which the acceptance and partial-
// search targets judge fuzzed data: cut out of real test photos compiled
// into the target (embedded_photos.inc, written at build time), with the
// height lowered to 16 rows where the photo is large, so that a few
// kilobytes of its scan data make a whole picture and every execution
// stays fast.
//  0: hopper_gray.jpg, 128 x 128 grey, no restart markers;
//  1: nikon_e950_444.jpg at 800 x 16, 4:4:4, a restart marker every 100 MCUs;
//  2: panasonic_lc70_progressive.jpg at 1280 x 16, progressive.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "embedded_photos.inc"
#include "fuzz_support.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/header/header_info.hpp"

namespace korvel_fuzz {

inline constexpr int REFERENCE_HEADER_COUNT = 3;
inline constexpr int REFERENCE_HEIGHT = 16;

inline const std::array<Bytes, REFERENCE_HEADER_COUNT>& reference_headers() {
  static const std::array<Bytes, REFERENCE_HEADER_COUNT> headers = [] {
    std::array<Bytes, REFERENCE_HEADER_COUNT> out;
    for (int k = 0; k < REFERENCE_HEADER_COUNT; ++k) {
      const EmbeddedPhoto& photo = kEmbeddedPhotos[k];
      const Bytes header = jpeg_repair::detail::extract_reference_header(ByteView(photo.bytes, photo.size));
      out[static_cast<std::size_t>(k)] =
          k == 0 ? header : jpeg_repair::detail::with_height(header, REFERENCE_HEIGHT);
    }
    return out;
  }();
  return headers;
}

// The reference header an input picks with the two low bits of `selector`.
inline const Bytes& reference_header_for(std::uint8_t selector) {
  return reference_headers()[(selector & 3) % REFERENCE_HEADER_COUNT];
}

// The same header parsed, built once: parsing it (its Huffman lookup
// tables) for every input cost a large part of each execution.
inline const jpeg_repair::HeaderInfo& reference_info_for(std::uint8_t selector) {
  static const std::array<jpeg_repair::HeaderInfo, REFERENCE_HEADER_COUNT> infos = [] {
    const auto& h = reference_headers();
    return std::array<jpeg_repair::HeaderInfo, REFERENCE_HEADER_COUNT>{
        jpeg_repair::HeaderInfo(h[0]), jpeg_repair::HeaderInfo(h[1]), jpeg_repair::HeaderInfo(h[2])};
  }();
  return infos[static_cast<std::size_t>((selector & 3) % REFERENCE_HEADER_COUNT)];
}

// Which reference header a test photo of that name feeds, or -1.
inline int reference_index_of(const std::string& photo_stem) {
  for (int k = 0; k < REFERENCE_HEADER_COUNT; ++k)
    if (photo_stem + ".jpg" == kEmbeddedPhotos[k].name) return k;
  return -1;
}

// LLVMFuzzerInitialize of a target that judges data against the reference
// headers. When asked for seeds, `make` receives the index of each photo a
// reference header was cut from and the first 6,144 bytes of that photo's
// scan data, and returns the seeds; otherwise the headers are built now,
// before the first input.
inline void init_reference_target(const std::function<std::vector<Bytes>(int reference, ByteView scan)>& make) {
  write_seeds_if_asked([&](const std::string& name, ByteView photo) {
    const int k = reference_index_of(name);
    if (k < 0) return std::vector<Bytes>{};
    return make(k, cut_photo(photo, 6144).scan);
  });
  (void)reference_headers();
}

}  // namespace korvel_fuzz
