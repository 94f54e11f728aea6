// Test support: JPEGs made with libjpeg-turbo for tests and benchmarks. One
// direct libjpeg encode for the settings the engine's encode_jpeg does not
// offer (CMYK, chosen sampling factors, restart intervals, progressive
// scans); small photo-like pictures; and small TIFF-like camera RAW
// containers that carry them, for tests that need many files of one
// "camera" (same size, same settings, hence the same header).
// Header-only so that only test executables that use it link libjpeg.
#pragma once

// jpeglib.h needs size_t and FILE declared before it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"

namespace korvel_test {

// What a direct libjpeg encode changes from libjpeg's defaults.
struct LibjpegSettings {
  int quality = 90;
  // Colour space of the samples handed in: JCS_GRAYSCALE (1 byte a pixel),
  // JCS_RGB (3) or JCS_CMYK (4; libjpeg then writes an Adobe marker).
  J_COLOR_SPACE color_space = JCS_RGB;
  // Sampling factors of the first component; 0 keeps libjpeg's (2 x 2 for
  // colour, 1 x 1 for grey).
  int h = 0;
  int v = 0;
  unsigned restart_interval = 0;  // MCUs; 0 writes no DRI
  bool progressive = false;       // libjpeg's simple progression script
};

inline int libjpeg_components(J_COLOR_SPACE color_space) {
  switch (color_space) {
    case JCS_GRAYSCALE: return 1;
    case JCS_RGB: return 3;
    case JCS_CMYK: return 4;
    default: throw std::invalid_argument("unsupported colour space for a test encode");
  }
}

// Encodes row-major `samples` (width * height pixels of the settings'
// colour space) with libjpeg-turbo directly. Huffman optimisation stays
// off, so a baseline encode uses the typical tables of T.81 Annex K as
// cameras do (libjpeg fits a progressive encode's tables whatever it says).
// libjpeg's standard error manager ends the test program on a codec error.
inline jpeg_repair::Bytes encode_with_libjpeg(std::span<const std::uint8_t> samples, int width,
                                              int height, const LibjpegSettings& settings = {}) {
  const int components = libjpeg_components(settings.color_space);
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
  if (width <= 0 || height <= 0 || samples.size() < stride * static_cast<std::size_t>(height))
    throw std::invalid_argument("test encode: the samples do not cover the picture");
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = settings.color_space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, settings.quality, TRUE);
  cinfo.optimize_coding = FALSE;
  if (settings.h > 0) cinfo.comp_info[0].h_samp_factor = settings.h;
  if (settings.v > 0) cinfo.comp_info[0].v_samp_factor = settings.v;
  cinfo.restart_interval = settings.restart_interval;
  if (settings.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_repair::Bytes jpeg(out, out + out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return jpeg;
}

// The same for a grey or RGB image.
inline jpeg_repair::Bytes encode_with_libjpeg(const jpeg_repair::Image& image,
                                              LibjpegSettings settings = {}) {
  settings.color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  return encode_with_libjpeg(image.pixels, image.width, image.height, settings);
}

// A smooth photo-like picture (gradients, soft waves, a little grain, and a
// highlight clipped to white): its rows change gradually like a
// photograph's, so the photo statistics of the shift checks see what they
// see in real photos, and its white says where the DC levels lie, as most
// photos' highlights do. `variant` changes the scene.
inline jpeg_repair::Bytes encode_test_photo(int width, int height, int variant = 0,
                                            int quality = 90) {
  jpeg_repair::Image rgb;
  rgb.width = width;
  rgb.height = height;
  rgb.channels = 3;
  rgb.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint32_t grain = 2463534242u + static_cast<std::uint32_t>(variant) * 7919u;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      grain ^= grain << 13;
      grain ^= grain >> 17;
      grain ^= grain << 5;
      const double noise = static_cast<double>(grain % 17) - 8.0;
      const double wave = 55.0 * std::sin(x / (11.0 + variant) + variant) * std::cos(y / 23.0);
      const double slope = 50.0 * (x - y) / (width + height);
      // The highlight: a patch of the picture's right half, clear of its top.
      const int hx = width / 2 + (variant * 13) % std::max(1, width / 4);
      const int hy = height / 3;
      const bool white = x >= hx && x < hx + width / 6 && y >= hy && y < hy + height / 5;
      for (int c = 0; c < 3; ++c) {
        const double v = white ? 255.0 : 120.0 + wave + slope + noise + 18.0 * c * std::sin(y / 31.0 + c);
        rgb.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3 +
                   static_cast<std::size_t>(c)] =
            static_cast<unsigned char>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      }
    }
  }
  return jpeg_repair::encode_jpeg(rgb, quality);
}

// Offset just past the first SOS segment: the header's length.
inline std::size_t sos_end_of(const jpeg_repair::Bytes& jpeg) {
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xFF) throw std::runtime_error("not a marker");
    const std::uint8_t code = jpeg[pos + 1];
    const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    pos += 2 + length;
    if (code == 0xDA) return pos;
  }
  throw std::runtime_error("no SOS");
}

// Bytes with no 0xFF among them, so that they never form a marker (random
// header damage that happened to hold FF D8 or FF D9 would move the SOI..EOI
// span the tests look for).
inline jpeg_repair::Bytes marker_free_bytes(std::size_t count, std::uint32_t seed) {
  jpeg_repair::Bytes out(count);
  std::uint32_t state = seed * 2654435761u + 1u;
  for (auto& b : out) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>((state >> 24) % 255);
  }
  return out;
}

// A little-endian TIFF-like container: header and one IFD naming the
// preview, "sensor data", a thumbnail JPEG, more sensor data, the preview
// JPEG and then `trailing` (the maker data some cameras put last).
struct RawContainer {
  jpeg_repair::Bytes bytes;
  std::size_t preview_start = 0;
  std::size_t preview_end = 0;
};

inline RawContainer make_raw_container(const jpeg_repair::Bytes& thumbnail,
                                       const jpeg_repair::Bytes& preview,
                                       const jpeg_repair::Bytes& trailing,
                                       std::uint32_t seed = 1) {
  RawContainer raw;
  auto& b = raw.bytes;
  auto put16 = [&](std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  const jpeg_repair::Bytes sensor_a = marker_free_bytes(3000, seed);
  const jpeg_repair::Bytes sensor_b = marker_free_bytes(9000, seed + 1);
  const std::uint32_t ifd_size = 2 + 3 * 12 + 4;
  const std::uint32_t thumb_at = 8 + ifd_size + static_cast<std::uint32_t>(sensor_a.size());
  const std::uint32_t preview_at =
      thumb_at + static_cast<std::uint32_t>(thumbnail.size() + sensor_b.size());
  b = {'I', 'I', 42, 0};
  put32(8);
  put16(3);
  auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t value) {
    put16(tag);
    put16(type);
    put32(1);
    put32(value);
  };
  entry(0x0100, 4, 4000);                                           // ImageWidth of the sensor
  entry(0x0201, 4, preview_at);                                     // JPEGInterchangeFormat
  entry(0x0202, 4, static_cast<std::uint32_t>(preview.size()));     // ...Length
  put32(0);
  b.insert(b.end(), sensor_a.begin(), sensor_a.end());
  b.insert(b.end(), thumbnail.begin(), thumbnail.end());
  b.insert(b.end(), sensor_b.begin(), sensor_b.end());
  raw.preview_start = b.size();
  b.insert(b.end(), preview.begin(), preview.end());
  raw.preview_end = b.size();
  b.insert(b.end(), trailing.begin(), trailing.end());
  return raw;
}

}  // namespace korvel_test
