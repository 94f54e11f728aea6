// The synthetic header: frame and factors for every subsampling, baseline and
// progressive; a baseline photo made by libjpeg-turbo at the same settings
// and stripped of its header comes back pixel for pixel; the messages; the
// size limits; and what the progressive header can and cannot repair.
#include "jpeg_repair/header.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "support/fixtures.hpp"
#include "support/synthetic_jpeg.hpp"

namespace {
using namespace jpeg_repair;

struct Sub {
  const char* name;
  int code;
  int h;
  int v;
};
constexpr Sub SUBS[] = {{"4:2:0", 2, 2, 2}, {"4:2:2", 1, 2, 1}, {"4:4:4", 0, 1, 1}};

// Marker codes of the top-level segments of a header, in order.
std::vector<std::uint8_t> segment_codes(const Bytes& header) {
  std::vector<std::uint8_t> codes;
  std::size_t pos = 2;
  while (pos + 4 <= header.size() && header[pos] == 0xFF) {
    codes.push_back(header[pos + 1]);
    pos += 2 + (static_cast<std::size_t>(header[pos + 2]) << 8 | header[pos + 3]);
  }
  EXPECT_EQ(pos, header.size()) << "the header must end with its SOS segment";
  return codes;
}

std::size_t header_length(const Bytes& jpeg) { return detail::extract_reference_header(jpeg).size(); }

// A picture with detail and colour everywhere: gradients, rings and a
// deterministic noise pattern.
std::vector<std::uint8_t> test_picture(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const double ring = 60.0 * std::sin(std::hypot(x - width / 3.0, y - height / 2.0) / 9.0);
      const int n = static_cast<int>(noise >> 27);
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(128 + ring) + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(y * 255 / height - n, 0, 255));
    }
  return rgb;
}

Bytes splice(const Bytes& header, const Bytes& jpeg, std::size_t from) {
  Bytes out = header;
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(from), jpeg.end());
  return out;
}

TEST(GenericHeader, FrameAndFactorsForEverySubsampling) {
  for (const Sub& sub : SUBS) {
    for (bool progressive : {false, true}) {
      const std::string label = std::string(sub.name) + (progressive ? " progressive" : " baseline");
      const Bytes header = build_generic_header(4000, 3000, 96, sub.name, progressive);
      const auto frame = detail::parse_sof(header);
      ASSERT_TRUE(frame) << "case: " << label;
      EXPECT_EQ(frame->width, 4000) << "case: " << label;
      EXPECT_EQ(frame->height, 3000) << "case: " << label;
      ASSERT_EQ(frame->components.size(), 3u) << "case: " << label;
      EXPECT_EQ(frame->components[0].h, sub.h) << "case: " << label;
      EXPECT_EQ(frame->components[0].v, sub.v) << "case: " << label;
      for (int c = 1; c < 3; ++c) {
        EXPECT_EQ(frame->components[static_cast<std::size_t>(c)].h, 1) << "case: " << label;
        EXPECT_EQ(frame->components[static_cast<std::size_t>(c)].v, 1) << "case: " << label;
      }
      EXPECT_EQ(detail::is_progressive_header(header), progressive) << "case: " << label;
      const auto codes = segment_codes(header);
      ASSERT_FALSE(codes.empty());
      EXPECT_EQ(codes.back(), 0xDA) << "case: " << label;
      const bool has_sof0 = std::find(codes.begin(), codes.end(), 0xC0) != codes.end();
      const bool has_sof2 = std::find(codes.begin(), codes.end(), 0xC2) != codes.end();
      EXPECT_EQ(has_sof0, !progressive) << "case: " << label;
      EXPECT_EQ(has_sof2, progressive) << "case: " << label;
      // The header is exactly what the whole encode of the placeholder
      // starts with.
      const Bytes whole = encode_black_jpeg(4000, 3000, 96, sub.code, progressive);
      EXPECT_EQ(header, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(header.size())))
          << "case: " << label;
    }
  }
}

TEST(GenericHeader, RepairsABaselinePhotoMadeAtTheSameSettings) {
  const struct {
    int width;
    int height;
    int quality;
  } sizes[] = {{640, 480, 96}, {333, 251, 90}, {17, 9, 100}};
  for (const auto& size : sizes) {
    const auto picture = test_picture(size.width, size.height);
    for (const Sub& sub : SUBS) {
      const std::string label = std::string(sub.name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height);
      // Encoded by libjpeg-turbo directly, the way a camera app would.
      const Bytes original = korvel_test::encode_with_libjpeg(picture, size.width, size.height,
                                                              {.quality = size.quality, .h = sub.h, .v = sub.v});
      // Strip the header (SOI through SOS) and put the generic one in front.
      const Bytes header = build_generic_header(size.width, size.height, size.quality, sub.name, false);
      const Bytes repaired = splice(header, original, header_length(original));
      const DecodeOutcome want = decode_jpeg(original, DecodeMode::strict);
      const DecodeOutcome got = decode_jpeg(repaired, DecodeMode::strict);
      ASSERT_TRUE(want && got) << "case: " << label << " " << got.error;
      EXPECT_EQ(got.image->pixels, want.image->pixels) << "case: " << label;
    }
  }
}

TEST(GenericHeader, Messages) {
  const std::string dims = "Width and height must both be positive.";
  const std::string unknown_tail = "; use one of ['4:2:0', '4:2:2', '4:4:4'].";
  const struct {
    std::int64_t width;
    std::int64_t height;
    std::string subsampling;
    std::string message;
  } cases[] = {
      {0, 100, "4:2:0", dims},
      {-4, 100, "4:4:4", dims},
      {100, 0, "4:2:2", dims},
      {0, 0, "bogus", dims},  // dimensions are tested first
      {100, 100, "4:2:0 (most common)", "Unknown subsampling '4:2:0 (most common)'" + unknown_tail},
      {100, 100, "4:1:1", "Unknown subsampling '4:1:1'" + unknown_tail},
      {100, 100, "", "Unknown subsampling ''" + unknown_tail},
      {100, 100, "420", "Unknown subsampling '420'" + unknown_tail},
      {100, 100, "4:2:0 ", "Unknown subsampling '4:2:0 '" + unknown_tail},
      {100, 100, "it's\n", "Unknown subsampling 'it\\'s\\x0a'" + unknown_tail},
  };
  for (const auto& c : cases) {
    try {
      build_generic_header(c.width, c.height, 96, c.subsampling, false);
      ADD_FAILURE() << "case: " << c.subsampling << " " << c.width << "x" << c.height << " did not fail";
    } catch (const RepairError& e) {
      EXPECT_EQ(e.what(), c.message) << "case: " << c.subsampling << " " << c.width << "x" << c.height;
    }
  }
}

TEST(GenericHeader, SizesBeyondAJpegFrameFailCleanlyAndAtOnce) {
  const struct {
    std::int64_t width;
    std::int64_t height;
    bool progressive;
  } cases[] = {{100000, 100000, false}, {100000, 100000, true}, {65501, 16, false},
               {16, 65536, true},       {std::int64_t{1} << 40, 16, false}};
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      build_generic_header(c.width, c.height, 96, "4:2:0", c.progressive);
      ADD_FAILURE() << c.width << "x" << c.height << " did not fail";
    } catch (const RepairError& e) {
      EXPECT_NE(std::string(e.what()).find("65,500"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << c.width << "x" << c.height;
  }
  // The largest frame libjpeg takes works for a baseline header...
  const auto frame = detail::parse_sof(build_generic_header(65500, 65500, 96, "4:2:0", false));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 65500);
  EXPECT_EQ(frame->height, 65500);
  // ...while a progressive one of that size would need its whole picture's
  // coefficients in memory and is refused with a message.
  try {
    build_generic_header(65500, 65500, 96, "4:4:4", true);
    ADD_FAILURE() << "progressive 65,500 x 65,500 did not fail";
  } catch (const RepairError& e) {
    EXPECT_NE(std::string(e.what()).find("memory"), std::string::npos) << e.what();
  }
}

// libjpeg fits the tables of a progressive encode to the picture even with
// optimisation off, and the header (through the first SOS) holds the tables
// of the first scan, the DC scan, fitted to a black picture. Later scans
// bring their own tables in the data after it. Measured here: what the
// progressive generic header makes of progressive photos.
TEST(GenericHeader, WhatTheProgressiveHeaderRepairs) {
  struct Row {
    std::string name;
    bool strict;
    double mean_abs;
    int max_abs;
  };
  std::vector<Row> rows;
  auto measure = [&](const std::string& name, const Bytes& original, const Bytes& header) {
    const Bytes repaired = splice(header, original, header_length(original));
    const DecodeOutcome want = decode_jpeg(original, DecodeMode::strict);
    const DecodeOutcome strict = decode_jpeg(repaired, DecodeMode::strict);
    const DecodeOutcome got = decode_jpeg(repaired, DecodeMode::lenient);
    EXPECT_TRUE(want && got) << name;
    if (!want || !got || got.image->pixels.size() != want.image->pixels.size()) {
      rows.push_back({name, static_cast<bool>(strict), -1, -1});
      return rows.back();
    }
    double sum = 0;
    int worst = 0;
    for (std::size_t i = 0; i < want.image->pixels.size(); ++i) {
      const int d = std::abs(int{want.image->pixels[i]} - int{got.image->pixels[i]});
      sum += d;
      worst = std::max(worst, d);
    }
    rows.push_back({name, static_cast<bool>(strict), sum / static_cast<double>(want.image->pixels.size()), worst});
    return rows.back();
  };

  // A black picture of the same size and settings: the tables fit exactly.
  for (const Sub& sub : SUBS) {
    const Bytes header = build_generic_header(640, 480, 96, sub.name, true);
    const std::vector<std::uint8_t> black(640 * 480 * 3, 0);
    const Row r = measure(std::string("black 640x480 ") + sub.name,
                          korvel_test::encode_with_libjpeg(
                              black, 640, 480, {.quality = 96, .h = sub.h, .v = sub.v, .progressive = true}),
                          header);
    EXPECT_EQ(r.max_abs, 0) << r.name;
  }
  // A detailed picture made by libjpeg-turbo at the same settings: its DC
  // scan was coded with tables fitted to its own DC values.
  for (const Sub& sub : SUBS) {
    const Bytes header = build_generic_header(640, 480, 96, sub.name, true);
    const Row r = measure(std::string("detailed 640x480 ") + sub.name,
                          korvel_test::encode_with_libjpeg(
                              test_picture(640, 480), 640, 480,
                              {.quality = 96, .h = sub.h, .v = sub.v, .progressive = true}),
                          header);
    EXPECT_GT(r.max_abs, 0) << r.name;
  }
  // A real progressive photo from other software.
  {
    const auto& facts = korvel_test::photo("panasonic_lc70_progressive.jpg");
    const Bytes header = build_generic_header(facts.width, facts.height, 96, "4:4:4", true);
    const Row r = measure(facts.name, korvel_test::read_photo(facts.name), header);
    EXPECT_GT(r.max_abs, 0) << r.name;
  }
  std::printf("progressive generic header, spliced before each photo's data after its first SOS:\n");
  std::printf("  %-36s %-8s %-14s %s\n", "photo", "strict", "mean |diff|", "max |diff|");
  for (const Row& r : rows)
    std::printf("  %-36s %-8s %-14.3f %d\n", r.name.c_str(), r.strict ? "decodes" : "fails", r.mean_abs, r.max_abs);
}

}  // namespace
